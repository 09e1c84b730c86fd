/*
 * Brings the dial client up and takes it down again. Initialize wraps DoInitialize, which runs the
 * start steps one after another and records a reason and an exit code when one fails; WinMain
 * copies both before it destroys the instance. The steps build on each other: the program's folder
 * locates the logger's configuration, the log receives configuration problems, and the two modules
 * are linked before either is initialized. m_initialized is set after the last step, so
 * Uninitialize undoes a complete start and does nothing after a partial one.
 */
#include "app/MainModule.h"

#include <exception>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "DcVersion.h"
#include "app/CrashHandler.h"
#include "app/StartOptions.h"
#include "caas/caas.h"
#include "config/DCConfig.h"
#include "durezoviz/HttpClient.h"
#include "durezoviz/Logger.h"
#include "durezoviz/TcpClient.h"
#include "durezoviz/Util.h"
#include "framework/FilePath.h"
#include "nginxcomm/NginxCommModule.h"
#include "rcs/ZURIModule.h"

using namespace DuRezoviz;

namespace {
void MakeCurrentDirectory(const std::string& dir) {
#ifdef _WIN32
    std::wstring w;
    if (WidePath(dir, w)) SetCurrentDirectoryW(w.c_str());
#else
    (void)!chdir(dir.c_str());
#endif
}

// The folder of the log file (the logger's configuration names it; relative names are
// relative to exeDir, the current directory), with its separator.
std::string LogFolder(const std::string& exeDir) {
    const std::string file = CQvLogger::currentFile();
    // Either separator counts. For "logs/a.log" the cut is 4 and the folder "logs/", so exeDir
    // "/opt/dc/" gives "/opt/dc/logs/"; a bare "a.log" gives exeDir itself. The parts are joined
    // as they are, so exeDir must end with a separator.
    const size_t cut = file.find_last_of("/\\");
    std::string folder = cut == std::string::npos ? std::string() : file.substr(0, cut + 1);
    const bool absolute = (!folder.empty() && (folder[0] == '/' || folder[0] == '\\')) ||
                          (folder.size() >= 2 && folder[1] == ':');
    return absolute ? folder : exeDir + folder;
}
}  // namespace

bool CMainModule::Initialize() {
    if (m_initialized) return true;
    // Set before anything runs, so that an exception, or a step that names no reason of its own,
    // still leaves a failing exit code and a text for stderr.
    m_exitCode = app::kExitStartFailed;
    m_failure = "start-up failed";
    try {
        if (!DoInitialize()) return false;
        m_exitCode = app::kExitOk;
        m_failure.clear();
        return true;
    } catch (...) {
        // m_initialized is still false, so this does nothing; what was started stays
        // started until the process ends.
        Uninitialize();
        return false;
    }
}

bool CMainModule::DoInitialize() {
    std::string dir;
    if (!GetExeDirPath(dir)) {
        m_failure = "the program's own folder cannot be found";
        return false;
    }
    MakeCurrentDirectory(dir);

    CQvLogger::configLogger(dir + "ZURaziRorodiLogger.config");
    {
        const std::string folder = LogFolder(dir);
        const std::string file = CQvLogger::currentFile();
        // When the name has no separator, npos + 1 wraps to 0 and substr keeps the whole name.
        app::InstallCrashHandler(folder + file.substr(file.find_last_of("/\\") + 1), folder);
    }
    CQvLogger::Info("ZURaziRorodi version " DC_VERSION_TEXT);

    // A file that parses but has no "root" would start on defaults with nobody to tell: it
    // is refused like a missing one.
    const std::string configPath = dir + "ZURaziRorodi.xml";
    CDCConfig* config = Singleton<CDCConfig>::Instance();
    if (!config->Load(configPath) || config->m_loadStatus != ConfigLoadStatus::Loaded) {
        CQvLogger::Error("加载配置文件" + configPath + "失败");
        CQvLogger::Error("配置文件无法使用: " + config->m_loadProblem);
        // Replaces the general code 1 that Initialize set with 2, so a caller can tell a bad
        // configuration from other start failures.
        m_exitCode = app::kExitConfigFailed;
        m_failure = "cannot load " + configPath + ": " + config->m_loadProblem;
        return false;
    }
    for (const std::string& w : config->m_warnings) CQvLogger::Warn("[CDCConfig] " + configPath + ": " + w);

    ITPObject::Startup();
    if (!CURLClient::Initialize()) {
        CQvLogger::Error("URLClient 初始化失败");
        m_failure = "the URL client cannot start";
        return false;
    }

    InitCaasSdk();

    CNginxCommModule* dial = Singleton<CNginxCommModule>::Instance();
    ZURIModule* voice = Singleton<ZURIModule>::Instance();
    // Each module is given the other before either is initialized, so nothing that Initialize sets
    // going can find its partner unset.
    dial->SetVoiceLine(voice);
    dial->SetJournalFolder(LogFolder(dir));
    voice->SetDialSink(dial);
    dial->Initialize();
    voice->Initialize();

    m_initialized = true;
    return true;
}

bool CMainModule::Uninitialize() {
    if (!m_initialized) return true;
    // Cleared first, so a second call returns at once instead of stopping and destroying the
    // modules again.
    m_initialized = false;

    ZURIModule* voice = Singleton<ZURIModule>::Instance();
    CNginxCommModule* dial = Singleton<CNginxCommModule>::Instance();
    voice->Uninitialize();
    dial->Uninitialize();
    // Both modules have been asked to stop before the first join, and both are joined before
    // either is destroyed, because each was handed a pointer to the other.
    voice->join();
    dial->join();
    Singleton<ZURIModule>::DestroyInstance();
    Singleton<CNginxCommModule>::DestroyInstance();

    CAAS_CallDestroy();
    CAAS_UserDestroy();
    CAAS_SysDestroy();

    CURLClient::CleanUp();
    ITPObject::Cleanup();
    Singleton<CDCConfig>::DestroyInstance();
    return true;
}

// Process entry and command socket (Linux port of the hidden command window).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/CommandChannel.h"
#include "app/CommandProtocol.h"
#include "app/MainModule.h"
#include "app/StartOptions.h"
#include "app/StatusReport.h"
#include "durezoviz/Logger.h"

using DuRezoviz::CQvLogger;

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    (void)!write(g_signalPipe[1], &c, 1);
}

constexpr int kAnotherInstance = -1;
constexpr int kLockUnusable = -2;

// The single-instance guard: an flock()ed file named after the mutex. Returns the
// descriptor, kAnotherInstance when another instance holds it (silently, like the second
// instance on Windows), or kLockUnusable when the runtime folder or the lock file is unusable
// (said on stderr: there is no log yet, and a user starting the client by hand must learn
// why nothing runs).
int AcquireInstanceLock(std::string& dir) {
    std::string error;
    if (!app::RuntimeDir(true, dir, error)) {
        std::fprintf(stderr, "ZURaziRorodi: %s\n", error.c_str());
        return kLockUnusable;
    }
    const std::string path = app::LockPath(dir);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "ZURaziRorodi: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return kLockUnusable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return kAnotherInstance;
    }
    return fd;
}

// Creates the "window": the listening command socket.
int CreateCommandSocket(const std::string& dir) {
    std::string path = app::SocketPath(dir);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());  // a leftover of an instance that died; we hold the lock
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only processes of this user may command the client. The folder's mode keeps others out
// already; this check holds even when someone loosens the folder's mode.
bool SameUser(int fd, long& peerUid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        peerUid = -1;
        return false;
    }
    peerUid = static_cast<long>(cred.uid);
    return cred.uid == getuid();
}

// Serves one request; returns false when it asked the window to be destroyed.
// The exchange is bounded (kTimeoutMs for each read) so a peer that connects and stays
// silent cannot hold the window for long.
bool ServeOne(int client) {
    constexpr int kTimeoutMs = 2000;
    long peerUid = -1;
    if (!SameUser(client, peerUid)) {
        CQvLogger::Error("命令连接来自其他用户, 已拒绝, uid = " + std::to_string(peerUid));
        return true;
    }
    uint32_t head[3];
    if (!app::ReadAll(client, head, sizeof head, kTimeoutMs)) return true;
    const uint32_t kind = head[0], code = head[1], size = head[2];
    if (size > app::kMaxFramePayload) {
        CQvLogger::Error("命令数据过长, 已拒绝, 长度 = " + std::to_string(size));
        int32_t zero = 0;
        app::WriteAll(client, &zero, sizeof zero);
        return true;
    }
    std::vector<char> payload(size);
    if (size > 0 && !app::ReadAll(client, payload.data(), size, kTimeoutMs)) return true;

    if (kind == app::kKindStatus) {
        const std::string json = app::StatusJson();
        const uint32_t length = static_cast<uint32_t>(json.size());
        if (app::WriteAll(client, &length, sizeof length)) app::WriteAll(client, json.data(), json.size());
        return true;
    }
    int32_t result = 0;
    bool keepRunning = true;
    if (kind == app::kKindCopyData) {
        result = app::HandleCommand(code, payload.data(), payload.size());
    } else if (kind == app::kKindCommand && code == app::kCommandExit) {
        keepRunning = false;
    }
    app::WriteAll(client, &result, sizeof result);
    return keepRunning;
}

void RunMessageLoop(int listenFd) {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;  // SIGINT / SIGTERM destroy the window
        if (fds[0].revents & POLLIN) {
            int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            bool keep = ServeOne(client);
            close(client);
            if (!keep) return;
        }
    }
}

#ifdef DC_CRASH_TEST
// The test twin only: crash on purpose once the client runs (app/CrashHandler.h).
void CrashIfAsked() {
    const char* how = std::getenv("DC_CRASH_TEST");
    if (!how) return;
    if (std::strcmp(how, "segv") == 0) {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    } else if (std::strcmp(how, "abort") == 0) {
        std::abort();
    }
}
#endif

void Shutdown(int lockFd) {
    CMainModule::Instance()->Uninitialize();
    CMainModule::DestroyInstance();
    close(lockFd);
}

}  // namespace

int main(int argc, char** argv) {
    switch (app::ParseStartArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
    case app::StartAction::Version:
        std::fputs(app::VersionText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? app::kExitOk : app::kExitStartFailed;
    case app::StartAction::Help:
        std::fputs(app::HelpText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? app::kExitOk : app::kExitStartFailed;
    case app::StartAction::Run:
        break;
    }

    std::string dir;
    int lockFd = AcquireInstanceLock(dir);
    if (lockFd == kAnotherInstance) return app::kExitOk;
    if (lockFd < 0) return app::kExitStartFailed;

    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "ZURaziRorodi: cannot create a pipe: %s\n", std::strerror(errno));
        close(lockFd);
        return app::kExitStartFailed;
    }
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    app::NoteProcessStart();
    if (!CMainModule::Instance()->Initialize()) {
        CQvLogger::Error("MainModule 初始化失败");
        const std::string why = CMainModule::Instance()->m_failure;
        const int code = CMainModule::Instance()->m_exitCode;
        Shutdown(lockFd);
        std::fprintf(stderr, "ZURaziRorodi: %s\n", why.c_str());
        return code;
    }
    CQvLogger::Info("MainModule 初始化成功");

    int listenFd = CreateCommandSocket(dir);
    if (listenFd < 0) {
        const int err = errno;
        CQvLogger::Error("执行应用程序初始化失败");
        Shutdown(lockFd);
        std::fprintf(stderr, "ZURaziRorodi: cannot create the command socket in %s: %s\n", dir.c_str(),
                     std::strerror(err));
        return app::kExitStartFailed;
    }

#ifdef DC_CRASH_TEST
    CrashIfAsked();
#endif
    RunMessageLoop(listenFd);
    close(listenFd);
    unlink(app::SocketPath(dir).c_str());

    Shutdown(lockFd);
    CQvLogger::Info("程序正常退出");
    CQvLogger::shutdown();
    return 0;
}

// Process entry and hidden command window (Windows).
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/CommandProtocol.h"
#include "app/MainModule.h"
#include "app/StartOptions.h"
#include "app/StatusReport.h"
#include "app/WindowIds.h"
#include "caas/Power.h"
#include "durezoviz/Logger.h"

using DuRezoviz::CQvLogger;

namespace {

constexpr int kMaxLoadString = 100;
WCHAR g_title[kMaxLoadString];
WCHAR g_windowClass[kMaxLoadString];
const wchar_t kInstanceMutex[] = L"" DC_INSTANCE_MUTEX;

// The user of a process's token; empty when it cannot be read.
std::vector<unsigned char> TokenUserOf(HANDLE process) {
    std::vector<unsigned char> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const TOKEN_USER* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        const DWORD length = GetLengthSid(user->User.Sid);
        const unsigned char* sid = static_cast<const unsigned char*>(user->User.Sid);
        out.assign(sid, sid + length);
    }
    CloseHandle(token);
    return out;
}

// Whether window belongs to a process of this user in this session: the status goes to
// nobody else. (The window station already keeps other sessions' processes from sending
// us anything; this check also holds against another user's process on our desktop.)
bool OwnUsersWindow(HWND window) {
    DWORD pid = 0;
    if (!window || !IsWindow(window) || !GetWindowThreadProcessId(window, &pid) || pid == 0) return false;
    DWORD ours = 0, theirs = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &ours) || !ProcessIdToSessionId(pid, &theirs) || ours != theirs)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    const std::vector<unsigned char> them = TokenUserOf(process);
    CloseHandle(process);
    const std::vector<unsigned char> us = TokenUserOf(GetCurrentProcess());
    return !us.empty() && them == us;
}

// The status query (app/CommandChannel.h): the document goes back to the asking window as
// WM_COPYDATA while its sender still waits for this message's result. 1 when delivered.
LRESULT AnswerStatus(HWND self, const COPYDATASTRUCT& query) {
    uint64_t handle = 0;
    if (query.cbData != sizeof handle || !query.lpData) {
        CQvLogger::Error("状态查询的数据无效, 已拒绝");
        return 0;
    }
    std::memcpy(&handle, query.lpData, sizeof handle);
    HWND reply = reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
    if (!OwnUsersWindow(reply)) {
        CQvLogger::Error("状态查询来自其他用户或会话的窗口, 已拒绝");
        return 0;
    }
    const std::string json = app::StatusJson();
    COPYDATASTRUCT answer = {};
    answer.dwData = app::kCommandStatus;
    answer.cbData = static_cast<DWORD>(json.size());
    answer.lpData = const_cast<char*>(json.data());
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(reply, WM_COPYDATA, reinterpret_cast<WPARAM>(self), reinterpret_cast<LPARAM>(&answer),
                             SMTO_ABORTIFHUNG, 5000, &result) ||
        result == 0)
        return 0;
    return 1;
}

LRESULT CALLBACK WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COPYDATA: {
        const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!cds) return 0;
        if (cds->dwData == app::kCommandStatus) return AnswerStatus(hWnd, *cds);
        return app::HandleCommand(static_cast<uint32_t>(cds->dwData), cds->lpData, cds->cbData);
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDM_EXIT:
            DestroyWindow(hWnd);
            return 0;
        case ID_LOGIN_TEST:
        case ID_LOGOUT_TEST:
            return 0;
        default:
            return DefWindowProcW(hWnd, message, wParam, lParam);
        }
    case WM_POWERBROADCAST:
        // Back from sleep: the voice account may be gone at its registrar, a call may have
        // ended meanwhile.
        if (wParam == PBT_APMRESUMEAUTOMATIC) caas::SystemResumed();
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hWnd, &ps);
        EndPaint(hWnd, &ps);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

void RegisterWindowClass(HINSTANCE instance) {
    WNDCLASSEXW wcex = {};
    wcex.cbSize = sizeof(WNDCLASSEXW);
    wcex.style = CS_HREDRAW | CS_VREDRAW;
    wcex.lpfnWndProc = WndProc;
    wcex.hInstance = instance;
    wcex.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_ZURAZIRORODI));
    wcex.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wcex.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wcex.lpszMenuName = MAKEINTRESOURCEW(IDC_ZURAZIRORODI);
    wcex.lpszClassName = g_windowClass;
    wcex.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(IDI_SMALL));
    RegisterClassExW(&wcex);
}

// The program's arguments (after its name) in UTF-8.
std::vector<std::string> Arguments() {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return args;
    for (int i = 1; i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(n > 0 ? n - 1 : 0, '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &a[0], n, nullptr, nullptr);
        args.push_back(a);
    }
    LocalFree(argv);
    return args;
}

// Writes text (UTF-8) where the caller of this GUI-subsystem program can read it. A script
// that redirects or pipes the output hands its handles over at creation, and they are used
// as they are; otherwise, started from a console window, the program joins its parent's
// console. A message box would stop an unattended script until someone clicks it, so when
// neither exists the text goes nowhere. Returns false when it could not be written.
bool WriteForCaller(const std::string& text, DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE) {
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
        h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
    }
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        // A console shows UTF-16 whatever its code page.
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        std::wstring w(n > 0 ? n : 0, L'\0');
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &w[0], n);
        DWORD written = 0;
        return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr) != 0;
    }
    DWORD written = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
           written == text.size();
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
        std::terminate();
    }
}
#endif

void Shutdown(HANDLE mutex) {
    CMainModule::Instance()->Uninitialize();
    CMainModule::DestroyInstance();
    CloseHandle(mutex);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    switch (app::ParseStartArgs(Arguments())) {
    case app::StartAction::Version:
        return WriteForCaller(app::VersionText(), STD_OUTPUT_HANDLE) ? app::kExitOk : app::kExitStartFailed;
    case app::StartAction::Help:
        return WriteForCaller(app::HelpText(), STD_OUTPUT_HANDLE) ? app::kExitOk : app::kExitStartFailed;
    case app::StartAction::Run:
        break;
    }

    app::NoteProcessStart();
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutex);
    if (!mutex) {
        WriteForCaller("ZURaziRorodi: cannot create the instance mutex\n", STD_ERROR_HANDLE);
        return app::kExitStartFailed;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return app::kExitOk;
    }

    if (!CMainModule::Instance()->Initialize()) {
        CQvLogger::Error("MainModule 初始化失败");
        const std::string why = CMainModule::Instance()->m_failure;
        const int code = CMainModule::Instance()->m_exitCode;
        Shutdown(mutex);
        WriteForCaller("ZURaziRorodi: " + why + "\n", STD_ERROR_HANDLE);
        return code;
    }
    CQvLogger::Info("MainModule 初始化成功");

    LoadStringW(instance, IDS_APP_TITLE, g_title, kMaxLoadString);
    LoadStringW(instance, IDC_ZURAZIRORODI, g_windowClass, kMaxLoadString);
    RegisterWindowClass(instance);

    HWND hWnd = CreateWindowExW(0, g_windowClass, g_title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                nullptr, nullptr, instance, nullptr);
    if (!hWnd) {
        CQvLogger::Error("执行应用程序初始化失败");
        Shutdown(mutex);
        WriteForCaller("ZURaziRorodi: cannot create the command window\n", STD_ERROR_HANDLE);
        return app::kExitStartFailed;
    }

#ifdef DC_CRASH_TEST
    CrashIfAsked();
#endif
    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDC_ZURAZIRORODI));
    MSG msg = {};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!TranslateAcceleratorW(msg.hwnd, accelerators, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    Shutdown(mutex);
    CQvLogger::Info("程序正常退出");
    CQvLogger::shutdown();
    return static_cast<int>(msg.wParam);
}

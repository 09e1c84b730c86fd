// qvdialctl: the desktop application's side of the command protocol, as a command-line
// tool. Finds the dial client's command window by class and title and sends it one
// command; prints the result.
//
//   qvdialctl login CALLID -          WM_COPYDATA 1, payload "CALLID#SECRET", the secret
//                                     read as one line from standard input
//   qvdialctl login CALLID            the same, the secret from QVDIALCTL_SECRET
//   qvdialctl logout CALLID [-]       WM_COPYDATA 2, the secret as for login
//   qvdialctl login CALLID SECRET     still works, with a warning on stderr: any user's
//                                     `ps` (or a process list) shows a command line
//   qvdialctl exit                    WM_COMMAND 105 (the File/Exit menu item); prints 0
//   qvdialctl status                  prints the running client's status, one JSON document
//                                     (app/StatusReport.h; the transport: app/CommandChannel.h)
//   qvdialctl raw CODE PAYLOAD        WM_COPYDATA CODE with PAYLOAD; \xHH and \\ escapes
//   qvdialctl --version               prints the version of this build (the client's own)
//
// Exit status: 0 when the dial client answered, 2 when none runs (status: also when it
// refused or did not deliver the answer), 1 on bad usage (also: no secret where it was
// asked for). login answers 1 as soon as the command is taken, before the login is done:
// a script polls status until "dial"."logged_in" and "voice"."registered" are true. A secret read from standard input on Windows: the C
// runtime's text mode drops the CR of a CR LF line end, and a CR left over is dropped here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif
#include "app/CommandChannel.h"
#include "DcVersion.h"
#include "app/WindowIds.h"

namespace {

constexpr char kSecretVariable[] = "QVDIALCTL_SECRET";
constexpr size_t kMaxSecretLine = 4096;

int Usage() {
    std::fprintf(stderr,
                 "usage: qvdialctl login|logout CALLID [-] | exit | status | raw CODE PAYLOAD | --version\n"
                 "  the call secret: '-' reads it as one line from standard input; without it,\n"
                 "  from the environment variable %s\n",
                 kSecretVariable);
    return 1;
}

// One line from standard input, without its line end (LF or CR LF). False on nothing to
// read or a line longer than kMaxSecretLine.
bool ReadSecretLine(std::string& secret) {
    secret.clear();
    int c;
    bool any = false;
    while ((c = std::getchar()) != EOF) {
        any = true;
        if (c == '\n') break;
        if (secret.size() >= kMaxSecretLine) return false;
        secret += static_cast<char>(c);
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return any;
}

// Where the secret of a login or logout comes from: argv[3] when given ("-" = standard
// input), else the environment. False, with the reason on stderr, when there is none.
bool TakeSecret(int argc, char** argv, std::string& secret) {
    if (argc == 4 && std::strcmp(argv[3], "-") == 0) {
        if (!ReadSecretLine(secret)) {
            std::fprintf(stderr, "qvdialctl: no secret on standard input\n");
            return false;
        }
        return true;
    }
    if (argc == 4) {
        std::fprintf(stderr,
                     "qvdialctl: warning: a secret on the command line can be seen by other users; "
                     "give '-' and write it to standard input, or set %s\n",
                     kSecretVariable);
        secret = argv[3];
        return true;
    }
    const char* env = std::getenv(kSecretVariable);
    if (!env || !*env) {
        std::fprintf(stderr, "qvdialctl: no secret: give '-' and write it to standard input, or set %s\n",
                     kSecretVariable);
        return false;
    }
    secret = env;
    return true;
}

bool Unescape(const std::string& in, std::string& out) {
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
        } else if (i + 1 < in.size() && in[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (i + 3 < in.size() && in[i + 1] == 'x') {
            char hex[3] = {in[i + 2], in[i + 3], 0};
            char* end = nullptr;
            long v = std::strtol(hex, &end, 16);
            if (*end) return false;
            out += static_cast<char>(v);
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

#ifdef _WIN32
// The status query: the answer comes back to a message-only window of ours as WM_COPYDATA,
// sent by the client while our query still waits for its result.
std::string g_status;
bool g_statusCame = false;

LRESULT CALLBACK ReplyProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!cds || cds->dwData != app::kCommandStatus || cds->cbData > app::kMaxStatusSize) return 0;
        g_status.assign(static_cast<const char*>(cds->lpData), cds->cbData);
        g_statusCame = true;
        return 1;
    }
    return DefWindowProcW(wnd, message, wParam, lParam);
}

// 0: printed; 2: no client, or no answer.
int QueryStatus() {
    HWND client = FindWindowA(app::kWindowClass, app::kWindowTitle);
    if (!client) {
        std::fprintf(stderr, "qvdialctl: no dial client is running\n");
        return 2;
    }
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ReplyProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"qvdialctlStatusReply";
    RegisterClassExW(&wc);
    HWND self = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!self) {
        std::fprintf(stderr, "qvdialctl: cannot create a window for the answer\n");
        return 2;
    }
    const uint64_t handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(self));
    COPYDATASTRUCT cds;
    cds.dwData = app::kCommandStatus;
    cds.cbData = sizeof handle;
    cds.lpData = const_cast<uint64_t*>(&handle);
    DWORD_PTR answer = 0;
    const LRESULT ok = SendMessageTimeoutA(client, WM_COPYDATA, reinterpret_cast<WPARAM>(self),
                                           reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 10000, &answer);
    DestroyWindow(self);
    if (!ok || answer != 1 || !g_statusCame) {
        std::fprintf(stderr, "qvdialctl: the dial client did not send its status\n");
        return 2;
    }
    std::fwrite(g_status.data(), 1, g_status.size(), stdout);
    std::printf("\n");
    return 0;
}

bool Send(bool copyData, uint32_t code, const std::string& payload, int32_t& result) {
    HWND wnd = FindWindowA(app::kWindowClass, app::kWindowTitle);
    if (!wnd) return false;
    DWORD_PTR answer = 0;
    LRESULT ok;
    if (copyData) {
        COPYDATASTRUCT cds;
        cds.dwData = code;
        cds.cbData = static_cast<DWORD>(payload.size());
        cds.lpData = const_cast<char*>(payload.data());
        ok = SendMessageTimeoutA(wnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 10000,
                                 &answer);
    } else {
        ok = SendMessageTimeoutA(wnd, WM_COMMAND, MAKEWPARAM(code, 0), 0, SMTO_ABORTIFHUNG, 10000, &answer);
    }
    if (!ok) return false;
    result = static_cast<int32_t>(answer);
    return true;
}
#else
int QueryStatus() {
    std::string json, error;
    if (!app::SendStatusRequest(json, 10000, error)) {
        std::fprintf(stderr, "qvdialctl: %s\n", error.c_str());
        std::fprintf(stderr, "qvdialctl: no dial client is running\n");
        return 2;
    }
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::printf("\n");
    return 0;
}

bool Send(bool copyData, uint32_t code, const std::string& payload, int32_t& result) {
    std::string error;
    bool ok = app::SendRequest(copyData ? app::kKindCopyData : app::kKindCommand, code, payload.data(),
                               static_cast<uint32_t>(payload.size()), result, 10000, error);
    if (!ok) std::fprintf(stderr, "qvdialctl: %s\n", error.c_str());
    return ok;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string verb = argv[1];
    if (verb == "--version" && argc == 2) {
        std::printf("%s\n", DC_VERSION_TEXT);
        return 0;
    }
    bool copyData = true;
    uint32_t code = 0;
    std::string payload;
    if ((verb == "login" || verb == "logout") && (argc == 3 || argc == 4)) {
        code = verb == "login" ? app::kCommandLogin : app::kCommandLogout;
        std::string secret;
        if (!TakeSecret(argc, argv, secret)) return 1;
        payload = std::string(argv[2]) + "#" + secret;
    } else if (verb == "status" && argc == 2) {
        return QueryStatus();
    } else if (verb == "exit" && argc == 2) {
        copyData = false;
        code = app::kCommandExit;
    } else if (verb == "raw" && (argc == 3 || argc == 4)) {
        char* end = nullptr;
        unsigned long v = std::strtoul(argv[2], &end, 0);
        if (*end || v > 0xFFFFFFFFul) return Usage();
        code = static_cast<uint32_t>(v);
        if (argc == 4 && !Unescape(argv[3], payload)) return Usage();
    } else {
        return Usage();
    }
    int32_t result = 0;
    if (!Send(copyData, code, payload, result)) {
        std::fprintf(stderr, "qvdialctl: no dial client is running\n");
        return 2;
    }
    std::printf("%d\n", result);
    return 0;
}

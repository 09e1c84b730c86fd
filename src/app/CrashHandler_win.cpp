/*
 * Reports an unhandled exception as a minidump plus a log line, then lets the process end.
 * InstallCrashHandler stores both paths as wide text in fixed globals before it registers the
 * filter, so no path has to be converted for opening files during a crash. OnTerminate raises an
 * exception of its own, which brings std::terminate to the same filter. The filter writes the dump
 * before the log line, because the line tells whether there is a dump.
 */
#include "app/CrashHandler.h"

#include <windows.h>
#include <dbghelp.h>

#include <exception>

#include "framework/FilePath.h"

namespace app {

namespace {

// Filled before the filter is installed and only read by it.
wchar_t g_logFile[MAX_PATH * 2];
wchar_t g_folder[MAX_PATH * 2];
// Set by the first entry into the filter and not reset, so one process writes one report.
volatile LONG g_entered = 0;

// Text builders on the stack: no allocation, no C runtime.
template <typename Char, size_t N>
struct Text {
    Char text[N];
    size_t len = 0;
    // One slot stays reserved for the terminating zero; text that does not fit is cut off.
    void Add(const Char* s) {
        while (*s && len + 1 < N) text[len++] = *s++;
        text[len] = 0;
    }
    // Digits are gathered lowest first and copied out in reverse. Number(7, 2) collects '7', pads
    // with '0' and appends "07"; the do loop makes a zero value yield one digit.
    void Number(unsigned long long v, int width = 0, unsigned base = 10) {
        static const char digits[] = "0123456789ABCDEF";
        Char buf[24];
        int n = 0;
        do {
            buf[n++] = static_cast<Char>(digits[v % base]);
            v /= base;
        } while (v && n < 24);
        while (n < width && n < 24) buf[n++] = '0';
        while (n && len + 1 < N) text[len++] = buf[--n];
        text[len] = 0;
    }
};

bool CopyWide(const std::string& utf8, wchar_t* out, size_t cap) {
    std::wstring w;
    // The + 1 counts the terminating zero, which the loop below copies through its <= bound.
    if (!DuRezoviz::WidePath(utf8, w) || w.size() + 1 > cap) return false;
    for (size_t i = 0; i <= w.size(); ++i) out[i] = w.c_str()[i];
    return true;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
    if (InterlockedExchange(&g_entered, 1)) return EXCEPTION_EXECUTE_HANDLER;  // a second thread
    SYSTEMTIME t;
    GetLocalTime(&t);

    Text<wchar_t, MAX_PATH * 2 + 64> dump;
    dump.Add(g_folder);
    dump.Add(L"ZURaziRorodi-crash-");
    dump.Number(t.wYear, 4);
    dump.Number(t.wMonth, 2);
    dump.Number(t.wDay, 2);
    dump.Add(L"-");
    dump.Number(t.wHour, 2);
    dump.Number(t.wMinute, 2);
    dump.Number(t.wSecond, 2);
    dump.Add(L"-");
    dump.Number(GetCurrentProcessId());
    dump.Add(L".dmp");
    bool written = false;
    HANDLE file = CreateFileW(dump.text, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        MINIDUMP_EXCEPTION_INFORMATION mei;
        mei.ThreadId = GetCurrentThreadId();
        mei.ExceptionPointers = info;
        // FALSE because the exception pointers lie in the address space of the process that calls
        // MiniDumpWriteDump.
        mei.ClientPointers = FALSE;
        const MINIDUMP_TYPE type =
            static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules);
        written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, type, &mei, nullptr, nullptr);
        CloseHandle(file);
        // Removes a partial dump. The handle has to be closed first, since the file was opened
        // without sharing.
        if (!written) DeleteFileW(dump.text);
    }

    Text<char, 2048> line;
    line.Add("\r\n");  // the logger may have left half a line in the file
    line.Number(t.wYear, 4);
    line.Add("-");
    line.Number(t.wMonth, 2);
    line.Add("-");
    line.Number(t.wDay, 2);
    line.Add(" ");
    line.Number(t.wHour, 2);
    line.Add(":");
    line.Number(t.wMinute, 2);
    line.Add(":");
    line.Number(t.wSecond, 2);
    line.Add(".");
    // Milliseconds are scaled to fill six decimals: 45 becomes 45000 and prints as "045000".
    line.Number(t.wMilliseconds * 1000UL, 6);
    {
        // The logger's offset from UTC after the time (both logs carry it).
        SYSTEMTIME u;
        GetSystemTime(&u);
        FILETIME lf, uf;
        long long minutes = 0;
        if (SystemTimeToFileTime(&t, &lf) && SystemTimeToFileTime(&u, &uf)) {
            const long long l = (static_cast<long long>(lf.dwHighDateTime) << 32) | lf.dwLowDateTime;
            const long long g = (static_cast<long long>(uf.dwHighDateTime) << 32) | uf.dwLowDateTime;
            const long long d = l - g;  // 100 ns units; rounded to whole minutes
            // The two clocks are read a moment apart, so at UTC+8 the difference may fall 5 ms
            // short of 480 minutes. Adding half a minute before the truncating division still
            // gives 480, printed as "+08:00".
            minutes = (d >= 0 ? d + 300000000LL : d - 300000000LL) / 600000000LL;
        }
        line.Add(minutes < 0 ? "-" : "+");
        // The sign is already out, so the parts are taken from the magnitude: -210 prints as
        // "-03:30".
        if (minutes < 0) minutes = -minutes;
        line.Number(static_cast<unsigned long long>(minutes / 60), 2);
        line.Add(":");
        line.Number(static_cast<unsigned long long>(minutes % 60), 2);
    }
    line.Add(" [critical] [");
    line.Number(GetCurrentThreadId());
    line.Add("] 程序崩溃: exception 0x");
    const EXCEPTION_RECORD* rec = info ? info->ExceptionRecord : nullptr;
    // Without an exception record the code and address print as eight zeros.
    line.Number(rec ? rec->ExceptionCode : 0, 8, 16);
    line.Add(" at 0x");
    line.Number(rec ? reinterpret_cast<ULONG_PTR>(rec->ExceptionAddress) : 0, 8, 16);
    line.Add(", program loaded at 0x");
    line.Number(reinterpret_cast<ULONG_PTR>(GetModuleHandleW(nullptr)), 8, 16);
    if (written) {
        line.Add(", minidump ");
        char utf8[MAX_PATH * 6];
        // Returns 0 when the converted name does not fit, and the line then shows "?".
        const int n = WideCharToMultiByte(CP_UTF8, 0, dump.text, -1, utf8, sizeof utf8, nullptr, nullptr);
        line.Add(n > 0 ? utf8 : "?");
    } else {
        line.Add(", no minidump could be written");
    }
    line.Add("\r\n");
    // FILE_APPEND_DATA alone puts the write at the end of the file, and the wide sharing tolerates
    // other open handles on the log. OPEN_ALWAYS creates the file if it is gone.
    HANDLE log = CreateFileW(g_logFile, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        WriteFile(log, line.text, static_cast<DWORD>(line.len), &done, nullptr);
        CloseHandle(log);
    }
    return EXCEPTION_EXECUTE_HANDLER;  // end the process, no system dialog
}

// std::terminate (an exception that nobody catches, a throw from a noexcept function)
// would otherwise end the process through abort() with no exception for the filter.
[[noreturn]] void OnTerminate() {
    // The filter normally ends the process from here; the lines below make sure this function does
    // not return in any case.
    RaiseException(0xE0000001, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
}

}  // namespace

void InstallCrashHandler(const std::string& logFile, const std::string& logFolder) {
    // Both paths must convert and fit before anything is registered; otherwise the call returns
    // without installing the handlers.
    if (!CopyWide(logFile, g_logFile, sizeof g_logFile / sizeof g_logFile[0]) ||
        !CopyWide(logFolder, g_folder, sizeof g_folder / sizeof g_folder[0])) {
        return;
    }
    // Adds the flag to the current mode, so flags set elsewhere in the process stay in force.
    SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(OnUnhandledException);
    std::set_terminate(OnTerminate);
}

}  // namespace app

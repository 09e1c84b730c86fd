#include "app/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace app {

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Filled before the handler is installed and only read by it.
char g_logPath[4096];
long g_utcOffset = 0;  // seconds east of UTC when installed (the logger writes local time)
char g_altStack[64 * 1024];

// A small text builder on the stack: no allocation, no locale.
struct Line {
    char text[512];
    size_t len = 0;
    void Add(const char* s) {
        while (*s && len < sizeof text) text[len++] = *s++;
    }
    void Number(unsigned long long v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < width && n < 24) digits[n++] = '0';
        while (n && len < sizeof text) text[len++] = digits[--n];
    }
};

// "YYYY-MM-DD HH:MM:SS.uuuuuu+hh:mm" in the local time of installation, without localtime().
void AddStamp(Line& line) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long secs = static_cast<long long>(ts.tv_sec) + g_utcOffset;
    long long days = secs / 86400;
    long rem = static_cast<long>(secs % 86400);
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    line.Number(static_cast<unsigned long long>(y), 4);
    line.Add("-");
    line.Number(m, 2);
    line.Add("-");
    line.Number(d, 2);
    line.Add(" ");
    line.Number(static_cast<unsigned long long>(rem / 3600), 2);
    line.Add(":");
    line.Number(static_cast<unsigned long long>(rem / 60 % 60), 2);
    line.Add(":");
    line.Number(static_cast<unsigned long long>(rem % 60), 2);
    line.Add(".");
    line.Number(static_cast<unsigned long long>(ts.tv_nsec / 1000), 6);
    const long off = g_utcOffset < 0 ? -g_utcOffset : g_utcOffset;  // the logger's "+08:00"
    line.Add(g_utcOffset < 0 ? "-" : "+");
    line.Number(static_cast<unsigned long long>(off / 3600), 2);
    line.Add(":");
    line.Number(static_cast<unsigned long long>(off / 60 % 60), 2);
}

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    int fd = open(g_logPath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    Line line;
    line.Add("\n");  // the logger may have left half a line in the file
    AddStamp(line);
    line.Add(" [critical] [");
    line.Number(static_cast<unsigned long long>(syscall(SYS_gettid)));
    line.Add("] 程序崩溃: signal ");
    line.Number(static_cast<unsigned long long>(sig));
    line.Add(" (");
    line.Add(SignalName(sig));
    line.Add(")");
    if (info && (sig == SIGSEGV || sig == SIGBUS)) {
        static const char hex[] = "0123456789abcdef";
        char addr[2 + 2 * sizeof(void*) + 1];
        uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr);
        addr[0] = '0';
        addr[1] = 'x';
        for (size_t i = 0; i < 2 * sizeof(void*); ++i) addr[2 + i] = hex[(a >> (4 * (2 * sizeof(void*) - 1 - i))) & 15];
        addr[sizeof addr - 1] = 0;
        line.Add(" at address ");
        line.Add(addr);
    }
    line.Add(", pid ");
    line.Number(static_cast<unsigned long long>(getpid()));
    line.Add(", backtrace:\n");
    const int out = fd >= 0 ? fd : STDERR_FILENO;
    WriteAll(out, line.text, line.len);
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, out);
    static const char kEnd[] = "(end of backtrace)\n";
    WriteAll(out, kEnd, sizeof kEnd - 1);
    if (fd >= 0) close(fd);
    errno = saved;
    // SA_RESETHAND restored the default action: the fault happens again on return (or the
    // signal is raised again), and the process ends as the signal says.
    raise(sig);
}

}  // namespace

void InstallCrashHandler(const std::string& logFile, const std::string&) {
    if (logFile.size() >= sizeof g_logPath) return;
    std::memcpy(g_logPath, logFile.c_str(), logFile.size() + 1);
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) g_utcOffset = local.tm_gmtoff;
    // backtrace() loads the unwinder on its first call, which may allocate: do it now.
    void* warm[1];
    backtrace(warm, 1);

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace app

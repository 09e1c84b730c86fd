#pragma once
// ScopedTimeZone: the process's time zone (TZ) set for the life of the object and put back
// after it; localtime() sees it at once. Use from the test's thread only, with no other
// thread reading the local time meanwhile.
//   dctest::ScopedTimeZone tz(dctest::kShanghai);   // UTC+8 all year
#include <cstdlib>
#include <ctime>
#include <string>

namespace dctest {

// UTC+8 without daylight saving, in the form each C library reads: the zone's name where
// the zone database is there (glibc), the POSIX rule on Windows' C library.
#ifdef _WIN32
inline const char* const kShanghai = "CST-8";
#else
inline const char* const kShanghai = "Asia/Shanghai";
#endif

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        Set(tz.c_str());
    }
    ~ScopedTimeZone() { Set(m_had ? m_old.c_str() : nullptr); }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    static void Set(const char* tz) {
#ifdef _WIN32
        _putenv_s("TZ", tz ? tz : "");
        _tzset();
#else
        if (tz) setenv("TZ", tz, 1);
        else unsetenv("TZ");
        tzset();
#endif
    }
    bool m_had = false;
    std::string m_old;
};

}  // namespace dctest

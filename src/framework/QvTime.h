#pragma once
// CQvTime: a 64-bit time value in microseconds. now() is the wall clock since the Unix
// epoch (what reports carry); monotonic() is a steady clock for measuring waits, so a
// change of the system clock never fires or stalls a timer.
#include <cstdint>

namespace DuRezoviz {

class CQvTime {
public:
    constexpr CQvTime() : m_us(0) {}
    constexpr explicit CQvTime(int64_t microseconds) : m_us(microseconds) {}

    static CQvTime now();        // wall clock, microseconds since 1970-01-01 UTC
    static CQvTime monotonic();  // steady clock, arbitrary origin
    static constexpr CQvTime seconds(int64_t n) { return CQvTime(n * 1000000); }
    static constexpr CQvTime milliSeconds(int64_t n) { return CQvTime(n * 1000); }
    static constexpr CQvTime microSeconds(int64_t n) { return CQvTime(n); }

    constexpr int64_t toSeconds() const { return m_us / 1000000; }
    constexpr int64_t toMilliSeconds() const { return m_us / 1000; }
    constexpr int64_t toMicroSeconds() const { return m_us; }
    constexpr bool isZero() const { return m_us == 0; }

    constexpr CQvTime operator+(CQvTime o) const { return CQvTime(m_us + o.m_us); }
    constexpr CQvTime operator-(CQvTime o) const { return CQvTime(m_us - o.m_us); }
    CQvTime& operator+=(CQvTime o) { m_us += o.m_us; return *this; }
    constexpr bool operator==(CQvTime o) const { return m_us == o.m_us; }
    constexpr bool operator!=(CQvTime o) const { return m_us != o.m_us; }
    constexpr bool operator<(CQvTime o) const { return m_us < o.m_us; }
    constexpr bool operator<=(CQvTime o) const { return m_us <= o.m_us; }
    constexpr bool operator>(CQvTime o) const { return m_us > o.m_us; }
    constexpr bool operator>=(CQvTime o) const { return m_us >= o.m_us; }

private:
    int64_t m_us;
};

}  // namespace DuRezoviz

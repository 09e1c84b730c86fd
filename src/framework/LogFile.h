#pragma once
// LogFile: the file under both logs (the main log and the voice SDK's log.txt), written
// one whole line at a time, and never losing lines silently.
//
//   LogFile f;
//   f.SetRotation(5 << 20, 5, [](size_t i) { return "log/x." + std::to_string(i) + ".log"; });
//   f.Open("log/x.log", error);
//   f.Append(line, [](uint64_t lost, const std::string& why) { return LogStamp(...) + ... ; });
//
// Whole or nothing: each Append is one write() (_write on Windows: one WriteFile) of the
// complete bytes on a descriptor without a user-space buffer, so nothing of a line waits in
// a buffer to be cut by a later failure. When the system takes only part of it (a disk
// that fills up in the middle), the file is cut back to where the line began; a line is
// in the file whole or not at all.
//
// Lost lines: a line that cannot be written (disk full, file gone, rotation failed) is
// counted. The next Append that succeeds writes, in the same single write before its own
// line, the notice line that the caller's function makes from the count and the reason;
// until then every failed attempt adds one. A failed Open is retried at the next Append.
//
// Time stamps: LogStamp gives the one clock of both logs, local time with its offset from
// UTC ("2026-12-18 10:40:01.123+08:00"), so that lines of the two files written at the
// same moment show the same time, whatever the time zone.
//
// Header only: the voice SDK layer uses it too. Thread rules: none inside; each owner
// serialises its calls (the logger's sink under its mutex, SdkLog under its own).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

#include "framework/FilePath.h"

namespace DuRezoviz {

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
inline int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "YYYY-MM-DD HH:MM:SS.fff+hh:mm": local time of when, with fracDigits (1..9) digits of
// the second and the zone's offset from UTC at that moment ("+00:00" in UTC).
inline std::string LogStamp(std::chrono::system_clock::time_point when, int fracDigits) {
    using namespace std::chrono;
    const auto sinceEpoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(sinceEpoch);
    if (secs > sinceEpoch) secs -= seconds(1);  // floor for times before 1970
    const int64_t nanos = duration_cast<nanoseconds>(sinceEpoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    // The offset: the local fields read as if they were UTC, minus the real moment.
    const int64_t localAsUtc = DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                             static_cast<unsigned>(tm.tm_mday)) * 86400 +
                               tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    const int64_t offsetMin = (localAsUtc - static_cast<int64_t>(t)) / 60;
    if (fracDigits < 1) fracDigits = 1;
    if (fracDigits > 9) fracDigits = 9;
    int64_t frac = nanos;
    for (int i = fracDigits; i < 9; ++i) frac /= 10;
    const int64_t absOff = offsetMin < 0 ? -offsetMin : offsetMin;
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%0*lld%c%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fracDigits,
                  static_cast<long long>(frac), offsetMin < 0 ? '-' : '+', static_cast<int>(absOff / 60),
                  static_cast<int>(absOff % 60));
    return out;
}

class LogFile {
public:
    // The write port: write(2)'s contract (bytes written, or -1 with errno set). Tests put a
    // failing disk here; the default is the system call.
    using WriteFn = std::function<long(int fd, const char* data, size_t size)>;
    // Makes the notice line (with its line break) of lost lines from their count and the
    // reason of the last failure.
    using NoticeFn = std::function<std::string(uint64_t lost, const std::string& why)>;
    // The name of rotated file number i (1 the newest).
    using NameFn = std::function<std::string(size_t i)>;

    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { Close(); }

    // A file larger than maxBytes (header and all) rotates before the line that would pass
    // it: the current file becomes name(1), the older ones move up, and count of them are
    // kept (0: the current file is simply started anew). maxBytes 0: no rotation.
    void SetRotation(int64_t maxBytes, size_t count, NameFn name) {
        m_maxBytes = maxBytes;
        m_count = count;
        m_name = std::move(name);
    }
    void SetWritePort(WriteFn write) { m_write = std::move(write); }

    // Opens path for appending (its folder is made when missing); a new or empty file gets
    // the log file header. False (why in error) when it cannot be opened; a later Append
    // tries again.
    bool Open(const std::string& path, std::string& error) {
        Close();
        m_path = path;
        return OpenCurrent(error);
    }
    void Close() {
        if (m_fd >= 0) CloseFd(m_fd);
        m_fd = -1;
    }
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    int64_t Size() const { return m_size; }
    // Lines lost since the last one written.
    uint64_t Lost() const { return m_lost; }

    // Appends line (whole lines, with their line breaks), preceded by the notice of lines
    // lost before it, in one write. False when nothing was written (the line is counted as
    // lost).
    bool Append(const std::string& line, const NoticeFn& notice) {
        if (m_path.empty()) return false;
        std::string why;
        if (m_fd < 0 && !OpenCurrent(why)) return Lose(why);
        std::string bytes;
        const std::string* out = &line;
        if (m_lost > 0 && notice) {
            bytes = notice(m_lost, m_why) + line;
            out = &bytes;
        }
        if (m_maxBytes > 0 && m_size > static_cast<int64_t>(kLogFileHeaderSize) &&
            m_size + static_cast<int64_t>(out->size()) > m_maxBytes) {
            if (!Rotate(why)) return Lose(why);
        }
        if (!WriteWhole(*out, why)) return Lose(why);
        m_lost = 0;
        m_why.clear();
        return true;
    }

private:
    bool Lose(const std::string& why) {
        ++m_lost;
        m_why = why;
        return false;
    }

    static std::string ErrorText(int err) { return std::generic_category().message(err); }

    bool OpenCurrent(std::string& error) {
        std::error_code ec;
        const std::filesystem::path parent = PathFromUtf8(m_path).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        m_fd = OpenFd(m_path);
        if (m_fd < 0) {
            error = "cannot open " + m_path + ": " + ErrorText(errno);
            return false;
        }
        m_size = SizeOf(m_fd);
        if (m_size == 0 && kLogFileHeaderSize > 0) {
            if (!WriteWhole(std::string(kLogFileHeader, kLogFileHeaderSize), error)) {
                Close();
                return false;
            }
        }
        return true;
    }

    // One write of all of bytes; a partial write is cut back off the file.
    bool WriteWhole(const std::string& bytes, std::string& why) {
        errno = 0;
        const long w = m_write ? m_write(m_fd, bytes.data(), bytes.size()) : SysWrite(m_fd, bytes.data(), bytes.size());
        if (w == static_cast<long>(bytes.size())) {
            m_size += w;
            return true;
        }
        const int err = w < 0 ? errno : ENOSPC;  // a short write: the disk filled up under it
        why = ErrorText(err);
        if (w > 0 && !Truncate(m_fd, m_size)) {
            // The part cannot be taken back: end it, so that the next line starts whole.
            why += "; a cut line is left in the file";
            m_size += w;
        }
        return false;
    }

    bool Rotate(std::string& why) {
        Close();
        if (m_count == 0 || !m_name) {
            RemoveFile(m_path);
        } else {
            RemoveFile(m_name(m_count));
            for (size_t i = m_count; i > 1; --i) RenameFile(m_name(i - 1), m_name(i));
            if (!RenameFile(m_path, m_name(1))) RemoveFile(m_path);
        }
        return OpenCurrent(why);
    }

#ifdef _WIN32
    static int OpenFd(const std::string& path) {
        std::wstring w;
        if (!WidePath(path, w)) {
            errno = EINVAL;
            return -1;
        }
        int fd = -1;
        if (_wsopen_s(&fd, w.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                      _S_IREAD | _S_IWRITE) != 0)
            return -1;
        return fd;
    }
    static long SysWrite(int fd, const char* p, size_t n) { return _write(fd, p, static_cast<unsigned>(n)); }
    static bool Truncate(int fd, int64_t size) { return _chsize_s(fd, size) == 0; }
    static int64_t SizeOf(int fd) {
        const int64_t s = _lseeki64(fd, 0, SEEK_END);
        return s < 0 ? 0 : s;
    }
    static void CloseFd(int fd) { _close(fd); }
#else
    static int OpenFd(const std::string& path) {
        if (path.find('\0') != std::string::npos) {
            errno = EINVAL;
            return -1;
        }
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    static long SysWrite(int fd, const char* p, size_t n) {
        ssize_t w;
        do {
            w = ::write(fd, p, n);
        } while (w < 0 && errno == EINTR);
        return static_cast<long>(w);
    }
    static bool Truncate(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }
    static int64_t SizeOf(int fd) {
        const off_t s = ::lseek(fd, 0, SEEK_END);
        return s < 0 ? 0 : static_cast<int64_t>(s);
    }
    static void CloseFd(int fd) { ::close(fd); }
#endif

    std::string m_path;
    int m_fd = -1;
    int64_t m_size = 0;
    int64_t m_maxBytes = 0;
    size_t m_count = 0;
    NameFn m_name;
    WriteFn m_write;
    uint64_t m_lost = 0;
    std::string m_why;
};

}  // namespace DuRezoviz

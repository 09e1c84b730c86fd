#pragma once
// The SDK's own log file ("log.txt"): one line per call, appended, with a time stamp and
// level: "2026-12-18 10:40:01.123+08:00 [I] text", local time with its offset from UTC, the
// main log's clock. Each line is written whole in one write or counted as lost; the next
// line written is preceded by "[E] N log line(s) lost: ..." (framework/LogFile.h). When the
// file would pass 4 MiB it is renamed to "<name>.1" (replacing an older one) and a new file
// is started. A new file starts with the log file header of
// framework/FilePath.h (a UTF-8 byte-order mark on Windows); paths are UTF-8. Texts from
// outside go through Printable, the main log's rule: well-formed UTF-8 (a Chinese folder
// name) is written as it is, control characters as \xNN so that a peer cannot forge lines,
// malformed bytes as U+FFFD. Passwords and digests are never handed to it.
// Safe from any thread.
#include <string>

#include "framework/LogFile.h"
#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"

namespace caas {

class SdkLog {
public:
    ~SdkLog();
    // Opens (appends to) path. False when the file cannot be opened; each later line tries
    // again, and the lines lost until then are counted (the first one written says so).
    bool Open(const std::string& path);
    void Close();
    void Info(const std::string& text) { Write('I', text); }
    void Error(const std::string& text) { Write('E', text); }
    std::string Path();

    // text under framework/PeerText.h's rule, cut to max bytes (then "..." follows).
    static std::string Printable(const std::string& text, size_t max = 200);

    // Tests: the file's write port (framework/LogFile.h), for the next Open.
    void SetWritePortForTest(DuRezoviz::LogFile::WriteFn port) {
        DuRezoviz::MutexLock lock(m_mutex);
        m_file.SetWritePort(std::move(port));
    }

private:
    void Write(char level, const std::string& text);
    DuRezoviz::Mutex m_mutex;
    DuRezoviz::LogFile m_file GUARDED_BY(m_mutex);
    bool m_open GUARDED_BY(m_mutex) = false;  // between Open and Close: lines are written or counted
};

}  // namespace caas

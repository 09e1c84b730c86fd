#pragma once
// The SDK's own log file ("log.txt"): one line per call, appended, with a time stamp and
// level. When the file passes 4 MiB it is renamed to "<name>.1" (replacing an older one)
// and a new file is started. A new file starts with the log file header of
// framework/FilePath.h (a UTF-8 byte-order mark on Windows); paths are UTF-8. Texts from
// outside go through Printable, the main log's rule: well-formed UTF-8 (a Chinese folder
// name) is written as it is, control characters as \xNN so that a peer cannot forge lines,
// malformed bytes as U+FFFD. Passwords and digests are never handed to it.
// Safe from any thread.
#include <cstdio>
#include <string>

#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"

namespace caas {

class SdkLog {
public:
    ~SdkLog();
    // Opens (appends to) path. False when the file cannot be opened; lines are then dropped.
    bool Open(const std::string& path);
    void Close();
    void Info(const std::string& text) { Write('I', text); }
    void Error(const std::string& text) { Write('E', text); }
    std::string Path();

    // text under framework/PeerText.h's rule, cut to max bytes (then "..." follows).
    static std::string Printable(const std::string& text, size_t max = 200);

private:
    void Write(char level, const std::string& text);
    DuRezoviz::Mutex m_mutex;
    std::FILE* m_file GUARDED_BY(m_mutex) = nullptr;
    std::string m_path GUARDED_BY(m_mutex);
    long m_size GUARDED_BY(m_mutex) = 0;
};

}  // namespace caas

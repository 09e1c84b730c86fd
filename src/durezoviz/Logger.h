#pragma once
// CQvLogger: one log line per call, UTF-8 text, into a rotating file (each new file starts
// with a UTF-8 byte-order mark on Windows; paths are UTF-8 in every build).
// configLogger(path) reads a small "key = value" file (file, level, size, count);
// a missing file means the defaults, a bad line is reported once in the log and ignored.
// Format and defaults (documented in full in Logger.cpp):
//   # comment
//   file  = log/ZURaziRorodi.log    relative to the current directory
//   level = info                    info | error | off
//   size  = 5M                      bytes per file (K/M suffix allowed), at least 1024
//   count = 5                       rotated files kept
// Each line: "2026-01-31 12:00:00.123456+08:00 [info] [thread id] text": local time with its
// offset from UTC (the voice SDK's log.txt uses the same clock), written to the file whole,
// in one write, at once. A line that cannot be written (disk full) is counted, and the next
// line that can be written is preceded by an Error line "[CQvLogger] N log line(s) lost: ..."
// (framework/LogFile.h); no line is ever left cut in the file.
// Before configLogger the first line opens the defaults.
// Safe from any thread.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace DuRezoviz {

class CQvLogger {
public:
    enum Level { LevelInfo = 0, LevelError = 1, LevelWarn = 2 };

    static bool configLogger(const std::string& path);
    static void Info(const std::string& text, int reserved = 0, int reserved2 = -1);
    static void Error(const std::string& text, int reserved = 0, int reserved2 = -1);
    // Something a peer did that is handled but worth a look (written at info level).
    static void Warn(const std::string& text);
    static void flush();
    // Closes the log file; a later line reopens the defaults.
    static void shutdown();
    // The file lines go to (after configLogger).
    static std::string currentFile();
    // Tests: the write port (write(2)'s contract) of the files configLogger opens from now
    // on; an empty function restores the system call.
    static void setWritePortForTest(std::function<long(int fd, const char* data, size_t size)> port);

    // Observers see every line as it is written (tests, tools). Returns an id for
    // removeObserver. Observers are called on the logging thread, outside the file lock,
    // one call at a time; once removeObserver returns, that observer is not called again.
    // An observer may itself log (it then sees its own line).
    using Observer = std::function<void(Level, const std::string&)>;
    static int addObserver(Observer observer);
    static void removeObserver(int id);
};

// Holds the lines its thread writes while it lives and writes them, in order, when it ends:
// for work whose effect must leave before the lines that tell of it (a server's command is
// acknowledged and carried out, then logged). Holds nest: an inner one hands its lines to
// the outer. Lives on the stack of one thread.
class CQvLogHold {
public:
    CQvLogHold();
    ~CQvLogHold();
    CQvLogHold(const CQvLogHold&) = delete;
    CQvLogHold& operator=(const CQvLogHold&) = delete;

    // Keeps one line (CQvLogger's way in while the hold is the thread's).
    void Keep(CQvLogger::Level level, const std::string& text) { m_lines.emplace_back(level, text); }

private:
    CQvLogHold* m_outer;
    std::vector<std::pair<CQvLogger::Level, std::string>> m_lines;
};

}  // namespace DuRezoviz

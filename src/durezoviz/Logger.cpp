// The only file that includes spdlog (it compiles slowly; header-only with fmt).
#include "durezoviz/Logger.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "framework/FilePath.h"
#include "framework/LogFile.h"
#include "framework/Mutex.h"
#include "framework/ThreadAnnotations.h"
#include "framework/ThreadMutex.h"

namespace DuRezoviz {

// Logger configuration ("ZURaziRorodiLogger.config"): lines of "key = value"; blank
// lines and lines starting with '#' are ignored. Keys and defaults (also used when the
// file is missing):
//   file  = log/ZURaziRorodi.log   (relative names resolve against the current directory)
//   level = info                   (info: every line; error: Error lines only; off: nothing)
//   size  = 5242880                (bytes per file before it rotates; a number with an
//                                   optional K or M suffix, e.g. 5M)
//   count = 5                      (rotated files kept besides the current one)
// A line with an unknown key or a bad value is reported once, as an Error line, and ignored.
//
// The files: the current one and `count` rotated ones, as spdlog's rotating sink names and
// rotates them (log/ZURaziRorodi.log, log/ZURaziRorodi.1.log, ... the oldest with the
// highest number). The folder is made when missing. Each new file starts with the log file
// header of framework/FilePath.h (a UTF-8 byte-order mark on Windows, nothing elsewhere); a
// file that is appended to keeps the one it has.
namespace {

// The sink is our own (framework/LogFile.h): every line is formatted here and written to
// the file whole, in one write, or counted as lost; the next line that can be written is
// preceded by an Error line that says how many were lost and why. Rotation names the files
// as spdlog's rotating sink did (log/ZURaziRorodi.log, log/ZURaziRorodi.1.log, ... the
// oldest with the highest number). Each new file starts with the log file header of
// framework/FilePath.h; `size` counts it, so that no file grows past `size` bytes.
//
// The line: "2026-12-18 10:40:01.123456+08:00 [info] [thread id] text", the time local with
// its offset from UTC (LogStamp, the voice SDK's log uses the same clock).
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // For tests: the file's write port (framework/LogFile.h).
    static LogFile::WriteFn& WritePort() {
        static LogFile::WriteFn port;
        return port;
    }

    LineSink(const std::string& file, size_t maxSize, size_t maxFiles) {
        const std::string base = file;
        m_file.SetRotation(static_cast<int64_t>(maxSize), maxFiles,
                           [base](size_t i) { return RotatedName(base, i); });
        if (WritePort()) m_file.SetWritePort(WritePort());
        std::string error;
        if (!m_file.Open(file, error)) spdlog::throw_spdlog_ex(error);
    }

    // spdlog's rotated name: "dir/name.ext" -> "dir/name.<i>.ext" (no extension: "name.<i>").
    static std::string RotatedName(const std::string& file, size_t i) {
        const size_t slash = file.find_last_of("/\\");
        const size_t dot = file.rfind('.');
        const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        if (dot == std::string::npos || dot <= nameStart || dot == file.size() - 1)
            return file + "." + std::to_string(i);
        return file.substr(0, dot) + "." + std::to_string(i) + file.substr(dot);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string stamp = LogStamp(msg.time, 6);
        const std::string tid = std::to_string(msg.thread_id);
        const spdlog::string_view_t level = spdlog::level::to_string_view(msg.level);
        std::string line;
        line.reserve(stamp.size() + tid.size() + msg.payload.size() + 24);
        line.append(stamp).append(" [").append(level.data(), level.size()).append("] [").append(tid).append("] ");
        line.append(msg.payload.data(), msg.payload.size()).append("\n");
        m_file.Append(line, [&](uint64_t lost, const std::string& why) {
            return stamp + " [error] [" + tid + "] [CQvLogger] " + std::to_string(lost) +
                   " log line(s) lost: the log file could not be written (" + why + ")\n";
        });
    }
    void flush_() override {}  // every line is written through at once

private:
    LogFile m_file;
};

std::shared_ptr<spdlog::sinks::sink> makeSink(const std::string& file, size_t maxSize, size_t maxFiles) {
    return std::make_shared<LineSink>(file, maxSize, maxFiles);
}

struct Settings {
    std::string file = "log/ZURaziRorodi.log";
    spdlog::level::level_enum level = spdlog::level::info;
    size_t size = 5u * 1024 * 1024;
    size_t count = 5;
};

using ObserverList = std::vector<std::pair<int, CQvLogger::Observer>>;

struct State {
    // Held while observers run, so that after removeObserver returns no call of the
    // removed observer is in flight. Recursive: an observer may log or (un)register.
    // Taken before m, never while holding it.
    CQvThreadRecMutex observerCalls;
    Mutex m ACQUIRED_AFTER(observerCalls);
    std::shared_ptr<spdlog::logger> logger GUARDED_BY(m);  // replaced under m; used outside it
    Settings settings GUARDED_BY(m);
    // Copy-on-write: replaced under m, a snapshot is read outside it.
    std::shared_ptr<const ObserverList> observers GUARDED_BY(m) = std::make_shared<ObserverList>();
    int nextObserverId GUARDED_BY(m) = 1;
};

State& state() {
    static State* s = new State();  // never destroyed: lines may come from static destructors
    return *s;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parseCount(const std::string& v, size_t maxValue, size_t unitOk, size_t& out) {
    if (v.empty()) return false;
    size_t i = 0;
    unsigned long long n = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
        n = n * 10 + static_cast<unsigned>(v[i] - '0');
        if (n > maxValue) return false;
        ++i;
    }
    if (i == 0) return false;
    if (i < v.size()) {
        if (!unitOk || i + 1 != v.size()) return false;
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(v[i])));
        if (u == 'K') n *= 1024;
        else if (u == 'M') n *= 1024 * 1024;
        else return false;
        if (n > maxValue) return false;
    }
    out = static_cast<size_t>(n);
    return true;
}

// Parses the configuration text; problems are returned as texts to log.
void parseConfig(std::istream& in, const std::string& path, Settings& s, std::vector<std::string>& problems) {
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (lineNo == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        const std::string where = path + " line " + std::to_string(lineNo) + ": ";
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            problems.push_back(where + "not a \"key = value\" line, ignored");
            continue;
        }
        std::string key = lower(trim(t.substr(0, eq)));
        std::string value = trim(t.substr(eq + 1));
        bool ok = true;
        if (key == "file") {
            ok = !value.empty();
            if (ok) s.file = value;
        } else if (key == "level") {
            std::string v = lower(value);
            if (v == "info") s.level = spdlog::level::info;
            else if (v == "error") s.level = spdlog::level::err;
            else if (v == "off") s.level = spdlog::level::off;
            else ok = false;
        } else if (key == "size") {
            size_t n = 0;
            ok = parseCount(value, 1024u * 1024 * 1024, true, n) && n >= 1024;
            if (ok) s.size = n;
        } else if (key == "count") {
            size_t n = 0;
            ok = parseCount(value, 1000, false, n);
            if (ok) s.count = n;
        } else {
            problems.push_back(where + "unknown key \"" + key + "\", ignored");
            continue;
        }
        if (!ok) problems.push_back(where + "bad value \"" + value + "\" for \"" + key + "\", ignored");
    }
}

std::shared_ptr<spdlog::logger> makeLogger(const Settings& s, std::string& error) {
    try {
        auto sink = makeSink(s.file, s.size, s.count);
        auto logger = std::make_shared<spdlog::logger>("ZURaziRorodi", std::move(sink));
        logger->set_level(s.level);
        // Every line is flushed: the volume is small and tests and people read the file live.
        logger->flush_on(spdlog::level::info);
        return logger;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

// The current logger, opening the defaults on first use.
std::shared_ptr<spdlog::logger> current(std::shared_ptr<const ObserverList>& observers) {
    State& st = state();
    MutexLock g(st.m);
    if (!st.logger) {
        std::string err;
        st.logger = makeLogger(st.settings, err);
    }
    observers = st.observers;
    return st.logger;
}

void notifyObservers(CQvLogger::Level level, const std::string& text) {
    State& st = state();
    CQvLockGuard calls(st.observerCalls);
    std::shared_ptr<const ObserverList> observers;
    {
        MutexLock g(st.m);
        observers = st.observers;
    }
    for (const auto& o : *observers) {
        if (o.second) o.second(level, text);
    }
}

thread_local CQvLogHold* t_hold = nullptr;  // the thread's innermost hold

void write(CQvLogger::Level level, const std::string& text) {
    if (t_hold) {
        t_hold->Keep(level, text);
        return;
    }
    std::shared_ptr<const ObserverList> observers;
    std::shared_ptr<spdlog::logger> logger = current(observers);
    const auto lvl = level == CQvLogger::LevelError  ? spdlog::level::err
                     : level == CQvLogger::LevelWarn ? spdlog::level::warn
                                                     : spdlog::level::info;
    if (logger) {
        if (!logger->should_log(lvl)) return;
        logger->log(lvl, spdlog::string_view_t(text.data(), text.size()));
    }
    if (!observers->empty()) notifyObservers(level, text);
}

}  // namespace

CQvLogHold::CQvLogHold() : m_outer(t_hold) { t_hold = this; }

CQvLogHold::~CQvLogHold() {
    t_hold = m_outer;
    for (const auto& line : m_lines) write(line.first, line.second);
}

bool CQvLogger::configLogger(const std::string& path) {
    Settings s;
    std::vector<std::string> problems;
    {
        std::string text;
        if (ReadWholeFile(path, text)) {  // missing file: the defaults
            std::istringstream in(text);
            parseConfig(in, path, s, problems);
        }
    }
    std::string err;
    std::shared_ptr<spdlog::logger> logger = makeLogger(s, err);
    {
        State& st = state();
        MutexLock g(st.m);
        if (st.logger) st.logger->flush();
        st.settings = s;
        st.logger = logger;
    }
    if (!logger) {
        // The file cannot be opened (bad folder, no rights): lines go to observers only.
        std::string text = "[CQvLogger] cannot open log file " + s.file + ": " + err;
        std::fputs((text + "\n").c_str(), stderr);
        notifyObservers(LevelError, text);
        return false;
    }
    for (const std::string& p : problems) Error("[CQvLogger] " + p);
    return true;
}

void CQvLogger::Info(const std::string& text, int, int) { write(LevelInfo, text); }

void CQvLogger::Error(const std::string& text, int, int) { write(LevelError, text); }

void CQvLogger::Warn(const std::string& text) { write(LevelWarn, text); }

void CQvLogger::flush() {
    State& st = state();
    std::shared_ptr<spdlog::logger> logger;
    {
        MutexLock g(st.m);
        logger = st.logger;
    }
    if (logger) logger->flush();
}

void CQvLogger::shutdown() {
    State& st = state();
    std::shared_ptr<spdlog::logger> logger;
    {
        MutexLock g(st.m);
        logger.swap(st.logger);
        st.settings = Settings();
    }
    if (logger) logger->flush();
    // The file closes when the last line in flight lets go of the logger.
}

void CQvLogger::setWritePortForTest(std::function<long(int, const char*, size_t)> port) {
    LineSink::WritePort() = std::move(port);
}

std::string CQvLogger::currentFile() {
    State& st = state();
    MutexLock g(st.m);
    return st.settings.file;
}

int CQvLogger::addObserver(Observer observer) {
    State& st = state();
    MutexLock g(st.m);
    auto list = std::make_shared<ObserverList>(*st.observers);
    int id = st.nextObserverId++;
    list->emplace_back(id, std::move(observer));
    st.observers = std::move(list);
    return id;
}

void CQvLogger::removeObserver(int id) {
    State& st = state();
    CQvLockGuard calls(st.observerCalls);
    MutexLock g(st.m);
    auto list = std::make_shared<ObserverList>();
    for (const auto& o : *st.observers)
        if (o.first != id) list->push_back(o);
    st.observers = std::move(list);
}

}  // namespace DuRezoviz

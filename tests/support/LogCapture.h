#pragma once
// LogCapture: every line the logger writes while it lives, with its level, in order.
// Header-only: it sits on CQvLogger's observer API (dc_durezoviz), which every test that
// reads log lines links anyway; dc_testsupport itself stays free of the client's libraries.
//
// The logger calls the observer on the logging thread; every member is safe from any
// thread. Once the destructor has returned the observer is not called again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "durezoviz/Logger.h"
#include "support/Wait.h"

namespace dctest {

class LogCapture {
public:
    using Level = DuRezoviz::CQvLogger::Level;
    struct Line {
        Level level;
        std::string text;
        bool IsError() const { return level == DuRezoviz::CQvLogger::LevelError; }
        // "E:<text>" for an error line, "I:<text>" for an info line.
        std::string Tagged() const {
            return (IsError() ? "E:" : level == DuRezoviz::CQvLogger::LevelWarn ? "W:" : "I:") + text;
        }
    };

    LogCapture() {
        m_id = DuRezoviz::CQvLogger::addObserver([this](Level level, const std::string& text) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(Line{level, text});
            }
            m_cv.notify_all();
        });
    }
    ~LogCapture() { DuRezoviz::CQvLogger::removeObserver(m_id); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines that begin with prefix; every line for "".
    std::vector<Line> Lines(const std::string& prefix = "") const {
        return Select([&](const Line& l) { return l.text.compare(0, prefix.size(), prefix) == 0; });
    }
    // The lines that contain part.
    std::vector<Line> With(const std::string& part) const {
        return Select([&](const Line& l) { return l.text.find(part) != std::string::npos; });
    }
    // How many lines contain part.
    size_t Count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountLocked(part);
    }
    // A line contains part.
    bool Has(const std::string& part) const { return Count(part) > 0; }
    // A line is exactly text.
    bool HasExact(const std::string& text) const {
        return !Select([&](const Line& l) { return l.text == text; }).empty();
    }
    // Waits until at least count lines contain part; false when timeoutMs pass first.
    bool WaitFor(const std::string& part, size_t count = 1, int timeoutMs = kWaitMs) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return CountLocked(part) >= count; });
    }
    // Forgets the lines seen so far.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    // Every line, tagged, one a line: for the message of a failed check.
    std::string Dump() const {
        std::string out;
        for (const Line& l : Lines()) out += l.Tagged() + "\n";
        return out;
    }

private:
    template <class Pred>
    std::vector<Line> Select(Pred pred) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Line> out;
        for (const Line& l : m_lines)
            if (pred(l)) out.push_back(l);
        return out;
    }
    size_t CountLocked(const std::string& part) const {
        size_t n = 0;
        for (const Line& l : m_lines) n += l.text.find(part) != std::string::npos;
        return n;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Line> m_lines;
    int m_id = 0;
};

}  // namespace dctest

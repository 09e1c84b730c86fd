/*
 * Writes the SDK's log lines under one mutex: Open sets the rotation and opens the file, Write
 * stamps a text, flattens it to one line and appends it, and what is written while the log is not
 * open is dropped.
 */
#include "caas/SdkLog.h"

#include <chrono>

#include "framework/PeerText.h"

namespace caas {

namespace {
const int64_t kMaxLogBytes = 4LL * 1024 * 1024;
}

SdkLog::~SdkLog() { Close(); }

bool SdkLog::Open(const std::string& path) {
    DuRezoviz::MutexLock lock(m_mutex);
    m_file.SetRotation(kMaxLogBytes, 1, [path](size_t) { return path + ".1"; });
    std::string error;
    // Set even if the file then fails to open, so that Write still hands its lines over and they
    // are counted as lost.
    m_open = true;
    return m_file.Open(path, error);
}

void SdkLog::Close() {
    DuRezoviz::MutexLock lock(m_mutex);
    m_file.Close();
    m_open = false;
}

std::string SdkLog::Path() {
    DuRezoviz::MutexLock lock(m_mutex);
    return m_file.Path();
}

std::string SdkLog::Printable(const std::string& text, size_t max) { return DuRezoviz::PeerText(text, max); }

void SdkLog::Write(char level, const std::string& text) {
    const std::string stamp = DuRezoviz::LogStamp(std::chrono::system_clock::now(), 3);
    std::string line = stamp + " [" + level + "] ";
    // A line break inside the text becomes a blank, so one call stays one line.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';

    DuRezoviz::MutexLock lock(m_mutex);
    if (!m_open) return;
    m_file.Append(line, [&stamp](uint64_t lost, const std::string& why) {
        return stamp + " [E] " + std::to_string(lost) + " log line(s) lost: the log file could not be written (" + why +
               ")\n";
    });
}

}  // namespace caas

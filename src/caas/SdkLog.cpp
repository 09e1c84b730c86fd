#include "caas/SdkLog.h"

#include <chrono>
#include <ctime>

#include "framework/FilePath.h"
#include "framework/PeerText.h"

namespace caas {

namespace {
const long kMaxLogBytes = 4L * 1024 * 1024;
}

SdkLog::~SdkLog() { Close(); }

bool SdkLog::Open(const std::string& path) {
    DuRezoviz::MutexLock lock(m_mutex);
    if (m_file) std::fclose(m_file);
    m_path = path;
    m_file = DuRezoviz::OpenLogFile(path, m_size);
    return m_file != nullptr;
}

void SdkLog::Close() {
    DuRezoviz::MutexLock lock(m_mutex);
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
}

std::string SdkLog::Path() {
    DuRezoviz::MutexLock lock(m_mutex);
    return m_path;
}

std::string SdkLog::Printable(const std::string& text, size_t max) { return DuRezoviz::PeerText(text, max); }

void SdkLog::Write(char level, const std::string& text) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    std::string line = std::string(stamp) + " [" + level + "] ";
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';

    DuRezoviz::MutexLock lock(m_mutex);
    if (!m_file) return;
    if (m_size + static_cast<long>(line.size()) > kMaxLogBytes) {
        std::fclose(m_file);
        std::string old = m_path + ".1";
        DuRezoviz::RemoveFile(old);
        DuRezoviz::RenameFile(m_path, old);
        m_file = DuRezoviz::OpenLogFile(m_path, m_size);
        if (!m_file) return;
    }
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
    m_size += static_cast<long>(line.size());
}

}  // namespace caas

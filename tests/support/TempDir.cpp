/*
 * Gives a test a folder of its own by trying numbered names until one is newly created, and
 * deletes the tree on destruction. An empty m_path means that no folder was made, which is what
 * the destructor checks before it removes anything.
 */
#include "support/TempDir.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#define DC_GETPID _getpid
#else
#include <unistd.h>
#define DC_GETPID getpid
#endif

namespace dctest {

TempDir::TempDir(const std::string& prefix) {
    // Shared by all objects of the process; being atomic, it gives two threads different numbers.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    // A folder left by an earlier process with the same id is skipped, never reused.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::filesystem::path p =
            base / (prefix + "-" + std::to_string(DC_GETPID()) + "-" + std::to_string(counter++));
        // True only when the folder is new: an existing one gives false, and the next attempt
        // takes the next number.
        if (std::filesystem::create_directories(p, ec)) {
            m_path = p;
            return;
        }
    }
    ADD_FAILURE() << "no temporary folder could be made under " << base;
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    std::error_code ec;
    // The error_code form reports failures without throwing, as a destructor must not throw.
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::PathOf(const std::string& relative) const {
    // Joining an empty path would leave a separator at the end of the folder's name.
    return relative.empty() ? m_path.string() : (m_path / relative).string();
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path p = m_path / relative;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p.string();
}

std::string TempDir::Read(const std::string& relative) const {
    std::ifstream in(m_path / relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void TempDir::Remove(const std::string& relative) const {
    std::error_code ec;
    std::filesystem::remove_all(m_path / relative, ec);
}

}  // namespace dctest

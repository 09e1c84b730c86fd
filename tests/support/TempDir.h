#pragma once
// TempDir: a folder of the test's own under the system's temporary folder, made when it is
// constructed and removed, with everything in it, when it is destroyed. Names are unique
// across the processes of a parallel test run.
#include <filesystem>
#include <string>

namespace dctest {

class TempDir {
public:
    // The folder is named "<prefix>-<process>-<number>".
    explicit TempDir(const std::string& prefix = "dctest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // The folder, or a path inside it, as text.
    std::string PathOf(const std::string& relative = "") const;
    // Writes content, byte for byte, to a file inside (its folders are made); returns its path.
    std::string Write(const std::string& relative, const std::string& content) const;
    // The bytes of a file inside; "" when it cannot be read.
    std::string Read(const std::string& relative) const;
    // Removes a file or folder inside, if it is there.
    void Remove(const std::string& relative) const;

private:
    std::filesystem::path m_path;
};

}  // namespace dctest

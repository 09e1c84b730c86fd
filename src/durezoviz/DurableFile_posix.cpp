/*
 * Writes small files through to the disk with POSIX calls. Appending, emptying and replacing share
 * one helper that opens, writes, syncs and closes, and differ in the open flag. Replacing fills a
 * neighbouring temporary file first, then renames it.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "durezoviz/DurableFile.h"

namespace DuRezoviz {

namespace {

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens, writes, syncs and closes; false when any step fails.
bool WriteSynced(const std::string& path, int flags, const std::string& bytes) {
    // c_str() would end at an embedded null byte and name a different file.
    if (path.find('\0') != std::string::npos) return false;
    const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    return ok;
}

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

bool DurableAppend(const std::string& utf8Path, const std::string& bytes) {
    return WriteSynced(utf8Path, O_APPEND, bytes);
}

bool DurableTruncate(const std::string& utf8Path) { return WriteSynced(utf8Path, O_TRUNC, std::string()); }

bool DurableReplace(const std::string& utf8Path, const std::string& bytes) {
    const std::string temp = utf8Path + ".new";
    if (!WriteSynced(temp, O_TRUNC, bytes)) {
        (void)::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), utf8Path.c_str()) != 0) {
        (void)::unlink(temp.c_str());
        return false;
    }
    // The rename itself is on the disk once the folder is.
    const int dir = ::open(FolderOf(utf8Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place, so this step does not alter the result.
    if (dir >= 0) {
        (void)::fsync(dir);
        (void)::close(dir);
    }
    return true;
}

}  // namespace DuRezoviz

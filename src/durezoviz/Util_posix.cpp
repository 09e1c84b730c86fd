/*
 * Gets random bytes from the kernel, with a device file as second source, and derives the
 * program's directory from the /proc/self/exe link. The two functions share no state.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "durezoviz/Util.h"

namespace DuRezoviz {

bool OsRandomBytes(void* buf, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;  // fall back to the device below
        }
        // p and n move together, so the device read below fills only what is missing: after 300 of
        // 1000 bytes, 700 remain.
        p += got;
        n -= static_cast<size_t>(got);
    }
    if (n == 0) return true;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        p += got;
        n -= static_cast<size_t>(got);
    }
    ::close(fd);
    return n == 0;
}

bool GetExeDirPath(std::string& dir) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t len = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (len < 0) return false;
        // readlink cuts silently and adds no NUL, so a length equal to the buffer size may be a
        // cut path: 256 in 256 is retried with 512.
        if (static_cast<size_t>(len) < buf.size()) {
            std::string path(buf.data(), static_cast<size_t>(len));
            size_t slash = path.rfind('/');
            if (slash == std::string::npos) return false;
            dir = path.substr(0, slash + 1);
            return true;
        }
        if (buf.size() >= 65536) return false;
        buf.resize(buf.size() * 2);  // truncated: try a larger buffer
    }
}

}  // namespace DuRezoviz

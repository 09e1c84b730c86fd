/*
 * Works out the private runtime folder and the socket and lock paths in it, and carries out the
 * client side of one request per connection over a Unix stream socket. Both request functions
 * connect through ConnectToClient, which checks the folder without creating it. They then write a
 * header of three 32-bit numbers, read the answer under a time limit, and close the descriptor on
 * success and failure alike. A step that fails leaves its reason in the caller's error string.
 */
#include "app/CommandChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace app {

bool RuntimeDir(bool create, std::string& dir, std::string& error) {
    // A variable that is set but empty counts as unset, so the next choice applies.
    if (const char* d = std::getenv("DIALCLIENT_RUNTIME_DIR"); d && *d) {
        dir = d;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        dir = std::string(x) + "/dialclient";
    } else {
        dir = "/tmp/dialclient-" + std::to_string(getuid());
    }
    // An existing folder is no error here; the checks below decide whether it may be used. mkdir
    // makes the last path component only, so the parent must exist.
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a symlink, so a link to a proper folder still fails the S_ISDIR test.
    if (lstat(dir.c_str(), &st) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    // Any group or other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        error = dir + " is not a private folder of this user (mode 0700)";
        return false;
    }
    return true;
}

std::string SocketPath(const std::string& dir) {
    return dir + "/" + kWindowClass + "." + kWindowTitle;
}

std::string LockPath(const std::string& dir) {
    return dir + "/" + kInstanceMutex + ".lock";
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by
        // default end the process.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size, int timeoutMs) {
    char* p = static_cast<char*>(data);
    // One deadline covers the whole read. With timeoutMs 2000, a peer whose first byte comes after
    // 1500 ms has 500 ms left for the rest.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed before all the bytes came, which fails like an error.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {
// A socket connected to the client's command socket, or -1 (error says why).
int ConnectToClient(std::string& error) {
    std::string dir;
    if (!RuntimeDir(false, dir, error)) return -1;
    std::string path = SocketPath(dir);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence >= and the copy of size() + 1 bytes below.
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "no dial client listens at " + path;
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

bool SendRequest(uint32_t kind, uint32_t code, const void* data, uint32_t size, int32_t& result, int timeoutMs,
                 std::string& error) {
    int fd = ConnectToClient(error);
    if (fd < 0) return false;
    bool ok = false;
    uint32_t head[3] = {kind, code, size};  // little-endian hosts only (x86)
    unsigned char answer[4];
    // With size 0 the payload write is skipped, so data may then be null.
    if (WriteAll(fd, head, sizeof head) && (size == 0 || WriteAll(fd, data, size)) &&
        ReadAll(fd, answer, sizeof answer, timeoutMs)) {
        std::memcpy(&result, answer, sizeof result);
        ok = true;
    } else {
        error = "the dial client did not answer";
    }
    close(fd);
    return ok;
}

bool SendStatusRequest(std::string& json, int timeoutMs, std::string& error) {
    int fd = ConnectToClient(error);
    if (fd < 0) return false;
    bool ok = false;
    uint32_t head[3] = {kKindStatus, 0, 0};
    uint32_t size = 0;
    if (WriteAll(fd, head, sizeof head) && ReadAll(fd, &size, sizeof size, timeoutMs)) {
        // Checked before the string is sized, so a wrong length cannot ask for gigabytes of
        // memory.
        if (size > kMaxStatusSize) {
            error = "the status document is too long (" + std::to_string(size) + " bytes)";
        } else {
            json.assign(size, '\0');
            // The document gets a fresh timeoutMs after the length, so the reads together may take
            // twice that.
            ok = size == 0 || ReadAll(fd, &json[0], size, timeoutMs);
            if (!ok) error = "the status document ended early";
        }
    } else {
        error = "the dial client did not answer";
    }
    close(fd);
    return ok;
}

}  // namespace app

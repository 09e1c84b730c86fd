/*
 * Implements the non-blocking TCP client operations over POSIX sockets and poll, with a pipe as
 * the wake-up channel. Open makes the pipe that Wait polls beside the caller's socket and that
 * Wake writes to, so Open has to come first. ConnectStart hands out a socket whose connect may
 * still be running; once Wait reports it writable, ConnectResult tells how the connect ended, and
 * Send and Recv then carry the data.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "caas/Net.h"

namespace caas {

namespace {
bool setNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}
}  // namespace

bool Net::Open(std::string& error) {
    if (m_started) return true;
    int p[2];
    if (pipe(p) != 0) {
        error = "pipe: " + ErrorText(errno);
        return false;
    }
    // Neither end may block: Wait reads the pipe until it is empty, and Wake has to return even
    // when the pipe is full.
    setNonBlocking(p[0]);
    setNonBlocking(p[1]);
    m_wakeRead = p[0];
    m_wakeWrite = p[1];
    m_started = true;
    return true;
}

void Net::Shutdown() {
    if (!m_started) return;
    close(m_wakeRead);
    close(m_wakeWrite);
    m_wakeRead = m_wakeWrite = kInvalid;
    m_started = false;
}

Net::Sock Net::ConnectStart(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return kInvalid;
    }
    int fd = socket(res->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
        error = "socket: " + ErrorText(errno);
        freeaddrinfo(res);
        return kInvalid;
    }
    // Set before connect, which then returns with EINPROGRESS instead of waiting for the far end.
    setNonBlocking(fd);
    int one = 1;
    // Short lines go out at once instead of being held back by Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    rc = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0 && errno != EINPROGRESS) {
        error = "connect: " + ErrorText(errno);
        close(fd);
        return kInvalid;
    }
    return fd;
}

int Net::ConnectResult(Sock s) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call no longer reports the same failure.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

long Net::Send(Sock s, const char* data, size_t len) {
#ifdef MSG_NOSIGNAL
    // Sending to a connection the peer has closed must return an error, not raise SIGPIPE, whose
    // default action ends the process.
    ssize_t n = send(s, data, len, MSG_NOSIGNAL);
#else
    ssize_t n = send(s, data, len, 0);
#endif
    if (n >= 0) return static_cast<long>(n);
    // An interrupted call counts as would-block, so the caller tries again after a later Wait.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return -2;
}

long Net::Recv(Sock s, char* data, size_t len) {
    ssize_t n = recv(s, data, len, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return -2;
}

void Net::Close(Sock s) {
    if (s != kInvalid) close(s);
}

void Net::Wait(Sock s, bool wantRead, bool wantWrite, int timeoutMs, bool& readable, bool& writable) {
    readable = writable = false;
    pollfd fds[2];
    int n = 0;
    fds[n].fd = m_wakeRead;
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    ++n;
    if (s != kInvalid && (wantRead || wantWrite)) {
        fds[n].fd = s;
        fds[n].events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
        fds[n].revents = 0;
        ++n;
    }
    int rc = poll(fds, n, timeoutMs);
    // After a time-out or an interrupted poll both flags stay false; the caller cannot tell the
    // two apart and has to look at its own timers.
    if (rc <= 0) return;
    if (fds[0].revents) {
        char buf[64];
        while (read(m_wakeRead, buf, sizeof buf) > 0) {
        }
    }
    if (n > 1) {
        short r = fds[1].revents;
        // Errors and hang-ups show up as readable (recv reports them) and, while
        // connecting, as writable (ConnectResult reports them).
        if (r & (POLLIN | POLLERR | POLLHUP)) readable = wantRead;
        if (r & (POLLOUT | POLLERR | POLLHUP)) writable = wantWrite;
    }
}

void Net::Wake() {
    if (!m_started) return;
    char c = 1;
    ssize_t n = write(m_wakeWrite, &c, 1);
    (void)n;  // a full pipe already guarantees a wake-up
}

std::string Net::ErrorText(int code) { return std::string(strerror(code)) + " (" + std::to_string(code) + ")"; }

}  // namespace caas

/*
 * Reads the clocks, resolves names and finds the local address through POSIX calls, and on Linux
 * turns the kernel's routing messages into a callback. The lookup functions keep no state and
 * answer an empty string on failure. The notifier holds a descriptor registered with libre's loop,
 * so it lives and dies on that loop's thread; when it cannot be set up, a silent one takes its
 * place and the caller has to poll.
 */
#include "caas/sip/NetWatch.h"

#include <re.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace caas {

namespace {

uint64_t clockMs(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

Clocks ReadClocks() {
    Clocks c;
    // The two clocks are read one after the other, so a delay between the reads looks like drift;
    // kSleepSlackMs absorbs up to 2000 ms of it.
    c.awakeMs = clockMs(CLOCK_MONOTONIC);
#ifdef CLOCK_BOOTTIME
    c.totalMs = clockMs(CLOCK_BOOTTIME);
#else
    c.totalMs = c.awakeMs;  // no sleep seen where the system has no such clock
#endif
    return c;
}

std::string ResolveIpv4(const std::string& host) {
    if (host.empty()) return std::string();  // no host, no address (a resolver may name this machine)
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string();
    char text[INET_ADDRSTRLEN] = "";
    // The cast holds because the hints ask for AF_INET only; of several addresses the first is
    // taken.
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::string ip = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "";
    freeaddrinfo(found);
    return ip;
}

std::string LocalAddressToward(const std::string& ipv4, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Only a dotted address passes; a host name gives an empty string here, so it must go through
    // ResolveIpv4 first.
    if (inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return std::string();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string();
    std::string local;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&from), &len) == 0 && from.sin_addr.s_addr != INADDR_ANY) {
        char text[INET_ADDRSTRLEN] = "";
        if (inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) local = text;
    }
    close(s);
    return local;
}

namespace {

#ifdef __linux__
// The kernel's routing messages (addresses, routes, links) on a netlink socket that the
// engine's loop watches: every message is a notice; their content does not matter (the
// probe asks the question that does).
class NetlinkNotifier final : public NetNotifier {
public:
    explicit NetlinkNotifier(std::function<void()> changed) : m_changed(std::move(changed)) {
        m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_fd < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        // Either failure leaves m_fd at -1, the one mark that Notifies and the destructor go by.
        if (bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            fd_listen(m_fd, FD_READ, OnReadable, this) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~NetlinkNotifier() override {
        if (m_fd < 0) return;
        // The loop must let go of the descriptor before it is closed, or it would keep watching a
        // number the system may hand out again.
        fd_close(m_fd);
        close(m_fd);
    }
    bool Notifies() const override { return m_fd >= 0; }

private:
    static void OnReadable(int, void* arg) {
        auto* n = static_cast<NetlinkNotifier*>(arg);
        char buf[8192];
        bool any = false;
        // At most 64 reads a call, so a flood cannot hold the loop; five waiting messages still
        // make one call of m_changed.
        for (int i = 0; i < 64; ++i) {  // drain what is there; an overrun (ENOBUFS) is a notice too
            ssize_t got = recv(n->m_fd, buf, sizeof buf, 0);
            if (got < 0 && errno != ENOBUFS) break;
            any = true;
        }
        if (any) n->m_changed();
    }

    std::function<void()> m_changed;
    int m_fd = -1;
};
#endif

class SilentNotifier final : public NetNotifier {
public:
    bool Notifies() const override { return false; }
};

}  // namespace

std::unique_ptr<NetNotifier> NetNotifier::Create(std::function<void()> changed) {
#ifdef __linux__
    auto n = std::make_unique<NetlinkNotifier>(std::move(changed));
    if (n->Notifies()) return n;
#else
    (void)changed;
#endif
    return std::make_unique<SilentNotifier>();
}

}  // namespace caas

/*
 * Gives the Windows answers to the same questions: two clocks, name resolution, the local source
 * address, and notices of network changes. The socket functions start Winsock themselves, so they
 * can be called in any order. The notifier registers two callbacks with the IP helper, which run
 * on system threads and both end in the same function; it counts as notifying only when both
 * registrations succeeded.
 */
#include "caas/sip/NetWatch.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <mutex>

namespace caas {

Clocks ReadClocks() {
    Clocks c;
    ULONGLONG unbiased = 0;  // 100 ns units, without the time asleep
    // 10000 units of 100 ns make a millisecond. If the call fails, both clocks come from
    // GetTickCount64 and advance together, so no sleep is seen.
    c.awakeMs = QueryUnbiasedInterruptTime(&unbiased) ? unbiased / 10000u : GetTickCount64();
    c.totalMs = GetTickCount64();
    return c;
}

namespace {

void startWinsock() {
    static std::once_flag once;
    // getaddrinfo and socket fail until Winsock is started; call_once also makes a second thread
    // wait until the first has finished starting it.
    std::call_once(once, [] {
        WSADATA data;
        (void)WSAStartup(MAKEWORD(2, 2), &data);  // kept for the process, like libre's own
    });
}

}  // namespace

std::string ResolveIpv4(const std::string& host) {
    startWinsock();
    if (host.empty()) return std::string();  // Windows' resolver names this machine for it
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string();
    char text[INET_ADDRSTRLEN] = "";
    // Safe to read as sockaddr_in because only AF_INET was asked for; the text is copied into ip
    // before the list is freed.
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::string ip = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "";
    freeaddrinfo(found);
    return ip;
}

std::string LocalAddressToward(const std::string& ipv4, int port) {
    startWinsock();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    // Anything but a dotted address ends here, before a socket is made.
    if (inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return std::string();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return std::string();
    std::string local;
    sockaddr_in from{};
    int len = sizeof from;
    // No source address is known until connect has picked a route, so getsockname has to come
    // second; an unset address counts as no route.
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&from), &len) == 0 && from.sin_addr.s_addr != INADDR_ANY) {
        char text[INET_ADDRSTRLEN] = "";
        if (inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) local = text;
    }
    closesocket(s);
    return local;
}

namespace {

// Wine accepts the notification calls but never calls back: there the engine checks every
// few seconds instead.
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and Windows' own does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The system's notices of interfaces and of their unicast addresses, on its own threads.
// Cancelling waits for a callback that runs, so none comes after the destructor.
class IpHelperNotifier final : public NetNotifier {
public:
    explicit IpHelperNotifier(std::function<void()> changed) : m_changed(std::move(changed)) {
        if (underWine()) return;
        // A callback may come before the constructor ends; m_changed is already set by then. FALSE
        // asks for no first call at registration.
        if (NotifyIpInterfaceChange(AF_INET, OnInterface, this, FALSE, &m_interfaces) != NO_ERROR)
            m_interfaces = nullptr;
        if (NotifyUnicastIpAddressChange(AF_INET, OnAddress, this, FALSE, &m_addresses) != NO_ERROR)
            m_addresses = nullptr;
    }
    ~IpHelperNotifier() override {
        if (m_interfaces) CancelMibChangeNotify2(m_interfaces);
        if (m_addresses) CancelMibChangeNotify2(m_addresses);
    }
    // With one registration of the two, its notices still arrive, but the answer is false and the
    // engine goes on checking periodically.
    bool Notifies() const override { return m_interfaces != nullptr && m_addresses != nullptr; }

private:
    static VOID NETIOAPI_API_ OnInterface(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<IpHelperNotifier*>(context)->m_changed();
    }
    static VOID NETIOAPI_API_ OnAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<IpHelperNotifier*>(context)->m_changed();
    }

    std::function<void()> m_changed;
    HANDLE m_interfaces = nullptr;
    HANDLE m_addresses = nullptr;
};

}  // namespace

std::unique_ptr<NetNotifier> NetNotifier::Create(std::function<void()> changed) {
    // Under Wine this object is returned as well: it holds no registration, and its Notifies says
    // false.
    return std::make_unique<IpHelperNotifier>(std::move(changed));
}

}  // namespace caas

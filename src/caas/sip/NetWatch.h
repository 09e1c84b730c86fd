#pragma once
// NetWatch: what the SIP engine knows of the PC's network when sip_bind = auto, and of the
// PC's sleep.
//
// The engine's SIP and RTP carry the local address toward the registrar: the source address
// the system picks for it (a UDP socket connected to it, nothing sent). That address changes
// when the PC moves (Wi-Fi to a hotspot, a VPN up or down) and after a sleep. Three parts:
//   - NetNotifier, per platform: "something of the network changed" as soon as the system
//     says so: a netlink socket of the routing messages on Linux (read in the engine's loop),
//     NotifyIpInterfaceChange on Windows (on a system thread). Where the system says nothing
//     (Wine's iphlpapi, a netlink socket that cannot be opened) it does not notify, and the
//     engine looks every kNetCheckMs instead.
//   - LocalAddressToward: the probe itself (a socket, no packet).
//   - AddressWatch: the decisions, as a plain class with ports (tested without a socket or
//     a thread): when to probe, when the bound address must move, when the PC slept.
//
// A sleep is seen as the two clocks drifting apart: the one that counts time asleep (Linux:
// CLOCK_BOOTTIME; Windows: GetTickCount64) against the one that does not (CLOCK_MONOTONIC;
// QueryUnbiasedInterruptTime), read at every periodic check. Windows also tells of a resume
// through the command window (WM_POWERBROADCAST), which the SDK passes on as a resume.
//
// This header does not bring libre's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace caas {

// How often the engine checks, where the system gives no notice of changes (and, everywhere,
// how often it looks for a sleep).
constexpr int kNetCheckMs = 5000;
// How long a burst of the system's notices (an address removed, a route added, a link up)
// is let settle before the address is probed: one probe for the burst.
constexpr int kNetSettleMs = 300;
// Time asleep that counts as a sleep (the clocks drift a little apart on their own).
constexpr uint64_t kSleepSlackMs = 2000;
// A sleep seen twice (by the clocks and by the system's notice) within this long awake is
// one resume.
constexpr uint64_t kResumeOnceMs = 2 * kNetCheckMs;

// ---- The decisions, on plain values ----

// The two clocks at one moment, in milliseconds from any origin.
struct Clocks {
    uint64_t awakeMs = 0;  // stops while the PC sleeps
    uint64_t totalMs = 0;  // goes on while it sleeps
};
// The clocks now (per platform).
Clocks ReadClocks();
// True when the PC slept (more than kSleepSlackMs) between before and after.
bool SleptBetween(const Clocks& before, const Clocks& after);

enum class AddressStep {
    Keep,     // the probe found the address in use
    Move,     // a new address toward the registrar: move to it
    NoRoute,  // no route to the registrar now: stay where we are until one comes
};
// bound: the address in use; probed: the probe's answer ("" when there is no route).
AddressStep NextAddressStep(const std::string& bound, const std::string& probed);

// Drives the decisions for the engine: it probes when told that something changed (by the
// system, or at a periodic check where the system says nothing), moves the bound address,
// and tells of a sleep. Thread rules: the engine thread only (a test's own thread); the
// ports are called only from inside its operations.
class AddressWatch {
public:
    class Ports {
    public:
        // The local address toward the registrar now ("" when there is no route).
        virtual std::string Probe() = 0;
        // The address toward the registrar changed from `from` to `to`.
        virtual void Moved(const std::string& from, const std::string& to) = 0;
        // The PC slept and woke up again, at the same address (a move re-registers and
        // checks the calls itself, so it comes instead).
        virtual void Resumed() = 0;

    protected:
        ~Ports() = default;
    };

    // bound: the address in use ("" when the watch is only for sleeps: a fixed sip_bind).
    AddressWatch(Ports& ports, std::string bound, const Clocks& now);

    // Something changed (the system's notice, after its burst settled): probe now.
    void Changed();
    // The periodic check: a sleep since the last one is told (and the address probed, the
    // network having changed or not); probe: the system gives no notice, so look anyway.
    void Check(const Clocks& now, bool probe);
    // A resume the system told of (Windows' power notice): the same as a sleep seen, once:
    // a resume already told within kResumeOnceMs (awake) is the same one (the periodic
    // check may see the sleep before the notice comes, or after it).
    void Resume(const Clocks& now);

    const std::string& Bound() const { return m_bound; }

private:
    // True when the address moved.
    bool Probe();

    void Resumed(const Clocks& now);

    Ports& m_ports;
    std::string m_bound;
    Clocks m_last;
    bool m_resumed = false;  // a resume was told, at m_resumedAt
    Clocks m_resumedAt;
};

// ---- The system's side ----

// The first IPv4 address of host (an address stays itself; a name asks the system's
// resolver, which may block); "" when it has none.
std::string ResolveIpv4(const std::string& host);
// The local IPv4 address the system would send from toward ipv4:port ("" when it has no
// route, or the address is not one). Blocks for no packet: the socket is only connected.
std::string LocalAddressToward(const std::string& ipv4, int port);

// The system's notices of network changes. Made, used and destroyed on the engine thread,
// inside its libre loop (the Linux one reads its socket there).
class NetNotifier {
public:
    // changed: called on the engine thread (Linux) or a system thread (Windows); the engine
    // turns it into a wake-up of its loop. It must stay callable until the notifier is gone.
    static std::unique_ptr<NetNotifier> Create(std::function<void()> changed);
    virtual ~NetNotifier() = default;
    // True when the system tells of changes; false: the engine checks every kNetCheckMs.
    virtual bool Notifies() const = 0;
};

}  // namespace caas

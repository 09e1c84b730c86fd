#include "caas/sip/NetWatch.h"

#include <utility>

namespace caas {

bool SleptBetween(const Clocks& before, const Clocks& after) {
    // A clock that went back (a test's, or a restarted count) is no sleep.
    if (after.totalMs < before.totalMs || after.awakeMs < before.awakeMs) return false;
    const uint64_t total = after.totalMs - before.totalMs, awake = after.awakeMs - before.awakeMs;
    return total > awake && total - awake > kSleepSlackMs;
}

AddressStep NextAddressStep(const std::string& bound, const std::string& probed) {
    if (probed.empty()) return AddressStep::NoRoute;
    return probed == bound ? AddressStep::Keep : AddressStep::Move;
}

AddressWatch::AddressWatch(Ports& ports, std::string bound, const Clocks& now)
    : m_ports(ports), m_bound(std::move(bound)), m_last(now) {}

bool AddressWatch::Probe() {
    if (m_bound.empty()) return false;  // a fixed address: nothing to watch
    const std::string probed = m_ports.Probe();
    if (NextAddressStep(m_bound, probed) != AddressStep::Move) return false;
    std::string from = std::move(m_bound);
    m_bound = probed;
    m_ports.Moved(from, m_bound);
    return true;
}

void AddressWatch::Changed() { Probe(); }

void AddressWatch::Check(const Clocks& now, bool probe) {
    const bool slept = SleptBetween(m_last, now);
    m_last = now;
    if (slept)
        Resumed(now);
    else if (probe)
        (void)Probe();
}

void AddressWatch::Resume(const Clocks& now) {
    m_last = now;  // the sleep is told: the next check does not see it again
    Resumed(now);
}

void AddressWatch::Resumed(const Clocks& now) {
    if (m_resumed && now.awakeMs >= m_resumedAt.awakeMs && now.awakeMs - m_resumedAt.awakeMs < kResumeOnceMs &&
        !SleptBetween(m_resumedAt, now))
        return;  // told already
    m_resumed = true;
    m_resumedAt = now;
    // The address first: the re-registration then leaves from the right one.
    if (!Probe()) m_ports.Resumed();
}

}  // namespace caas

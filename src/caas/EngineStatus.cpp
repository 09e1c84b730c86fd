/*
 * Supplies the clock reading that LinkStatus::Answered stores, and fixed English words for the
 * status and reason codes.
 */
#include "caas/EngineStatus.h"

#include <chrono>

#include "caas/caas.h"

namespace caas {

int64_t SteadyMicros() {
    using namespace std::chrono;
    // The steady clock doesn't jump when the system time is set, so two readings can be
    // subtracted; a single one is no calendar date.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Returns string literals, here and in ReasonText: the pointer stays valid and the caller must not
// free it.
const char* UserStatusText(int status) {
    switch (status) {
    case CAAS_STATUS_OFFLINE: return "offline";
    case CAAS_STATUS_ONLINE: return "online";
    case CAAS_STATUS_NET_LOST: return "lost, registering again";
    case CAAS_STATUS_LOGGING_IN: return "logging in";
    case CAAS_STATUS_LOGGING_OUT: return "logging out";
    default: return "unknown";
    }
}

const char* ReasonText(int reason) {
    switch (reason) {
    case CAAS_REASON_OK: return "none";
    case CAAS_REASON_REFUSED: return "account or password refused by the registrar or switch";
    case CAAS_REASON_UNREACHABLE: return "registrar or switch unreachable";
    case CAAS_REASON_CONNECTION_LOST: return "connection to the registrar or switch lost";
    case CAAS_REASON_PROTOCOL: return "registrar or switch did not answer in time or answered nonsense";
    case CAAS_REASON_NOT_CONFIGURED: return "no usable hwconfig/voice.conf";
    default: return "unknown";
    }
}

}  // namespace caas

#include "caas/VoiceEngine.h"

#include "caas/SwitchEngine.h"
#include "caas/sip/SipEngine.h"

namespace caas {

std::unique_ptr<IVoiceEngine> CreateVoiceEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log) {
    if (config.usable && config.engine == "sip") return std::unique_ptr<IVoiceEngine>(new SipEngine(config, events, log));
    // An unusable configuration also gets the switch engine, whose logins then fail with
    // CAAS_REASON_NOT_CONFIGURED.
    return std::unique_ptr<IVoiceEngine>(new SwitchEngine(config, events, log));
}

}  // namespace caas

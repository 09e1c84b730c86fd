#pragma once
// SipEngine: the voice engine as a SIP softphone, on liblinphone's C API (Linux builds).
//
// Threads: liblinphone is not thread-safe, so one private core thread creates the core,
// iterates it, runs every queued operation and is the only thread that calls
// IEngineEvents (from liblinphone's callbacks, which fire inside the iteration). The
// public operations touch only the request queue and the call table, each under its own
// short lock, and never the core.
//
// Registration: Login adds an account (identity sip:<account>@<sip_domain>, registrar and
// outbound proxy sip_registrar) and registers it: online is 1/0; refused (401/403/407)
// 0/1; no answer within register_timeout, a transport failure, 408 or 503: 0/2; any other
// failure 0/4. A failed login leaves nothing behind: the next Login tries again. Once
// online, a refresh that fails reports 2/3, ends every call, and registers again every
// reconnect_interval until it succeeds (1/0), is refused (0/1) or Logout is called.
// Logout reports 4, ends the calls (BYE), unregisters, and reports 4 -> 0 on the
// registrar's answer or after unregister_timeout.
//
// Media: no sound card. Audio goes out from play_file (silence without one) and comes in
// to nothing, or to record_dir/call-<date>-<time>-<id>.wav. SIP and RTP bind to sip_bind only.
#include <condition_variable>
#include <map>
#include <string>

#include "caas/EngineBase.h"

typedef struct _LinphoneCore LinphoneCore;
typedef struct _LinphoneAccount LinphoneAccount;
typedef struct _LinphoneCall LinphoneCall;
typedef struct _LinphoneCallParams LinphoneCallParams;

namespace caas {

class SipEngine : public EngineBase {
public:
    SipEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log);
    ~SipEngine() override;

    bool Start(std::string& error) override;

    // liblinphone's callbacks (core thread), public for the C trampolines only.
    void OnRegistration(LinphoneAccount* account, int state);
    void OnCallState(LinphoneCall* call, int state);

private:
    enum class Reg { Idle, Registering, Online, Lost, Unregistering };

    void Wake() override { m_queueCv.notify_one(); }
    std::string ServiceNumber() const override { return m_user; }
    void Run();

    // Core thread only, below.
    bool CreateCore(std::string& error);
    void DestroyCore();
    void DoLogin(const std::string& account, const std::string& password) override;
    void DoLogout() override;
    void DoCall(uint32_t id) override;
    void DoAccept(uint32_t id) override;
    void DoTerm(uint32_t id) override;
    void DoDtmf(uint32_t id, char digit) override;
    // Hangs up a dropped call: BYE, or a decline for one not answered.
    void HangUpDropped(uint32_t id) override;
    bool AddAccount();
    void SetRegisterEnabled(bool enabled);
    void RemoveAccount();
    void LoginFailed(int reason, const std::string& why);
    void FinishLogout();
    void CheckTimers();
    LinphoneCall* FindCall(uint32_t id);
    std::string Uri(const std::string& user) const;
    std::string RecordFile(uint32_t id) const;
    LinphoneCallParams* CallParams(LinphoneCall* call, uint32_t id);

    std::condition_variable m_queueCv;  // with m_queueMutex: requests are waiting

    // Core thread only.
    LinphoneCore* m_core = nullptr;
    LinphoneAccount* m_account = nullptr;        // one reference held
    std::map<uint32_t, LinphoneCall*> m_sipCalls;  // one reference each, until released
    std::string m_dataDir;                        // the core's private files, removed at the end
    Reg m_reg = Reg::Idle;
    std::string m_user, m_password;
    Clock::time_point m_busyUntil;  // iterate often until then
};

}  // namespace caas

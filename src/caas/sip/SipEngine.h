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
// to nothing, or to record_dir/call-<id>.wav. SIP and RTP bind to sip_bind only.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "caas/SdkLog.h"
#include "caas/VoiceEngine.h"

typedef struct _LinphoneCore LinphoneCore;
typedef struct _LinphoneAccount LinphoneAccount;
typedef struct _LinphoneCall LinphoneCall;

namespace caas {

class SipEngine : public IVoiceEngine {
public:
    SipEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log);
    ~SipEngine() override;

    bool Start(std::string& error) override;
    void Stop() override;
    void Mute() override { m_muted = true; }
    void Login(const std::string& account, const std::string& password) override;
    void Logout() override;
    uint32_t Call(const std::string& number) override;
    bool Accept(uint32_t callId) override;
    bool Term(uint32_t callId) override;
    bool Dtmf(uint32_t callId, char digit) override;
    bool FarNumber(uint32_t callId, std::string& number) override;

    // liblinphone's callbacks (core thread), public for the C trampolines only.
    void OnRegistration(LinphoneAccount* account, int state);
    void OnCallState(LinphoneCall* call, int state);

private:
    using Clock = std::chrono::steady_clock;

    struct Request {
        enum Kind { Login, Logout, Call, Accept, Term, Dtmf, Stop } kind;
        uint32_t callId = 0;
        std::string a, b;  // account/password
        char digit = 0;
    };
    struct CallRec {
        uint32_t id = 0;
        std::string number;
        bool incoming = false;
        bool accepted = false;
        int state = 0;  // CAAS_CALL_STATE_*
    };
    enum class Reg { Idle, Registering, Online, Lost, Unregistering };

    void Post(Request r);
    void Run();

    // Core thread only, below.
    bool CreateCore(std::string& error);
    void DestroyCore();
    void Handle(Request& r);
    void DoLogin(const std::string& account, const std::string& password);
    void DoLogout();
    void DoCall(uint32_t id);
    void DoAccept(uint32_t id);
    void DoTerm(uint32_t id);
    void DoDtmf(uint32_t id, char digit);
    bool AddAccount();
    void SetRegisterEnabled(bool enabled);
    void RemoveAccount();
    void LoginFailed(int reason, const std::string& why);
    void FinishLogout();
    void CheckTimers();
    LinphoneCall* FindCall(uint32_t id);
    void EndCall(uint32_t id, int cause);
    void DropCalls(int cause);
    void SetCallState(uint32_t id, int state);
    void ReportStatus(int newStatus, int reason);
    void ArmDeadline(int ms) {
        m_deadline = Clock::now() + std::chrono::milliseconds(ms);
        m_deadlineSet = true;
    }
    std::string Uri(const std::string& user) const;

    HwConfig m_config;
    IEngineEvents& m_events;
    SdkLog& m_log;
    std::atomic<bool> m_muted{false};

    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<Request> m_queue;
    std::thread m_thread;
    bool m_started = false;  // Start/Stop: the owner's thread only

    // Call IDs of both directions; the table lock makes an ID in use get skipped.
    CallIdAllocator m_ids;
    std::mutex m_callsMutex;
    std::map<uint32_t, CallRec> m_calls;
    uint32_t NewCallId();  // with m_callsMutex held

    // Core thread only.
    LinphoneCore* m_core = nullptr;
    LinphoneAccount* m_account = nullptr;        // one reference held
    std::map<uint32_t, LinphoneCall*> m_sipCalls;  // one reference each, until released
    std::string m_dataDir;                        // the core's private files, removed at the end
    Reg m_reg = Reg::Idle;
    int m_status = 0;  // the last user status reported
    std::string m_user, m_password;
    bool m_deadlineSet = false;
    Clock::time_point m_deadline;
};

}  // namespace caas

#pragma once
// SwitchEngine: the voice engine that registers with a voice switch over TCP and runs
// calls through it, speaking the line protocol of SwitchProtocol.h.
//
// Threads: the public operations are safe from any thread; they touch only the request
// queue and the call table (each under its own short lock) and never the network. The
// engine thread owns the connection, the registration state and every timer, and is the
// only thread that calls IEngineEvents; no lock is held while it does, so an event
// handler may call back into the engine.
//
// Registration (the account's status and its rules are AccountStatus's; this engine is its
// link): an attempt connects (connect_timeout), answers the switch's CHALLENGE with a
// digest and waits for REGISTERED (register_timeout). Refused: status 0 reason 1;
// unreachable: status 0 reason 2; no answer or nonsense: status 0 reason 4. Once online,
// a lost link reports status 2 reason 3 (or 4 after a garbage stream), ends every call
// and re-registers every reconnect_interval with the same credentials until it succeeds
// (1/0 again), is refused (0/1) or Logout is called. While online, a switch that sends
// nothing for keepalive_interval gets a PING; no line within register_timeout after it
// counts as a lost link.
#include <chrono>
#include <string>

#include "caas/EngineBase.h"
#include "caas/Net.h"
#include "caas/SwitchProtocol.h"

namespace caas {

class SwitchEngine : public EngineBase {
public:
    SwitchEngine(const HwConfig& config, IEngineEvents& events, SdkLog& log);
    ~SwitchEngine() override;

    bool Start(std::string& error) override;

private:
    // The connection's phase (the account's status is m_account's).
    enum class Reg { Idle, Connecting, WaitChallenge, Registering, Online, Unregistering };

    // A deadline on the steady clock, polled by the loop. Engine thread only.
    class Deadline {
    public:
        using Clock = std::chrono::steady_clock;
        void Arm(int ms) {
            m_at = Clock::now() + std::chrono::milliseconds(ms);
            m_set = true;
        }
        void Disarm() { m_set = false; }
        // True once when the armed deadline has passed; it is disarmed then.
        bool Due();
        // Milliseconds to wait for it, at most capMs: -1 when none is armed, 0 when due.
        int WaitMs(int capMs) const;

    private:
        bool m_set = false;
        Clock::time_point m_at;
    };

    void Wake() override { m_net.Wake(); }
    std::string OutgoingRef(uint32_t id) const override { return "o" + std::to_string(id); }
    std::string ServiceNumber() const override { return m_serviceNumber; }
    void Run();

    // Engine thread only, below.
    // The account's link and timer (AccountStatus's ports).
    void Register(bool again) override;
    bool Unregister() override;
    void Leave() override;
    void Forget() override;
    void ArmTimer(int ms) override { m_accountDeadline.Arm(ms); }
    void DisarmTimer() override { m_accountDeadline.Disarm(); }

    void DoCall(uint32_t id) override;
    void DoAccept(uint32_t id) override;
    void DoTerm(uint32_t id) override;
    void DoDtmf(uint32_t id, char digit) override;
    void StartConnect();
    void OnConnectDone();
    void OnReadable();
    void OnLine(const std::string& line);
    void OnOnlineLine(const SwitchLine& m);
    void CheckTimers();
    void Flush();
    // One non-blocking send of what is pending; a failure is left to the close that follows.
    void SendPending();
    void SendLine(const std::string& line, const std::string& logText = std::string());
    void CloseConnection();
    // The connection failed, by phase: an attempt fails, an online link is lost, a logout
    // ends.
    void LoginFailed(int reason, const std::string& why);
    void LinkLost(int reason, const std::string& why);
    void LogoutLinkGone();
    bool FindByRef(const std::string& ref, CallRec& out);
    void ArmKeepAlive();

    Net m_net;

    // Engine thread only.
    Reg m_reg = Reg::Idle;
    Deadline m_deadline;         // the connection's: connect, registration, keep-alive
    Deadline m_accountDeadline;  // the account's timer
    std::string m_serviceNumber;
    Net::Sock m_sock = Net::kInvalid;
    std::string m_in, m_out;
    int m_badLines = 0;  // consecutive unusable lines from the switch
    bool m_pingOutstanding = false;  // keep-alive PING sent, no line since
};

}  // namespace caas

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
// Registration: Login connects (connect_timeout), answers the switch's CHALLENGE with a
// digest and waits for REGISTERED (register_timeout). Refused: status 0 reason 1;
// unreachable: status 0 reason 2; no answer or nonsense: status 0 reason 4. Once online,
// a lost link reports status 2 reason 3 (or 4 after a garbage stream), ends every call
// and re-registers every reconnect_interval with the same credentials until it succeeds
// (1/0 again), is refused (0/1) or Logout is called. While online, a switch that sends
// nothing for keepalive_interval gets a PING; no line within register_timeout after it
// counts as a lost link.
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
    enum class Reg { Idle, Connecting, WaitChallenge, Registering, Online, Unregistering, WaitRetry };

    void Wake() override { m_net.Wake(); }
    std::string OutgoingRef(uint32_t id) const override { return "o" + std::to_string(id); }
    std::string ServiceNumber() const override { return m_serviceNumber; }
    void Run();

    // Engine thread only, below.
    void DoLogin(const std::string& account, const std::string& password) override;
    void DoLogout() override;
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
    void SendLine(const std::string& line, const std::string& logText = std::string());
    void CloseConnection();
    void LoginFailed(int reason, const std::string& why);
    void LinkLost(int reason, const std::string& why);
    void FinishLogout();
    bool FindByRef(const std::string& ref, CallRec& out);
    void ArmKeepAlive();

    Net m_net;

    // Engine thread only.
    Reg m_reg = Reg::Idle;
    std::string m_account, m_password, m_serviceNumber;
    bool m_reRegister = false;  // re-register after a lost link
    Net::Sock m_sock = Net::kInvalid;
    std::string m_in, m_out;
    int m_badLines = 0;  // consecutive unusable lines from the switch
    bool m_pingOutstanding = false;  // keep-alive PING sent, no line since
};

}  // namespace caas

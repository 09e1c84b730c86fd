#pragma once
// CNginxTcpClient: the dial module's connection to the dial server. Connect() starts an
// attempt that tries the configured domains in order (from a given one, wrapping around to
// those before it), and each domain's IPv4 addresses in order, one non-blocking connect at
// a time, each under a deadline of m_attemptTimeout (3 s); the attempt's outcome reaches
// the listener's OnConnect. Once connected it sends
// encoded packets asynchronously (keeping each alive until its send finished), cuts
// received bytes into packets and reports packets and the connection's close to the
// listener.
//
// Thread rules: no lock of its own. Everything runs on one thread, the loop thread: the
// task thread given to m_client->SetWatcher() (the dial module's thread; set it before the
// first Connect). Connect, Close, Send, Poll, the assembler's Reset and m_client's calls
// are made there, and the destructor runs there or after that thread's loop has ended.
// The loop thread's object must outlive this one. Every listener callback is delivered
// on the loop thread and never from inside Connect, Close or Send: OnPacket and OnClose
// from inside Poll(); OnConnect from inside Poll(), from the attempt's deadline timer or
// from the delivery of a resolved name.
// A callback may call Close(), Connect() or Send().
//
// Polling: while IsConnected() or IsConnecting(), the loop thread calls Poll() on every
// pass of its loop (beforeProcessTask). Poll drives the attempt (connect completion,
// deadlines) and, once connected, polls the socket. The loop's wait wakes for everything
// an attempt waits on: the socket turning writable or failing (watched), the deadline (a
// timer on the loop, armed while an attempt runs) and a resolved name (handed to the
// client on the loop through RunOnThread, which moves the attempt on from there). Without
// a watcher (tests, tools) the owner calls Poll() itself, often enough: Poll then takes
// resolved names and sees deadlines alone.
//
// Names: dotted IPv4 text is used as it is. Any other domain is resolved by getaddrinfo
// on a short-lived detached helper thread (durezoviz/HelperLookup.h), never on the loop
// thread; the helper never touches a destroyed client or loop. A name that does not
// resolve, or not within the deadline, is skipped without a log line, as it always was; a
// late answer is dropped (and freed by the helper).
//
// Ownership: owns m_client and m_assembler; the listener is not owned and must outlive
// this object. m_pendingSends holds a reference to each packet under way, so its wire
// bytes stay valid while the socket layer sends straight from them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "durezoviz/RepeatLog.h"
#include "durezoviz/HelperLookup.h"
#include "durezoviz/TcpClient.h"
#include "framework/QvTime.h"
#include "framework/SmartPtr.h"
#include "framework/Task.h"
#include "protocol/DialPacket.h"
#include "protocol/DialPacketAssembler.h"

class CNginxTcpClient : public DuRezoviz::ITPListener {
public:
    explicit CNginxTcpClient(IQvDialPacketListener* listener);
    ~CNginxTcpClient() override;
    CNginxTcpClient(const CNginxTcpClient&) = delete;
    CNginxTcpClient& operator=(const CNginxTcpClient&) = delete;

    // Drops any current connection or attempt (no callback), releases unfinished sends,
    // resets the assembler, then starts an attempt over m_domains on m_port: the domain at
    // index firstDomain (modulo the list's length) first, then those after it, then those
    // before it. 0: started, its outcome comes through the listener's OnConnect. -1:
    // nothing to try (no domain, or a port outside 1..65535: then each dotted address gets
    // its failure line), no OnConnect follows.
    int Connect(size_t firstDomain = 0);
    // Closes the connection or abandons the attempt, releases unfinished sends. No
    // callback, now or later. Safe when there is neither.
    void Close();
    bool IsConnecting() const { return m_phase != Phase::Idle; }
    bool IsConnected() const { return m_client->IsOpen(); }
    // The poll of the loop thread (see above). While connecting: drives the attempt,
    // returns 0. Otherwise: m_client->Heartbeat()'s result (TP_ERR_NOT_OPEN without a
    // connection).
    int Poll();
    // Starts sending an encoded packet; failures are logged, never reported. Returns 0.
    int Send(DialPacketPtr packet);

    // ITPListener, called by m_client from inside its Heartbeat().
    int OnSendComplete(int a, int b, uint32_t sendId, int result) override;
    int OnReceive(int a, int b, const uint8_t* data, int len) override;
    int OnClose(int a, int b) override;
    int OnEvent(int a, int b, int c, int d) override;

    DuRezoviz::TPTCPClient* m_client;
    CDialPacketAssembler* m_assembler;
    IQvDialPacketListener* m_listener;
    uint32_t m_sendSeq;
    std::map<uint32_t, DialPacketPtr> m_pendingSends;
    std::vector<std::string> m_domains;
    std::string m_domain;  // of the connection that stands (set on success)
    size_t m_domainIndex;  // its index in m_domains
    std::string m_ip;
    int m_port;
    // Time each address's connect, and each name's resolution, may take.
    DuRezoviz::CQvTime m_attemptTimeout;

    // The name resolver the helper threads call (getaddrinfo; IPv4 text in its order,
    // empty when the name does not resolve). Replaceable for tests while no attempt runs;
    // each helper keeps the one that was set when it started.
    using LookUpFn = std::vector<std::string> (*)(const std::string& domain, const std::string& port);
    static LookUpFn s_lookUp;

private:
    // Idle: no attempt. Starting: Connect() was called, the first step comes from the
    // loop. Resolving: a helper resolves m_tryDomain. Connecting: m_client connects to m_tryIp.
    enum class Phase { Idle, Starting, Resolving, Connecting };
    class DeadlineTimer;

    // Moves the attempt on as far as it can without waiting; a wait whose deadline has
    // passed (by the monotonic clock) ends.
    void Step();
    // Starts the next address, else the next domain; Finish(-1) when none is left.
    void NextAddress();
    bool StartResolve();
    // Begins a wait of the given phase that ends at now + timeout (and restarts the
    // attempt's timer for it); withdraws from a resolution under way.
    void StartWait(Phase phase, DuRezoviz::CQvTime timeout);
    // The answer for m_tryDomain: its addresses are tried next (then the next domain).
    // timedOut: the look-up gave no answer within m_attemptTimeout.
    void OnResolved(std::vector<std::string>& addrs, bool timedOut = false);
    // Ends the attempt, if any, without a word: Idle, timer disarmed, resolution withdrawn.
    void EndAttempt();
    void Finish(int result);
    void OnDeadline();
    // Failures are logged once per cause and domain (address), their repeats counted until
    // the cause changes or a connect succeeds (durezoviz/RepeatLog.h).
    void LogFailure(const std::string& domain, const std::string& ip, int result);

    Phase m_phase;
    size_t m_firstDomain;   // where the attempt began in m_domains
    size_t m_domainsTried;  // how many domains of the attempt have been started
    size_t m_tryIndex;      // m_tryDomain's index in m_domains
    std::string m_tryDomain;
    std::vector<std::string> m_tryAddrs;  // the addresses of m_tryDomain, in order
    size_t m_nextAddr;
    std::string m_tryIp;
    // Names the current wait; bumped by every wait's start and by the attempt's end, so a
    // poll can tell that a callback has moved the attempt on.
    uint32_t m_wait;
    int64_t m_deadlineUs;  // monotonic
    // The look-up of m_tryDomain while Resolving; abandoned by every other wait's start.
    DuRezoviz::HelperLookup<std::vector<std::string>> m_lookup;
    DuRezoviz::SmartPtr<DuRezoviz::CQvTimer> m_deadlineTimer;  // a DeadlineTimer
    DuRezoviz::CQvTaskTimerThread* m_timerLoop;  // where m_deadlineTimer is armed; null: not armed
    DuRezoviz::CQvRepeatLog m_failureLog;
};

#pragma once
// Fake ports of a DialSession for the libFuzzer targets, and the events that bring a
// session from a login command to a working connection. The fakes record what the
// session asked of them, and stop the run (abort) when the session breaks the timer
// port's rules: Start only for a stopped timer, Stop and Restart only for a running one.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "contracts/VoiceLine.h"
#include "nginxcomm/DialSession.h"

namespace fuzzsupport {

// A voice line that records every call made on it and shows a line the target sets.
class RecordingVoiceLine : public IVoiceLine {
public:
    void Login(const std::string& account, const std::string& password, const std::string& display) override {
        calls.push_back("Login " + account + "|" + password + "|" + display);
    }
    void Logout() override { calls.push_back("Logout"); }
    void Callout(const std::string& caller, const std::string& callee, double price, double money) override {
        calls.push_back("Callout " + caller + "|" + callee + "|" + Num(price) + "|" + Num(money));
    }
    void SendDtmf(const std::string& sessionId, const std::string& number) override {
        calls.push_back("SendDtmf " + sessionId + "|" + number);
    }
    void CallInAccept(const std::string& caller, double price, double money) override {
        calls.push_back("CallInAccept " + caller + "|" + Num(price) + "|" + Num(money));
    }
    void CallOff(const std::string& number) override { calls.push_back("CallOff " + number); }
    LineState GetLineState() override { return line.state; }
    std::string GetPeerNumber() override { return line.peer; }
    std::string GetDisplay() override { return line.display; }
    LineSnapshot GetLineSnapshot() override { return line; }

    static std::string Num(double v) {
        char b[64];
        std::snprintf(b, sizeof b, "%.17g", v);
        return b;
    }

    LineSnapshot line{LineState::LINE_IDLE, "02100000001", "13900000009"};
    std::vector<std::string> calls;
};

// Transport, timers and host in one object.
class FakePorts : public IDialTransport, public IDialTimers, public IDialHost {
public:
    // IDialTransport
    void Connect(size_t) override { ++connects; }
    void Send(const DialPacketPtr& packet) override { sent.push_back(packet); }
    void Close() override { ++closes; }

    // IDialTimers
    void Start(DialTimer timer, int intervalSeconds) override {
        Timer& t = timers[Index(timer)];
        if (t.running || intervalSeconds <= 0) std::abort();
        t.running = true;
        ++t.starts;
    }
    void Stop(DialTimer timer) override {
        Timer& t = timers[Index(timer)];
        if (!t.running) std::abort();
        t.running = false;
        ++t.stops;
    }
    void Restart(DialTimer timer) override {
        Timer& t = timers[Index(timer)];
        if (!t.running) std::abort();
        ++t.restarts;
    }
    DuRezoviz::CQvTime Now() override { return now; }
    DuRezoviz::CQvTime now = DuRezoviz::CQvTime::seconds(1000);

    // IDialHost
    void RequeueLogin(const std::string& callid, const std::string& callsecret) override {
        host.push_back("RequeueLogin " + callid + "|" + callsecret);
    }
    void QueueLogout(const std::string& callid, const std::string& callsecret) override {
        host.push_back("QueueLogout " + callid + "|" + callsecret);
    }
    void ExpectVoiceExit() override {}
    bool WaitVoiceExit(int) override { return true; }
    void Defer(std::function<void()> fn) override { fn(); }
    // Answers from `answers` in order; once they run out, a transport failure.
    int HttpPost(const std::string& url, const std::string& body, std::string& answer, std::string&) override {
        posts.push_back(url + " " + body);
        if (answers.empty()) return kNoAnswer;
        answer = answers.front().second;
        const int rc = answers.front().first;
        answers.pop_front();
        return rc;
    }

    struct Timer {
        bool running = false;
        int starts = 0, stops = 0, restarts = 0;
    };
    Timer& timer(DialTimer t) { return timers[Index(t)]; }

    static constexpr int kNoAnswer = -5;

    int connects = 0, closes = 0;
    std::vector<DialPacketPtr> sent;
    Timer timers[4];
    std::vector<std::string> host;
    std::vector<std::string> posts;  // "url body"
    std::deque<std::pair<int, std::string>> answers;

private:
    static int Index(DialTimer t) { return static_cast<int>(t); }
};

inline DialSettings FuzzSettings() {
    DialSettings s;
    s.loginUrl = "http://127.0.0.1:1/login";
    return s;
}

// A logged-in session onto the dial server: the voice account comes online, the connect
// timer fires, the transport connects at once. Returns the login request sent then, or
// null when none went out.
inline DialPacketPtr ConnectSession(DialSession& session, FakePorts& ports) {
    const size_t before = ports.sent.size();
    session.OnVoiceOnline();
    session.OnTimer(DialTimer::Connect);
    session.OnConnected();
    return ports.sent.size() == before + 1 ? ports.sent.back() : DialPacketPtr();
}

// A packet from the server as the module hands it over: the socket poll's OnPacket, then,
// when the session takes it, OnPacketArrival in queue order. True when it was taken.
inline bool Arrive(DialSession& session, const DialPacketPtr& packet) {
    if (!session.OnPacket(packet)) return false;
    session.OnPacketArrival(packet);
    return true;
}

}  // namespace fuzzsupport

#pragma once
// SimControl: the control port of a simulator of sim/ (login service, dial server, voice
// switch; sim/README.md): one command line out, one line of JSON back, on one connection
// that is opened on first use and again after it broke. Replies are read with RapidJSON.
//
// Safe from any thread: one command at a time. The connect, the sending of a command and
// the reading of its whole reply line are each bounded (the last two by replyTimeoutMs); a
// command that makes the simulator wait ("wait ... timeout=T") needs a limit above T (the
// default covers waits of up to a minute; the simulators cap theirs at 120 s).
#include <rapidjson/document.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "support/Net.h"

namespace dctest {

// The environment variable's value, "" when it is not set.
std::string Env(const char* name);
// A port number from the environment (tests/with_sims.py passes the simulators' ports,
// e.g. DC_SIM_DIAL_CONTROL); 0 when it is not set.
int EnvPort(const char* name);

class SimControl {
public:
    explicit SimControl(int port, int replyTimeoutMs = 60000);
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    int Port() const { return m_port; }
    // Connects when not connected; whether there is a connection now.
    bool Connected();

    // Sends one command; returns the reply line as the simulator wrote it, or "" when
    // there was no connection or no reply.
    std::string Cmd(const std::string& command);
    // Sends one command; returns the reply parsed. No reply, or a reply that is not a JSON
    // object, comes back as {"ok": false, "error": "..."}.
    rapidjson::Document Call(const std::string& command);
    // Call for a command that must succeed: a reply without "ok": true fails the test.
    rapidjson::Document Must(const std::string& command);

    // A reply line parsed, as Call makes it.
    static rapidjson::Document Parse(const std::string& reply);
    // The reply says "ok": true.
    static bool Ok(const rapidjson::Value& reply);
    static bool Ok(const std::string& reply);
    // A string member ("" when absent or not a string).
    static std::string Str(const rapidjson::Value& object, const char* key);
    static std::string Str(const std::string& reply, const char* key);
    // An integer member (fallback when absent or not an integer).
    static int64_t Int(const rapidjson::Value& object, const char* key, int64_t fallback = -1);
    // A value as compact JSON text.
    static std::string ToText(const rapidjson::Value& value);

private:
    bool ConnectLocked();
    void CloseLocked();
    bool SendLocked(const std::string& data);
    bool ReadLineLocked(std::string* line);

    SocketInit m_net;
    const int m_port;
    const int m_replyTimeoutMs;
    std::mutex m_mutex;
    Sock m_sock = kNoSock;
    std::string m_buf;  // bytes read past the last reply line
};

}  // namespace dctest

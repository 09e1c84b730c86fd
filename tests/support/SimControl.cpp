/*
 * Sends text commands to a simulator and turns its one-line JSON replies into values a test can
 * check. Cmd holds the mutex while it connects, sends and reads through the helpers ending in
 * Locked; apart from the destructor, their callers hold that mutex. Call parses what Cmd returns
 * and Must adds a test expectation, so a transport failure and an unreadable reply reach the test
 * in one shape. The static readers touch no shared state and need no lock.
 */
#include "support/SimControl.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>

namespace dctest {

namespace {

// No reply line is longer (the dial server's records carry every packet in hex).
const size_t kMaxReply = 64u << 20;
// A listening simulator accepts at once; this only bounds a port that does not answer.
const int kConnectMs = 5000;

// StringRef keeps the pointer and copies nothing, so error has to outlive the document; the
// callers here pass literals.
rapidjson::Document Failure(const char* error) {
    rapidjson::Document d;
    d.SetObject();
    d.AddMember("ok", false, d.GetAllocator());
    d.AddMember("error", rapidjson::StringRef(error), d.GetAllocator());
    return d;
}

}  // namespace

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// atoi gives 0 for text that does not start with a number, too.
int EnvPort(const char* name) { return std::atoi(Env(name).c_str()); }

SimControl::SimControl(int port, int replyTimeoutMs) : m_port(port), m_replyTimeoutMs(replyTimeoutMs) {}

// Takes no lock: no other thread may still be using the object by now.
SimControl::~SimControl() { CloseLocked(); }

bool SimControl::Connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ConnectLocked();
}

std::string SimControl::Cmd(const std::string& command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string reply;
    // The first step that fails skips the rest. Keeping the connection after a time-out would let
    // the late reply pass for the answer to the next command.
    if (!ConnectLocked() || !SendLocked(command + "\n") || !ReadLineLocked(&reply)) {
        CloseLocked();  // the next command starts on a fresh connection
        return "";
    }
    return reply;
}

rapidjson::Document SimControl::Call(const std::string& command) {
    const std::string reply = Cmd(command);
    if (reply.empty()) return Failure("no reply from the control port");
    return Parse(reply);
}

rapidjson::Document SimControl::Must(const std::string& command) {
    rapidjson::Document d = Call(command);
    // EXPECT rather than ASSERT: the test goes on and the caller still gets the document.
    EXPECT_TRUE(Ok(d)) << command << " -> " << ToText(d);
    return d;
}

rapidjson::Document SimControl::Parse(const std::string& reply) {
    rapidjson::Document d;
    d.Parse(reply.c_str(), reply.size());
    if (d.HasParseError() || !d.IsObject()) return Failure("reply is not a JSON object");
    return d;
}

bool SimControl::Ok(const rapidjson::Value& reply) {
    // The checks run before the access because RapidJSON asserts on a missing member or a wrong
    // type.
    return reply.IsObject() && reply.HasMember("ok") && reply["ok"].IsBool() && reply["ok"].GetBool();
}

bool SimControl::Ok(const std::string& reply) { return Ok(Parse(reply)); }

std::string SimControl::Str(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return "";
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return "";
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

std::string SimControl::Str(const std::string& reply, const char* key) { return Str(Parse(reply), key); }

int64_t SimControl::Int(const rapidjson::Value& object, const char* key, int64_t fallback) {
    if (!object.IsObject()) return fallback;
    auto it = object.FindMember(key);
    // A number written as 1.0 is a double to RapidJSON and gives the fallback.
    return it != object.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : fallback;
}

std::string SimControl::ToText(const rapidjson::Value& value) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    value.Accept(w);
    return std::string(sb.GetString(), sb.GetSize());
}

bool SimControl::ConnectLocked() {
    // An open handle counts as connected; a peer that has gone shows up only in the next send or
    // read.
    if (m_sock != kNoSock) return true;
    // A listening simulator takes the connection through its backlog at once.
    m_sock = ConnectLoopback(m_port, kConnectMs);
    return m_sock != kNoSock;
}

void SimControl::CloseLocked() {
    CloseSock(m_sock);
    m_sock = kNoSock;
    // Half a line from the old connection would otherwise be glued to the front of the next reply.
    m_buf.clear();
}

bool SimControl::SendLocked(const std::string& data) { return SendAll(m_sock, data, m_replyTimeoutMs); }

bool SimControl::ReadLineLocked(std::string* line) {
    // One deadline covers the whole line, so a reply arriving in small pieces cannot stretch the
    // wait.
    const Deadline deadline = DeadlineIn(m_replyTimeoutMs);
    for (;;) {
        const size_t nl = m_buf.find('\n');
        // With "{}\n{" buffered, the line is "{}", the newline is dropped and "{" stays for the
        // next call.
        if (nl != std::string::npos) {
            line->assign(m_buf, 0, nl);
            m_buf.erase(0, nl + 1);
            return true;
        }
        if (m_buf.size() > kMaxReply) return false;
        char chunk[65536];
        const int n = RecvSome(m_sock, chunk, sizeof chunk, deadline);
        if (n <= 0) return false;  // closed, broken, or no reply within the limit
        m_buf.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace dctest

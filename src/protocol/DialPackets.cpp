/*
 * Turns the fields of each client request into a compact JSON body and hands it to the base class
 * for stamping and encoding. Requests with variable content override Build: a BodyWriter on the
 * stack collects the members in call order, Finish returns the text as a string, and FinishBuild
 * stores it, stamps the header and encodes. The two fixed-body requests override Encode instead,
 * which the base Build reaches by virtual call. Field values are read at build time, so changing a
 * member affects only the next Build or Encode.
 */
#include "protocol/DialPackets.h"

#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using BodyBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonAllocator>;
using BodyJsonWriter =
    rapidjson::Writer<BodyBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator>;

// Writes one flat JSON object. The text is kept in the lent arena (the caller clears it
// after the build) or, without one, in a small arena on this stack frame; either way the
// packet gets its own copy of the finished text.
class BodyWriter {
public:
    // The buffer and writer take addresses of members declared above them, so the declaration
    // order below must stay: local bytes, allocator, buffer, writer. The last argument reserves
    // nesting space for one level, which is enough for a flat object.
    explicit BodyWriter(JsonAllocator* lent)
        : m_local(m_localBuffer, sizeof(m_localBuffer)),
          m_buffer(lent ? lent : &m_local),
          m_writer(m_buffer, lent ? lent : &m_local, 1) {
        m_writer.StartObject();
    }

    // Values are written up to their first zero byte; the JSON writer escapes quote,
    // backslash and control bytes and passes every other byte through unchanged.
    void Member(const char* key, const std::string& value) {
        m_writer.Key(key);
        m_writer.String(value.c_str(), static_cast<rapidjson::SizeType>(std::strlen(value.c_str())));
    }
    // Needed for string literals: without this overload, Member("cmd", "login") would pick the
    // bool version, since pointer to bool is a standard conversion and beats the one to
    // std::string, and the body would say true.
    void Member(const char* key, const char* value) {
        m_writer.Key(key);
        m_writer.String(value);
    }
    void Member(const char* key, bool value) {
        m_writer.Key(key);
        m_writer.Bool(value);
    }
    // Call once, after the last Member: it closes the object, and a second EndObject would have no
    // open object to close.
    std::string Finish() {
        m_writer.EndObject();
        return std::string(m_buffer.GetString(), m_buffer.GetSize());
    }

private:
    // Used first by m_local, which also keeps its own bookkeeping in it. A body that outgrows it
    // makes the allocator take further blocks from the heap, released when the allocator is
    // destroyed.
    alignas(16) char m_localBuffer[1024];
    JsonAllocator m_local;
    BodyBuffer m_buffer;
    BodyJsonWriter m_writer;
};

}  // namespace

CQvDialPacketLoginReq::CQvDialPacketLoginReq(const std::string& loginUuid,
                                             const std::string& id6d,
                                             const std::string& companyId,
                                             const std::string& state, bool relink)
    : m_loginUuid(loginUuid), m_id6d(id6d), m_companyId(companyId), m_state(state),
      m_relink(relink) {}

// relink goes through the bool overload and appears as a bare true or false, while the other
// values are quoted text. The login UUID is passed only to FinishBuild, which puts it in the
// header.
int CQvDialPacketLoginReq::Build(JsonAllocator* allocator) {
    BodyWriter w(allocator);
    w.Member("cmd", "login");
    w.Member("id6d", m_id6d);
    w.Member("company_id", m_companyId);
    w.Member("state", m_state);
    w.Member("relink", m_relink);
    return FinishBuild(w.Finish(), m_loginUuid);
}

CQvDialPacketHeartbeat::CQvDialPacketHeartbeat(const std::string& loginUuid)
    : m_loginUuid(loginUuid) {}

// Body and stamps must be set before the base Encode lays out the bytes. The call is qualified
// because a plain Encode() would dispatch back here and recurse without end.
int CQvDialPacketHeartbeat::Encode() {
    SetBody("{\"cmd\":\"tget\"}");
    StampLoginUuid(m_loginUuid);
    StampNewPacketId();
    return CQvDialPacketBase::Encode();
}

CQvDialPacketTloss::CQvDialPacketTloss(const std::string& loginUuid) : m_loginUuid(loginUuid) {}

// Encoding the same object again overwrites its wire bytes with a packet that has another
// PacketID, so the earlier packet can no longer be read from it.
int CQvDialPacketTloss::Encode() {
    SetBody("{\"cmd\":\"tloss\"}");
    StampLoginUuid(m_loginUuid);
    StampNewPacketId();
    return CQvDialPacketBase::Encode();
}

CQvDialPacketQuitReq::CQvDialPacketQuitReq(const std::string& loginUuid, const std::string& id6d,
                                           const std::string& companyId)
    : m_loginUuid(loginUuid), m_id6d(id6d), m_companyId(companyId) {}

// With id6d "12" and company_id "9" the body is {"cmd":"quit","id6d":"12","company_id":"9"}, 43
// bytes, so the packet takes 90 + 43 = 133 bytes on the wire.
int CQvDialPacketQuitReq::Build(JsonAllocator* allocator) {
    BodyWriter w(allocator);
    w.Member("cmd", "quit");
    w.Member("id6d", m_id6d);
    w.Member("company_id", m_companyId);
    return FinishBuild(w.Finish(), m_loginUuid);
}

CQvDialPacketCallconflictReq::CQvDialPacketCallconflictReq(const std::string& loginUuid,
                                                           const std::string& id6d,
                                                           const std::string& caller,
                                                           const std::string& callee,
                                                           const std::string& type)
    : m_loginUuid(loginUuid), m_id6d(id6d), m_caller(caller), m_callee(callee), m_type(type) {}

// An empty field is still written, as in "type":"", so the set of keys does not depend on the
// values.
int CQvDialPacketCallconflictReq::Build(JsonAllocator* allocator) {
    BodyWriter w(allocator);
    w.Member("cmd", "callconflict");
    w.Member("id6d", m_id6d);
    w.Member("caller", m_caller);
    w.Member("callee", m_callee);
    w.Member("type", m_type);
    return FinishBuild(w.Finish(), m_loginUuid);
}

CQvDialPacketCallinReq::CQvDialPacketCallinReq(const std::string& loginUuid,
                                               const std::string& id6d,
                                               const std::string& caller,
                                               const std::string& callee)
    : m_loginUuid(loginUuid), m_id6d(id6d), m_caller(caller), m_callee(callee) {}

// Numbers of the call are sent as JSON strings: a caller of 123 becomes "caller":"123".
int CQvDialPacketCallinReq::Build(JsonAllocator* allocator) {
    BodyWriter w(allocator);
    w.Member("cmd", "callin");
    w.Member("id6d", m_id6d);
    w.Member("caller", m_caller);
    w.Member("callee", m_callee);
    return FinishBuild(w.Finish(), m_loginUuid);
}

// Members are initialised in declaration order, company before id6d, whatever order the list has.
// The parameters are all strings, so swapping the two at a call site compiles without complaint.
CQvDialPacketAlertingReq::CQvDialPacketAlertingReq(const std::string& loginUuid,
                                                   const std::string& id6d,
                                                   const std::string& companyId,
                                                   const std::string& caller,
                                                   const std::string& callee)
    : m_loginUuid(loginUuid), m_companyId(companyId), m_id6d(id6d), m_caller(caller),
      m_callee(callee) {}

int CQvDialPacketAlertingReq::Build(JsonAllocator* allocator) {
    BodyWriter w(allocator);
    w.Member("cmd", "session_alerting");
    w.Member("company_id", m_companyId);
    w.Member("id6d", m_id6d);
    w.Member("caller", m_caller);
    w.Member("callee", m_callee);
    return FinishBuild(w.Finish(), m_loginUuid);
}

CQvDialPacketSessionStartReq::CQvDialPacketSessionStartReq(
    const std::string& loginUuid, const std::string& id6d, const std::string& companyId,
    const std::string& sessionId, const std::string& caller, const std::string& callee,
    const std::string& type, const std::string& beginTime)
    : m_loginUuid(loginUuid), m_id6d(id6d), m_companyId(companyId), m_sessionId(sessionId),
      m_caller(caller), m_callee(callee), m_type(type), m_beginTime(beginTime) {}

// begin_time is written as the text it was given; its format is neither checked nor converted
// here.
int CQvDialPacketSessionStartReq::Build(JsonAllocator* allocator) {
    BodyWriter w(allocator);
    w.Member("cmd", "session_start");
    w.Member("id6d", m_id6d);
    w.Member("company_id", m_companyId);
    w.Member("session_id", m_sessionId);
    w.Member("caller", m_caller);
    w.Member("callee", m_callee);
    w.Member("type", m_type);
    w.Member("begin_time", m_beginTime);
    return FinishBuild(w.Finish(), m_loginUuid);
}

CQvDialPacketSessionEndReq::CQvDialPacketSessionEndReq(
    const std::string& loginUuid, const std::string& id6d, const std::string& companyId,
    const std::string& sessionId, const std::string& caller, const std::string& callee,
    const std::string& type, const std::string& endTime)
    : m_loginUuid(loginUuid), m_id6d(id6d), m_companyId(companyId), m_sessionId(sessionId),
      m_caller(caller), m_callee(callee), m_type(type), m_endTime(endTime) {}

// Differs from the session_start body only in cmd and in the last key, end_time instead of
// begin_time; a change to the shared keys has to be made in both.
int CQvDialPacketSessionEndReq::Build(JsonAllocator* allocator) {
    BodyWriter w(allocator);
    w.Member("cmd", "session_end");
    w.Member("id6d", m_id6d);
    w.Member("company_id", m_companyId);
    w.Member("session_id", m_sessionId);
    w.Member("caller", m_caller);
    w.Member("callee", m_callee);
    w.Member("type", m_type);
    w.Member("end_time", m_endTime);
    return FinishBuild(w.Finish(), m_loginUuid);
}

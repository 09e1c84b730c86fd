#pragma once
// The requests the client sends to the dial server. Each constructor copies its text
// arguments; the first is always the login UUID, which goes into the header, never into
// the body. JSON requests write their body in Build (keys in a fixed order, a new PacketID
// at every Build); heartbeat and tloss have fixed bodies and take a new PacketID at every
// Encode. Thread rules as for CQvDialPacketBase.
#include <string>

#include "protocol/DialPacket.h"

// {"cmd":"login","id6d":..,"company_id":..,"state":..,"relink":true|false}
class CQvDialPacketLoginReq : public CQvDialPacketRequest {
public:
    CQvDialPacketLoginReq(const std::string& loginUuid, const std::string& id6d,
                          const std::string& companyId, const std::string& state, bool relink);
    int Build(JsonAllocator* allocator) override;

    std::string m_loginUuid;
    std::string m_id6d;
    std::string m_companyId;
    std::string m_state;
    bool m_relink;
};

// {"cmd":"tget"}, 104 bytes on the wire.
class CQvDialPacketHeartbeat : public CQvDialPacketRequest {
public:
    explicit CQvDialPacketHeartbeat(const std::string& loginUuid);
    int Encode() override;

    std::string m_loginUuid;
};

// {"cmd":"tloss"}, 105 bytes on the wire.
class CQvDialPacketTloss : public CQvDialPacketRequest {
public:
    explicit CQvDialPacketTloss(const std::string& loginUuid);
    int Encode() override;

    std::string m_loginUuid;
};

// {"cmd":"quit","id6d":..,"company_id":..}
class CQvDialPacketQuitReq : public CQvDialPacketRequest {
public:
    CQvDialPacketQuitReq(const std::string& loginUuid, const std::string& id6d,
                         const std::string& companyId);
    int Build(JsonAllocator* allocator) override;

    std::string m_loginUuid;
    std::string m_id6d;
    std::string m_companyId;
};

// {"cmd":"callconflict","id6d":..,"caller":..,"callee":..,"type":..}
class CQvDialPacketCallconflictReq : public CQvDialPacketRequest {
public:
    CQvDialPacketCallconflictReq(const std::string& loginUuid, const std::string& id6d,
                                 const std::string& caller, const std::string& callee,
                                 const std::string& type);
    int Build(JsonAllocator* allocator) override;

    std::string m_loginUuid;
    std::string m_id6d;
    std::string m_caller;
    std::string m_callee;
    std::string m_type;
};

// {"cmd":"callin","id6d":..,"caller":..,"callee":..}
class CQvDialPacketCallinReq : public CQvDialPacketRequest {
public:
    CQvDialPacketCallinReq(const std::string& loginUuid, const std::string& id6d,
                           const std::string& caller, const std::string& callee);
    int Build(JsonAllocator* allocator) override;

    std::string m_loginUuid;
    std::string m_id6d;
    std::string m_caller;
    std::string m_callee;
};

// {"cmd":"session_alerting","company_id":..,"id6d":..,"caller":..,"callee":..}
// (the only body with company_id before id6d; the constructor still takes id6d first)
class CQvDialPacketAlertingReq : public CQvDialPacketRequest {
public:
    CQvDialPacketAlertingReq(const std::string& loginUuid, const std::string& id6d,
                             const std::string& companyId, const std::string& caller,
                             const std::string& callee);
    int Build(JsonAllocator* allocator) override;

    std::string m_loginUuid;
    std::string m_companyId;
    std::string m_id6d;
    std::string m_caller;
    std::string m_callee;
};

// {"cmd":"session_start","id6d","company_id","session_id","caller","callee","type","begin_time"}
class CQvDialPacketSessionStartReq : public CQvDialPacketRequest {
public:
    CQvDialPacketSessionStartReq(const std::string& loginUuid, const std::string& id6d,
                                 const std::string& companyId, const std::string& sessionId,
                                 const std::string& caller, const std::string& callee,
                                 const std::string& type, const std::string& beginTime);
    int Build(JsonAllocator* allocator) override;

    std::string m_loginUuid;
    std::string m_id6d;
    std::string m_companyId;
    std::string m_sessionId;
    std::string m_caller;
    std::string m_callee;
    std::string m_type;
    std::string m_beginTime;
};

// {"cmd":"session_end","id6d","company_id","session_id","caller","callee","type","end_time"}
// session_id is empty text for a call that never connected.
class CQvDialPacketSessionEndReq : public CQvDialPacketRequest {
public:
    CQvDialPacketSessionEndReq(const std::string& loginUuid, const std::string& id6d,
                               const std::string& companyId, const std::string& sessionId,
                               const std::string& caller, const std::string& callee,
                               const std::string& type, const std::string& endTime);
    int Build(JsonAllocator* allocator) override;

    std::string m_loginUuid;
    std::string m_id6d;
    std::string m_companyId;
    std::string m_sessionId;
    std::string m_caller;
    std::string m_callee;
    std::string m_type;
    std::string m_endTime;
};

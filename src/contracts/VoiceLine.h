#pragma once
// IVoiceLine: what the dial module asks of the voice module. Every operation but the
// three getters posts one task to the voice module's thread and returns at once; the
// getters read under the voice module's line lock. Safe from any thread.
#include <cstdint>
#include <string>

enum class LineState : int32_t {
    LINE_INVALID = 0,  // voice account not online
    LINE_IDLE = 1,     // online, no call
    LINE_IN = 2,       // an incoming call holds the line
    LINE_OUT = 3,      // an outgoing call holds the line
};

// The line as one moment saw it: its state, the agent's own number and the far party of
// the call that holds it (empty when none).
struct LineSnapshot {
    LineState state = LineState::LINE_INVALID;
    std::string display;
    std::string peer;
};

class IVoiceLine {
public:
    virtual ~IVoiceLine() = default;
    virtual void Login(const std::string& account, const std::string& password, const std::string& display) = 0;
    virtual void Logout() = 0;
    virtual void Callout(const std::string& caller, const std::string& callee, double price, double money) = 0;
    virtual void SendDtmf(const std::string& sessionId, const std::string& number) = 0;
    virtual void CallInAccept(const std::string& caller, double price, double money) = 0;
    virtual void CallOff(const std::string& number) = 0;
    virtual LineState GetLineState() = 0;
    virtual std::string GetPeerNumber() = 0;
    virtual std::string GetDisplay() = 0;
    // State, display and far party read together under the line lock.
    virtual LineSnapshot GetLineSnapshot() = 0;
};

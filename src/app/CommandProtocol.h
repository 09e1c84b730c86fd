#pragma once
// The command protocol of the command window: what the desktop application's
// WM_COPYDATA (code, payload bytes) does, and the result it gets back. The Windows
// window procedure and the Linux command socket both call HandleCommand on the main
// thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/WindowIds.h"  // kCommandLogin, kCommandLogout

namespace app {

// The payload buffer holds 199 bytes of text and a terminating zero.
constexpr size_t kPayloadBufferSize = 200;

// What the command window needs of the dial module.
class ICommandTarget {
public:
    virtual ~ICommandTarget() = default;
    virtual int32_t GetState() = 0;
    virtual void PostLogin(const std::string& callId, const std::string& callSecret) = 0;
    virtual void PostLogout(const std::string& callId, const std::string& callSecret) = 0;
};

struct ParsedCommand {
    std::string callId;
    std::string callSecret;
};

// Splits "callid#callsecret": text up to the first zero byte, runs of '#' are one
// separator, leading separators skipped, tokens past the second ignored, a missing
// token is empty.
ParsedCommand ParsePayload(const char* text);

// Runs one command against target. Returns 1 when the command was handed to the dial
// module, else 0. A payload of kPayloadBufferSize bytes or more is refused (result 0,
// an Error line); nothing is ever copied past the buffer.
int HandleCommand(ICommandTarget& target, uint32_t code, const void* data, size_t size);

// The same against the process's dial module (Singleton<CNginxCommModule>).
int HandleCommand(uint32_t code, const void* data, size_t size);

}  // namespace app

/*
 * Turns a raw command payload into an id and a secret and posts them to the dial module when its
 * state allows. HandleCommand checks the code and state first and the size next, then copies the
 * bytes into a zeroed buffer so that ParsePayload gets terminated text. The overload without a
 * target runs the same steps on the process's module through a small adapter.
 */
#include "app/CommandProtocol.h"

#include <cstring>

#include "durezoviz/Logger.h"
#include "nginxcomm/NginxCommModule.h"

using DuRezoviz::CQvLogger;

namespace app {

ParsedCommand ParsePayload(const char* text) {
    ParsedCommand out;
    std::string* fields[2] = {&out.callId, &out.callSecret};
    size_t field = 0;
    const char* p = text;
    // "##42##abc#x" gives callId "42" and callSecret "abc"; the loop ends before "x".
    while (*p && field < 2) {
        while (*p == '#') ++p;
        // Reached when the text ends in separators: "42##" leaves callSecret empty.
        if (!*p) break;
        const char* start = p;
        while (*p && *p != '#') ++p;
        fields[field++]->assign(start, static_cast<size_t>(p - start));
    }
    return out;
}

int HandleCommand(ICommandTarget& target, uint32_t code, const void* data, size_t size) {
    if (code == kCommandLogin) {
        // Login passes in states 0 and 2, logout in state 1 alone; otherwise the result is 0 and
        // the payload is not looked at.
        int32_t state = target.GetState();
        if (state != 0 && state != 2) {
            CQvLogger::Info("多个客户端登录");
            return 0;
        }
    } else if (code == kCommandLogout) {
        if (target.GetState() != 1) return 0;
    } else {
        CQvLogger::Error("无法识别的命令");
        return 0;
    }

    // At most 199 bytes pass, so the buffer's last byte stays zero and ends the text for
    // ParsePayload.
    if (size >= kPayloadBufferSize || (size > 0 && data == nullptr)) {
        CQvLogger::Error("命令数据过长, 已拒绝, 长度 = " + std::to_string(size));
        return 0;
    }
    char buffer[kPayloadBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    if (size > 0) std::memcpy(buffer, data, size);
    ParsedCommand cmd = ParsePayload(buffer);

    if (code == kCommandLogin)
        target.PostLogin(cmd.callId, cmd.callSecret);
    else
        target.PostLogout(cmd.callId, cmd.callSecret);
    return 1;
}

namespace {
class DialModuleTarget : public ICommandTarget {
public:
    int32_t GetState() override { return module()->GetState(); }
    void PostLogin(const std::string& id, const std::string& secret) override { module()->PostLogin(id, secret); }
    void PostLogout(const std::string& id, const std::string& secret) override { module()->PostLogout(id, secret); }

private:
    // Obtained on every use: creates the module if it does not exist yet.
    static CNginxCommModule* module() { return DuRezoviz::Singleton<CNginxCommModule>::Instance(); }
};
}  // namespace

int HandleCommand(uint32_t code, const void* data, size_t size) {
    DialModuleTarget target;
    return HandleCommand(target, code, data, size);
}

}  // namespace app

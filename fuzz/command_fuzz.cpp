// The desktop application's command (code, payload bytes) through app::HandleCommand with
// a stand-in dial module whose state the input picks. Checked against the command
// protocol: which commands are handed over in which state, the result, the refusal of
// payloads that do not fit the 200-byte buffer, and the split into call identifier and
// call secret (compared with a plain reference tokenizer over the payload up to its first
// zero byte). The secret never reaches the log.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/CommandProtocol.h"
#include "fuzz_support.h"

namespace {

class Target : public app::ICommandTarget {
public:
    int32_t GetState() override { return state; }
    void PostLogin(const std::string& id, const std::string& secret) override {
        posts.push_back("login " + std::to_string(id.size()) + ":" + id + std::to_string(secret.size()) + ":" + secret);
    }
    void PostLogout(const std::string& id, const std::string& secret) override {
        posts.push_back("logout " + std::to_string(id.size()) + ":" + id + std::to_string(secret.size()) + ":" + secret);
    }
    int32_t state = 0;
    std::vector<std::string> posts;
};

// Reference split: text to the first zero; tokens between runs of '#'.
void Split(const std::string& payload, std::string& id, std::string& secret) {
    std::string text = payload.substr(0, payload.find('\0'));
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : text) {
        if (c == '#') {
            if (!cur.empty()) tokens.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) tokens.push_back(cur);
    id = tokens.size() > 0 ? tokens[0] : "";
    secret = tokens.size() > 1 ? tokens[1] : "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::QuietLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    Target target;
    target.state = fdp.ConsumeIntegralInRange<int32_t>(-1, 3);
    const uint32_t code = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<uint32_t>(0, 4) : fdp.ConsumeIntegral<uint32_t>();
    const std::string payload = fdp.ConsumeRemainingBytesAsString();
    // The payload in a buffer of exactly its size, so ASan sees any read past it.
    std::vector<char> exact(payload.begin(), payload.end());

    fuzzsupport::Lines().clear();
    const int r = app::HandleCommand(target, code, exact.empty() ? nullptr : exact.data(), exact.size());

    bool accepted = false;
    if (code == app::kCommandLogin) accepted = target.state == 0 || target.state == 2;
    if (code == app::kCommandLogout) accepted = target.state == 1;
    if (payload.size() >= app::kPayloadBufferSize) accepted = false;
    if (r != (accepted ? 1 : 0)) std::abort();
    if (!accepted) {
        if (!target.posts.empty()) std::abort();
    } else {
        std::string id, secret;
        Split(payload, id, secret);
        const std::string want = std::string(code == app::kCommandLogin ? "login " : "logout ") +
                                 std::to_string(id.size()) + ":" + id + std::to_string(secret.size()) + ":" + secret;
        if (target.posts.size() != 1 || target.posts[0] != want) std::abort();
        if (secret.size() >= 3)
            for (const std::string& l : fuzzsupport::Lines())
                if (l.find(secret) != std::string::npos) std::abort();
    }
    return 0;
}

#pragma once
// CHttpParamMaker: builds an HTTP form body ("a=1&b=2") from name/value pairs, in the
// order they were added. Values are written exactly as given, without percent-encoding.
//
// Limits: one formatted pair ("name=value&") holds at most kMaxPairChars characters and
// the whole body at most kMaxBodyChars. A pair that would not fit is left out whole
// (never cut, which could turn it into a different but valid-looking value); the rest
// of the body is still built. Complete() tells whether every pair made it. Not thread
// safe; one owner.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace DuRezoviz {

class CHttpParamMaker {
public:
    static constexpr size_t kPairBuffer = 1024;
    static constexpr size_t kBodyBuffer = 4096;
    static constexpr size_t kMaxPairChars = kPairBuffer - 1;
    static constexpr size_t kMaxBodyChars = kBodyBuffer - 1;

    virtual ~CHttpParamMaker() = default;

    void AddParam(const std::string& name, const std::string& value);
    // The body text; the list is not changed, so calling it again gives the same text.
    std::string GetParamString() const;
    // False when GetParamString() had to leave a pair out.
    bool Complete() const;

private:
    std::vector<std::pair<std::string, std::string>> m_params;
};

}  // namespace DuRezoviz

/*
 * Formats each stored pair as "name=value&" and packs those that fit into one fixed buffer, from
 * which the body text is copied. GetParamString() and Complete() both run this packing afresh, so
 * they agree on whether a pair was left out.
 */
#include "nginxcomm/HttpParamMaker.h"

#include <cstdio>
#include <cstring>

namespace DuRezoviz {

namespace {

// Formats the pairs into a fixed body buffer; returns the text and whether all fit.
std::string Assemble(const std::vector<std::pair<std::string, std::string>>& params, bool* complete) {
    char body[CHttpParamMaker::kBodyBuffer];
    size_t used = 0;
    body[0] = '\0';
    bool all = true;
    for (const auto& p : params) {
        char pair[CHttpParamMaker::kPairBuffer];
        int n = std::snprintf(pair, sizeof pair, "%s=%s&", p.first.c_str(), p.second.c_str());
        // snprintf returns the length the full text needs, so a cut pair shows up here before it
        // is copied. With 4000 characters used, a pair of 96 is skipped, while a later one of 95
        // still fills the body to 4095.
        if (n < 0 || static_cast<size_t>(n) > CHttpParamMaker::kMaxPairChars ||
            used + static_cast<size_t>(n) > CHttpParamMaker::kMaxBodyChars) {
            all = false;  // would not fit: left out whole
            continue;
        }
        std::memcpy(body + used, pair, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        body[used] = '\0';
    }
    if (used > 0 && body[used - 1] == '&') --used;
    if (complete) *complete = all;
    return std::string(body, used);
}

}  // namespace

void CHttpParamMaker::AddParam(const std::string& name, const std::string& value) {
    m_params.emplace_back(name, value);
}

std::string CHttpParamMaker::GetParamString() const { return Assemble(m_params, nullptr); }

bool CHttpParamMaker::Complete() const {
    bool all = true;
    Assemble(m_params, &all);
    return all;
}

}  // namespace DuRezoviz

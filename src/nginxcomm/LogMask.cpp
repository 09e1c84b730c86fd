/*
 * Copies the text once from left to right, replacing what follows a "pwd" key and keeping the key,
 * its separator and its quotes. A second pass over that result then replaces the given secret
 * wherever it still appears, whatever key it stands under.
 */
#include "nginxcomm/LogMask.h"

#include <cctype>
#include <cstring>

namespace DuRezoviz {

namespace {

const char kMask[] = "***";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Matches in any letter case and also inside a longer word. The length test comes first, so the
// two later reads stay within the text.
bool IsPwdAt(const std::string& s, size_t i) {
    return i + 3 <= s.size() && std::tolower(static_cast<unsigned char>(s[i])) == 'p' &&
           std::tolower(static_cast<unsigned char>(s[i + 1])) == 'w' &&
           std::tolower(static_cast<unsigned char>(s[i + 2])) == 'd';
}

// Masks the values after "pwd" keys; returns the new text.
std::string MaskPwdValues(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        if (!IsPwdAt(in, i)) {
            out.push_back(in[i++]);
            continue;
        }
        // A key: pwd, optional closing quote, blanks, ':' or '=', blanks, then the value.
        size_t j = i + 3;
        if (j < in.size() && (in[j] == '"' || in[j] == '\'')) ++j;
        while (j < in.size() && IsSpace(in[j])) ++j;
        // Without a separator this is ordinary text: the three letters are copied and the scan
        // goes on right behind them.
        if (j >= in.size() || (in[j] != ':' && in[j] != '=')) {
            out.append(in, i, 3);
            i += 3;
            continue;
        }
        ++j;
        while (j < in.size() && IsSpace(in[j])) ++j;
        out.append(in, i, j - i);  // key, separator and blanks stay
        size_t end = j;
        if (j < in.size() && (in[j] == '"' || in[j] == '\'')) {
            char quote = in[j];
            end = j + 1;
            while (end < in.size() && in[end] != quote) end += (in[end] == '\\') ? 2 : 1;
            // A backslash skips two characters, so one at the very end of the text carries end one
            // past the size.
            if (end > in.size()) end = in.size();
            out.push_back(quote);
            out += kMask;
            if (end < in.size()) {
                out.push_back(quote);
                ++end;
            }
        } else {
            while (end < in.size() && !IsSpace(in[end]) && std::strchr(",}]&", in[end]) == nullptr) ++end;
            // A bare value ends at a blank or one of , } ] &, so "pwd=ab&x=1" becomes
            // "pwd=***&x=1".
            out += kMask;
        }
        i = end;
    }
    return out;
}

}  // namespace

std::string MaskSecrets(const std::string& text, const std::string& secret) {
    std::string out = MaskPwdValues(text);
    if (!secret.empty()) {
        size_t pos = 0;
        while ((pos = out.find(secret, pos)) != std::string::npos) {
            out.replace(pos, secret.size(), kMask);
            // Going on behind the inserted mask keeps the loop finite even when the secret itself
            // is made of asterisks.
            pos += sizeof(kMask) - 1;
        }
    }
    return out;
}

}  // namespace DuRezoviz

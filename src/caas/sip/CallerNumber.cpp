/*
 * Reduces the raw caller text to a plain dialable number in one pass that unescapes, drops
 * separators and checks each character. Any failure gives the anonymous name with replaced set, so
 * the result is never empty.
 */
#include "caas/sip/CallerNumber.h"

namespace caas::media {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsAnonymous(const std::string& s) {
    static const char kWord[] = "anonymous";
    // sizeof counts the terminating zero, hence the minus one; equal lengths also keep the index
    // inside kWord.
    if (s.size() != sizeof kWord - 1) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != kWord[i]) return false;
    }
    return true;
}

}  // namespace

CallerCheck CheckCaller(const std::string& raw) {
    CallerCheck out;
    // replaced stays false here: withholding the number is not an error.
    if (IsAnonymous(raw)) {  // a caller who withholds the number says so
        out.number = kAnonymousCaller;
        return out;
    }
    std::string number;
    bool ok = !raw.empty();
    // Longer than any escaped, separated number of kMaxCallerDigits: no need to read on.
    if (raw.size() > 8 * kMaxCallerDigits) ok = false;
    for (size_t i = 0; ok && i < raw.size(); ++i) {
        char ch = raw[i];
        if (ch == '%') {
            // Both digits must lie inside the text, so a trailing "%2" is refused.
            const int hi = i + 2 < raw.size() ? HexValue(raw[i + 1]) : -1;
            const int lo = hi >= 0 ? HexValue(raw[i + 2]) : -1;
            if (lo < 0) {
                ok = false;
                break;
            }
            // "%23" gives 2 * 16 + 3 = 35, which is "#". The result passes the checks below like a
            // plain character and is not unescaped again.
            ch = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (ch == '-' || ch == '.' || ch == '(' || ch == ')') continue;
        const bool key = (ch >= '0' && ch <= '9') || ch == '*' || ch == '#';
        // Dropped separators leave number empty, so "(+1" still has a leading plus.
        const bool plus = ch == '+' && number.empty();
        if (!key && !plus) ok = false;
        else number += ch;
    }
    // The plus is not a digit: "+" alone counts 0 and is refused.
    const size_t digits = number.size() - (!number.empty() && number[0] == '+' ? 1 : 0);
    if (!ok || digits == 0 || digits > kMaxCallerDigits) {
        out.number = kAnonymousCaller;
        out.replaced = true;
        return out;
    }
    out.number = number;
    return out;
}

}  // namespace caas::media

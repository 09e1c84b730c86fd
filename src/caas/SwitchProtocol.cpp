/*
 * Splits switch lines into fields and converts the values they carry, keeping no state between
 * calls; ParseSwitchLine checks only a line's form, so an argument it yields may still fail
 * IsToken, for example by its length or a tab.
 */
#include "caas/SwitchProtocol.h"

#include "caas/Sha256.h"
#include "caas/caas.h"

namespace caas {

bool IsToken(const std::string& s) {
    if (s.empty() || s.size() > kMaxToken) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool ParseSwitchLine(const std::string& line, SwitchLine& out) {
    out.verb.clear();
    out.args.clear();
    if (line.empty() || line.size() > kMaxLine) return false;
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    size_t pos = 0;
    std::vector<std::string> fields;
    while (pos < line.size()) {
        size_t next = line.find(' ', pos);
        if (next == std::string::npos) next = line.size();
        // Empty pieces are skipped, so leading, trailing and repeated spaces add no empty
        // argument.
        if (next > pos) fields.push_back(line.substr(pos, next - pos));
        pos = next + 1;
        // Checked after the push, so the ninth field fails the line while out is still empty.
        if (fields.size() > 8) return false;
    }
    if (fields.empty()) return false;
    out.verb = fields[0];
    out.args.assign(fields.begin() + 1, fields.end());
    return true;
}

int CauseFromWord(const std::string& word) {
    if (word.empty() || word == "normal") return CAAS_CAUSE_NORMAL;
    if (word == "busy") return CAAS_CAUSE_BUSY;
    if (word == "rejected") return CAAS_CAUSE_REJECTED;
    if (word == "noanswer") return CAAS_CAUSE_NO_ANSWER;
    if (word == "offline") return CAAS_CAUSE_OFFLINE;
    // Matching is case-sensitive: "BUSY" ends here, as "other" does.
    return CAAS_CAUSE_OTHER;
}

std::string RegisterDigest(const std::string& nonce, const std::string& account, const std::string& password) {
    return Sha256::hex(nonce + ":" + account + ":" + password);
}

char DtmfChar(unsigned char digit) {
    // The inner cast wraps the sum to 8 bits: 250 + 48 = 298 becomes 42, '*'.
    char c = static_cast<char>(static_cast<unsigned char>(digit + CAAS_DTMF_CODE_BASE));
    if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) return c;
    return 0;
}

}  // namespace caas

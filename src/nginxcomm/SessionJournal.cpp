/*
 * Keeps the open sessions in memory (m_open) and mirrors each change to a checksummed text file
 * from which a later run can restore them. Opened and Closed change m_open first and write
 * afterwards, because Append may fall back to Rewrite, which writes whatever m_open holds. Recover
 * runs the file through Read, which replays the records under the same limit on open sessions, and
 * then rewrites it. A failed write sets m_torn, which sends later appends to Rewrite until one
 * succeeds.
 */
#include "nginxcomm/SessionJournal.h"

#include <algorithm>
#include <cstdio>

#include "durezoviz/DurableFile.h"
#include "durezoviz/LogText.h"
#include "durezoviz/Logger.h"
#include "framework/FilePath.h"

using DuRezoviz::CQvLogger;

namespace {

// Longer lines are no record of ours (7 fields of at most 3 * kMaxField bytes each).
const size_t kMaxLine = 8 * 3 * SessionJournal::kMaxField;

// Bitwise CRC-32, low bit first. 0u - (crc & 1u) is all ones when the low bit is set and zero
// otherwise, so the polynomial is mixed in without a branch. The text "123456789" gives cbf43926.
uint32_t Crc32(const char* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<unsigned char>(p[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The cut counts raw bytes, before escaping, so the result can be three times as long. "a b%"
// becomes "a%20b%25"; an empty field stays empty and is held in place by the spaces around it.
std::string Escape(const std::string& field) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    const size_t n = std::min(field.size(), SessionJournal::kMaxField);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        if (c > ' ' && c < 0x7F && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the text: "%20" passes with 0 + 2 < 3, while "%2" is
        // refused.
        if (i + 2 >= in.size()) return false;
        const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The line end comes last, so a record cut short anywhere lacks it and Read does not take it.
std::string Sealed(const std::string& text) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", Crc32(text.data(), text.size()));
    return text + " " + crc + "\n";
}

// Keeps empty fields, also a trailing one, which is why the loop runs while at <= size: "a " gives
// "a" and "". Without that, an open record with an empty type would have six parts instead of
// seven. The result has at least one element.
std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t sp = s.find(' ', at);
        if (sp == std::string::npos) sp = s.size();
        out.push_back(s.substr(at, sp - at));
        at = sp + 1;
    }
    return out;
}

}  // namespace

std::string SessionJournal::OpenRecord(const OpenSession& s) {
    return Sealed("open " + Escape(s.sessionId) + " " + Escape(s.id6d) + " " + Escape(s.companyId) + " " +
                  Escape(s.caller) + " " + Escape(s.callee) + " " + Escape(s.type));
}

std::string SessionJournal::CloseRecord(const std::string& sessionId) { return Sealed("close " + Escape(sessionId)); }

namespace {
// Keeps the order of the remaining sessions, on which dropping the oldest from the front relies.
void Forget(std::vector<OpenSession>& open, const std::string& sessionId) {
    open.erase(std::remove_if(open.begin(), open.end(), [&](const OpenSession& s) { return s.sessionId == sessionId; }),
               open.end());
}
}  // namespace

std::vector<OpenSession> SessionJournal::Read(const std::string& text) {
    std::vector<OpenSession> open;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // no line end: torn, or nothing left
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t cut = line.rfind(' ');
        // The last space and eight digits make 9: "close 1" plus its checksum is 16 long with the
        // cut at 7.
        if (line.size() > kMaxLine || cut == std::string::npos || line.size() - cut != 9) continue;
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", Crc32(line.data(), cut));
        if (line.compare(cut + 1, 8, crc) != 0) continue;
        std::vector<std::string> f = Split(line.substr(0, cut));
        // v[0] stays empty, since the keyword is not escaped and is compared through f[0].
        std::vector<std::string> v(f.size());
        bool ok = true;
        for (size_t i = 1; i < f.size() && ok; ++i) ok = Unescape(f[i], v[i]);
        if (!ok) continue;
        if (f[0] == "open" && f.size() == 7 && !v[1].empty()) {
            // A repeated open replaces the earlier one and counts as the newest.
            Forget(open, v[1]);
            open.push_back(OpenSession{v[1], v[2], v[3], v[4], v[5], v[6]});
            if (open.size() > kMaxOpen) open.erase(open.begin());
        } else if (f[0] == "close" && f.size() == 2) {
            Forget(open, v[1]);
        }
    }
    return open;
}

std::vector<OpenSession> SessionJournal::Recover() {
    std::string text;
    // No file, or an empty one: nothing was left open.
    if (!DuRezoviz::ReadWholeFile(m_path, text, kMaxReadBytes) || text.empty()) return m_open;
    // A record split by this cut has lost its line end, so Read stops before it.
    if (text.size() > kMaxReadBytes) text.resize(kMaxReadBytes);
    m_open = Read(text);
    m_bytes = text.size();
    if (!m_open.empty()) {
        CQvLogger::Info("[SessionJournal] 上次运行留下 " + std::to_string(m_open.size()) + " 个未结束的会话");
    }
    // What is left is only what is open: a torn tail must not sit before the next record.
    Rewrite();
    return m_open;
}

void SessionJournal::Opened(const OpenSession& session) {
    if (session.sessionId.empty()) return;
    OpenSession s = session;
    for (std::string* f : {&s.sessionId, &s.id6d, &s.companyId, &s.caller, &s.callee, &s.type})
        if (f->size() > kMaxField) f->resize(kMaxField);
    // Reopening an id must not leave two entries for it.
    Forget(m_open, s.sessionId);
    m_open.push_back(s);
    if (m_open.size() > kMaxOpen) {
        CQvLogger::Error("[SessionJournal] 未结束的会话超过" + std::to_string(kMaxOpen) +
                         "个, 不再记录最早的一个, sessionid = " + DuRezoviz::PeerText(m_open.front().sessionId));
        // No close record is needed for the dropped session: Read drops the oldest at the same
        // limit.
        m_open.erase(m_open.begin());
    }
    Append(OpenRecord(s));
}

void SessionJournal::Closed(const std::string& sessionId) {
    const size_t before = m_open.size();
    Forget(m_open, sessionId);
    // Forget returns nothing, so an unchanged size tells that the id was unknown and there is
    // nothing to write.
    if (m_open.size() == before) return;
    if (m_open.empty()) {
        Rewrite();
    } else {
        Append(CloseRecord(sessionId));
    }
}

// With m_bytes at 16300, a record of 100 bytes would make 16400, above the limit of 16384, so the
// file is rewritten instead.
void SessionJournal::Append(const std::string& record) {
    // After a failed write the file may end in part of a record, which the next one would
    // join: the file is written anew instead. So it is when it has grown too large.
    if (m_torn || m_bytes + record.size() > kCompactBytes) {
        Rewrite();  // holds the session just opened, or leaves out the one closed
        return;
    }
    if (!DuRezoviz::DurableAppend(m_path, record)) {
        CQvLogger::Error("[SessionJournal] 写入会话记录失败: " + m_path);
        // The record itself is not kept for a retry; m_open already reflects it, so the next
        // Append brings it to disk through Rewrite.
        m_torn = true;
        return;
    }
    m_bytes += record.size();
}

void SessionJournal::Rewrite() {
    std::string text;
    for (const OpenSession& s : m_open) text += OpenRecord(s);
    const bool ok = text.empty() ? DuRezoviz::DurableTruncate(m_path) : DuRezoviz::DurableReplace(m_path, text);
    if (!ok) {
        CQvLogger::Error("[SessionJournal] 写入会话记录失败: " + m_path);
        m_torn = true;
        return;
    }
    // Reached only after a successful write; on failure m_bytes keeps its old count and m_torn
    // stays set.
    m_torn = false;
    m_bytes = text.size();
}

#pragma once
// The journal of open sessions: the sessions the dial server was told had started and not
// yet told had ended. It outlives a crash of the client, so that after the next start the
// dial server can be told that they ended (DialSession sends their session_end right after
// the next login answer, ended at the time of that start).
//
// IDialJournal is the session's port; SessionJournal keeps it in one small file beside the
// logs. Both are used by one thread at a time (the dial module's).
//
// File format: lines of text, one record each, only ever appended to:
//     open <session_id> <id6d> <company_id> <caller> <callee> <type> <crc>\n
//     close <session_id> <crc>\n
// Each field is percent-escaped (every byte outside '!'..'~', and '%', as %XX), so fields
// hold no space or line end; <crc> is the CRC-32 of the line's text before its last space,
// as 8 lower-case hex digits. A reader takes the lines in order and skips what is not a
// whole record: a last line without its line end (a write torn by a crash), a line whose
// CRC does not match, a line too long or of an unknown kind. A session is open when it has
// an open record and no close record after it.
//
// Bounds: fields are cut at kMaxField bytes when written; at most kMaxOpen sessions are
// kept open (the oldest forgotten first); the file is emptied whenever no session is open
// and rewritten with only the open ones once it grows past kCompactBytes; the reader reads
// at most kMaxReadBytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One session as its session_end needs it.
struct OpenSession {
    std::string sessionId, id6d, companyId, caller, callee, type;
    bool operator==(const OpenSession& o) const {
        return sessionId == o.sessionId && id6d == o.id6d && companyId == o.companyId && caller == o.caller &&
               callee == o.callee && type == o.type;
    }
};

// Journal port of DialSession.
class IDialJournal {
public:
    virtual ~IDialJournal() = default;
    // The sessions a run before this one left open, oldest first. Called once, before
    // anything is opened; they stay open until Closed.
    virtual std::vector<OpenSession> Recover() = 0;
    // A session the dial server is about to be told has started; on the disk when this
    // returns.
    virtual void Opened(const OpenSession& session) = 0;
    // The dial server has been told that the session ended (unknown ids: nothing).
    virtual void Closed(const std::string& sessionId) = 0;
};

class SessionJournal : public IDialJournal {
public:
    static constexpr size_t kMaxField = 256;
    static constexpr size_t kMaxOpen = 16;
    static constexpr size_t kCompactBytes = 16 * 1024;
    static constexpr size_t kMaxReadBytes = 64 * 1024;
    // The file's fixed name, in the log folder.
    static constexpr const char* kFileName = "ZURaziRorodi.sessions";

    // path: the journal file (its folder must exist). Nothing is read or written yet.
    explicit SessionJournal(std::string path) : m_path(std::move(path)) {}

    std::vector<OpenSession> Recover() override;
    void Opened(const OpenSession& session) override;
    void Closed(const std::string& sessionId) override;

    // The records' text, and the open sessions a text leaves (oldest first, at most
    // kMaxOpen: the newest).
    static std::string OpenRecord(const OpenSession& session);
    static std::string CloseRecord(const std::string& sessionId);
    static std::vector<OpenSession> Read(const std::string& text);

private:
    // Appends a record; failures are logged (the journal goes on in memory).
    void Append(const std::string& record);
    // Writes the file anew with the open sessions only (empties it when there are none).
    void Rewrite();

    std::string m_path;
    std::vector<OpenSession> m_open;  // oldest first
    size_t m_bytes = 0;               // the file's size as far as we wrote it
    bool m_torn = false;              // the last write failed: the file may end mid-record
};

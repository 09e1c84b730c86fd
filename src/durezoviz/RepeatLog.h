#pragma once
// CQvRepeatLog: a failure that a timer retries, logged once per cause and not once per
// retry. The first failure of a cause is an Error line; its repeats are only counted. When
// the cause changes, or the subject works again, the count is told in one Error line,
// "<the first line's text> (repeated 12 times)", and forgotten.
//
// A subject is what fails (a dial server's domain, the voice account): each has its own
// last cause, so that two domains failing in two ways do not take turns logging.
//
//   log.Failed("dial.example.com", "resolve", "[CNginxTcpClient] 域名 dial.example.com 无法解析 ...");
//   log.Recovered("dial.example.com");     // or RecoveredAll() once connected
//
// Thread rules: one thread (the owner's) calls it; it is not locked.
#include <cstdint>
#include <map>
#include <string>

namespace DuRezoviz {

class CQvRepeatLog {
public:
    // subject failed with cause (what tells one failure from another: a code, an address,
    // a reason text); text is its Error line. True when the line was written (a new cause).
    bool Failed(const std::string& subject, const std::string& cause, const std::string& text);
    // subject works again: the count of its last cause's repeats, if any, is logged.
    void Recovered(const std::string& subject);
    void RecoveredAll();
    // Repeats of subject's current cause that were not logged (tests, tools).
    uint64_t Repeats(const std::string& subject) const;

private:
    struct Entry {
        std::string cause;
        std::string text;
        uint64_t repeats = 0;
    };
    static void TellRepeats(const Entry& e);
    std::map<std::string, Entry> m_entries;
};

}  // namespace DuRezoviz

/*
 * Keeps one map entry per failing subject, which Failed creates or overwrites and the Recovered
 * calls report and then erase.
 */
#include "durezoviz/RepeatLog.h"

#include "durezoviz/Logger.h"

namespace DuRezoviz {

bool CQvRepeatLog::Failed(const std::string& subject, const std::string& cause, const std::string& text) {
    auto it = m_entries.find(subject);
    if (it != m_entries.end() && it->second.cause == cause) {
        // The new text is dropped even if it differs, so the later count quotes the first one.
        ++it->second.repeats;
        return false;
    }
    // Must come before the overwrite below, which replaces the old text and count.
    if (it != m_entries.end()) TellRepeats(it->second);
    Entry& e = m_entries[subject];
    e.cause = cause;
    e.text = text;
    e.repeats = 0;
    CQvLogger::Error(text);
    return true;
}

void CQvRepeatLog::Recovered(const std::string& subject) {
    auto it = m_entries.find(subject);
    if (it == m_entries.end()) return;
    TellRepeats(it->second);
    m_entries.erase(it);
}

void CQvRepeatLog::RecoveredAll() {
    for (const auto& e : m_entries) TellRepeats(e.second);
    m_entries.clear();
}

uint64_t CQvRepeatLog::Repeats(const std::string& subject) const {
    auto it = m_entries.find(subject);
    return it == m_entries.end() ? 0 : it->second.repeats;
}

void CQvRepeatLog::TellRepeats(const Entry& e) {
    // The first failure is not counted: three equal failures give "(repeated 2 times)", a single
    // one gives no line.
    if (e.repeats > 0)
        CQvLogger::Error(e.text + " (repeated " + std::to_string(e.repeats) + (e.repeats == 1 ? " time)" : " times)"));
}

}  // namespace DuRezoviz

/*
 * Turns the SDK's callbacks into a list that a test can wait on. RegisterAll hooks up the
 * handlers; they copy the fields they need out of the buffer into an Nty and push it to the one
 * Recorder of the process. A test then calls Await with a matcher such as Status or CallNty, which
 * consumes the list in order through a cursor. Because the list outlives a single test, Reset has
 * to come before a test that must not see earlier entries. TempTree and SwitchConfig supply the
 * folder and the configuration text for the SDK.
 */
#pragma once
// Test helpers for the voice SDK layer: a recorder of the six notifications and a fixture
// folder that points the SDK at the voice switch simulator (whose control port is reached
// with dctest::SimControl).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "caas/caas.h"
#include "support/Net.h"
#include "support/SimControl.h"
#include "support/TempDir.h"

namespace caastest {

// One notification as the handlers saw it.
struct Nty {
    std::string name;
    uint32_t id = 0;
    // A value of -100 marks a field that the handler did not fill: a user status entry, for
    // example, leaves state and cause at -100.
    int oldStatus = -100, newStatus = -100, reason = -100, extra = -100;
    int state = -100, cause = -100;
    std::string service;
    std::string reasonText;
    bool farKnown = false;  // invitation: CAAS_CallGetInfoStr gave a text
    std::string farNum;
};

inline std::string Describe(const Nty& n) {
    std::ostringstream s;
    s << n.name << " id=" << n.id;
    if (n.name == CAAS_NTY_USER_STATUS_CHANGED)
        s << " " << n.oldStatus << "->" << n.newStatus << " reason=" << n.reason;
    if (n.name == CAAS_NTY_CALL_STATUS_CHANGED) s << " state=" << n.state << " cause=" << n.cause;
    if (n.name == CAAS_NTY_CALL_INVITATION) s << " farNum=" << n.farNum;
    return s.str();
}

// Everything the handlers delivered, in order. Safe from any thread.
class Recorder {
public:
    // The handlers receive only a buffer and no context pointer, so they need a recorder they can
    // reach globally. The static local is built once, on first use, even if several threads get
    // here together.
    static Recorder& Get() {
        static Recorder r;
        return r;
    }
    void Push(Nty n) {
        {
            // The inner scope releases the lock before the notify, so a woken waiter does not run
            // straight into a held mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_all.push_back(std::move(n));
        }
        m_cv.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_all.clear();
        // The cursor must go back together with the list. Left at 3, it would make Await skip the
        // first three notifications that arrive after the reset.
        m_cursor = 0;
    }
    // The next notification after the cursor that matches; the cursor moves past it.
    // Nothing after ms milliseconds: empty.
    std::optional<Nty> Await(const std::function<bool(const Nty&)>& match, int ms = 5000) {
        // The matcher runs while this lock is held, so it must not call back into the Recorder:
        // the mutex is not recursive and would deadlock.
        std::unique_lock<std::mutex> lock(m_mutex);
        // A fixed end time keeps notifications that do not match from prolonging the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = m_cursor; i < m_all.size(); ++i) {
                if (match(m_all[i])) {
                    // Entries passed over on the way are consumed too: after A, B, C, a match on C
                    // sets the cursor to 3, and a later Await no longer finds A or B.
                    m_cursor = i + 1;
                    return m_all[i];
                }
            }
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                // A notification may be pushed between the timeout and the moment the lock is
                // taken again, so the list is searched once more. If this fails too, the cursor
                // stays where it was.
                for (size_t i = m_cursor; i < m_all.size(); ++i)
                    if (match(m_all[i])) {
                        m_cursor = i + 1;
                        return m_all[i];
                    }
                return std::nullopt;
            }
        }
    }
    std::vector<Nty> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_all;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_all.size();
    }
    std::string Dump() {
        std::string out;
        // All() takes the lock and returns a copy, so Dump must not hold the mutex itself; the
        // cursor does not move.
        for (const Nty& n : All()) out += "  " + Describe(n) + "\n";
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Nty> m_all;
    size_t m_cursor = 0;
};

inline void OnUserStatus(CAAS_XBUF b) {
    Nty n;
    n.name = CAAS_NTY_USER_STATUS_CHANGED;
    n.oldStatus = CAAS_XBufGetFieldInt(b, 101, 0);
    n.newStatus = CAAS_XBufGetFieldInt(b, 102, 0);
    n.reason = CAAS_XBufGetFieldInt(b, 103, 0);
    n.extra = CAAS_XBufGetFieldInt(b, 2, 0);
    n.service = CAAS_XBufGetFieldStr(b, 1, "");
    n.reasonText = CAAS_XBufGetFieldStr(b, CAAS_FIELD_REASON_TEXT, "");
    Recorder::Get().Push(n);
}
inline void OnInvitation(CAAS_XBUF b) {
    Nty n;
    n.name = CAAS_NTY_CALL_INVITATION;
    n.id = CAAS_XBufGetFieldUlong(b, 101, 0);
    const char* farNum = CAAS_CallGetInfoStr(n.id, 6);  // as the voice module does, at once
    n.farKnown = farNum != nullptr;
    // A std::string must not be built from a null pointer. Null and empty text both end up as ""
    // here, and farKnown keeps them apart.
    n.farNum = farNum ? farNum : "";
    Recorder::Get().Push(n);
}
inline void OnCallStatus(CAAS_XBUF b) {
    Nty n;
    n.name = CAAS_NTY_CALL_STATUS_CHANGED;
    n.id = CAAS_XBufGetFieldUlong(b, 101, static_cast<unsigned>(-1));
    n.state = CAAS_XBufGetFieldInt(b, 103, 0);
    n.cause = CAAS_XBufGetFieldInt(b, 104, 0);
    Recorder::Get().Push(n);
}
inline void PushCall(const char* name, CAAS_XBUF b) {
    Nty n;
    n.name = name;
    n.id = CAAS_XBufGetFieldUlong(b, 101, static_cast<unsigned>(-1));
    Recorder::Get().Push(n);
}
inline void OnAlerting(CAAS_XBUF b) { PushCall(CAAS_NTY_CALL_ALERTING, b); }
inline void OnConnected(CAAS_XBUF b) { PushCall(CAAS_NTY_CALL_CONNECTED, b); }
inline void OnTermed(CAAS_XBUF b) { PushCall(CAAS_NTY_CALL_TERMED, b); }

inline void RegisterAll() {
    // A failed ASSERT leaves only this function, not the test that called it; the registrations
    // after it are then skipped while the caller goes on.
    ASSERT_EQ(CAAS_NtyRecvReg(OnUserStatus, CAAS_NTY_USER_STATUS_CHANGED), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnInvitation, CAAS_NTY_CALL_INVITATION), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnCallStatus, CAAS_NTY_CALL_STATUS_CHANGED), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnAlerting, CAAS_NTY_CALL_ALERTING), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnConnected, CAAS_NTY_CALL_CONNECTED), CAAS_OK);
    ASSERT_EQ(CAAS_NtyRecvReg(OnTermed, CAAS_NTY_CALL_TERMED), CAAS_OK);
}

// Matchers.
inline std::function<bool(const Nty&)> Status(int newStatus) {
    return [=](const Nty& n) { return n.name == CAAS_NTY_USER_STATUS_CHANGED && n.newStatus == newStatus; };
}
inline std::function<bool(const Nty&)> CallNty(const char* name, uint32_t id) {
    // The lambda copies the pointer, not the text, so name must outlive the matcher, as a string
    // literal does. The comparison itself is by content.
    return [=](const Nty& n) { return n.name == name && n.id == id; };
}
inline std::function<bool(const Nty&)> Named(const char* name) {
    return [=](const Nty& n) { return n.name == name; };
}

using dctest::ClosedPort;
using dctest::EnvPort;
using dctest::SimControl;

// A private folder with "hwconfig/voice.conf"; the SDK log lands beside hwconfig.
class TempTree {
public:
    // Only the folder is created here; voice.conf does not exist until WriteConfig is called, so a
    // test can also start without one.
    TempTree() : m_dir("caas_test") { std::filesystem::create_directories(m_dir.Path() / "hwconfig"); }
    std::string HwConfigDir() const { return m_dir.PathOf("hwconfig"); }
    std::string LogPath() const { return m_dir.PathOf("log.txt"); }
    void WriteConfig(const std::string& text) const { m_dir.Write("hwconfig/voice.conf", text); }
    void RemoveConfig() const { m_dir.Remove("hwconfig/voice.conf"); }
    std::string ReadLog() const { return m_dir.Read("log.txt"); }

private:
    dctest::TempDir m_dir;
};

inline std::string SwitchConfig(int port) {
    return "# test switch\n"
           "engine = switch\n"
           "switch_host = 127.0.0.1\n"
           "switch_port = " +
           std::to_string(port) +
           "\n"
           "reconnect_interval = 0.3\n"
           "register_timeout = 1.5\n"
           "unregister_timeout = 1\n";
}

}  // namespace caastest

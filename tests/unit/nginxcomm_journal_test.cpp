// SessionJournal: the file of open sessions beside the logs. Its text is read back as a
// run after a crash would read it: torn and damaged records are skipped, what is closed is
// gone, the file stays small, and a folder it cannot write in costs an error line, never
// the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nginxcomm/SessionJournal.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using dctest::LogCapture;
using dctest::TempDir;

namespace {

OpenSession Session(const std::string& id, const std::string& caller = "13900001111") {
    return OpenSession{id, "600001", "c100", caller, "8001", "in"};
}

std::vector<std::string> Ids(const std::vector<OpenSession>& sessions) {
    std::vector<std::string> ids;
    for (const OpenSession& s : sessions) ids.push_back(s.sessionId);
    return ids;
}

// A journal written by one run and recovered by the next.
TEST(SessionJournalFile, WhatOneRunLeavesOpenTheNextRecovers) {
    TempDir dir("journal");
    const std::string path = dir.PathOf(SessionJournal::kFileName);
    // Odd bytes in a peer's number survive the trip (and cannot split a record).
    const OpenSession odd = Session("s2", "1 3%9\n\xE4\xB8\xAD\r");
    {
        SessionJournal run(path);
        EXPECT_TRUE(run.Recover().empty());  // no file yet
        run.Opened(Session("s1"));
        run.Opened(odd);
        run.Opened(Session("s3"));
        run.Closed("s1");
        run.Closed("nobody");
    }  // the process dies here: nothing more is written
    SessionJournal next(path);
    const std::vector<OpenSession> left = next.Recover();
    ASSERT_EQ(Ids(left), (std::vector<std::string>{"s2", "s3"}));
    EXPECT_EQ(left[0], odd);
    // Once their ends went out, nothing is left, and the file is empty.
    next.Closed("s2");
    next.Closed("s3");
    EXPECT_EQ(dir.Read(SessionJournal::kFileName), "");
    EXPECT_TRUE(SessionJournal(path).Recover().empty());
}

// The text as a crash may leave it: each case is what follows two whole open records.
TEST(SessionJournalFile, TornAndDamagedRecordsAreSkipped) {
    const std::string whole = SessionJournal::OpenRecord(Session("a")) + SessionJournal::OpenRecord(Session("b"));
    const std::string closeA = SessionJournal::CloseRecord("a");
    std::string flipped = SessionJournal::OpenRecord(Session("c"));
    flipped[6] = 'X';  // a byte of the session id changed: the CRC no longer matches
    const struct {
        const char* name;
        std::string tail;
        std::vector<std::string> open;
    } cases[] = {
        {"nothing more", "", {"a", "b"}},
        {"a close cut before its line end", closeA.substr(0, closeA.size() - 1), {"a", "b"}},
        {"an open cut in the middle", SessionJournal::OpenRecord(Session("c")).substr(0, 10), {"a", "b"}},
        {"a whole close", closeA, {"b"}},
        {"a damaged record, then a good one", flipped + SessionJournal::OpenRecord(Session("d")), {"a", "b", "d"}},
        {"garbage lines", "\n\nopen x\nclose a 00000000\n" + std::string(10000, 'z') + "\n", {"a", "b"}},
        {"a reopened session counts once, newest place", SessionJournal::OpenRecord(Session("a")), {"b", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Ids(SessionJournal::Read(whole + c.tail)), c.open) << c.name;
}

// After a torn write the file is rewritten before the next record, so the torn bytes
// cannot swallow it.
TEST(SessionJournalFile, ARecoveredTornTailDoesNotSwallowTheNextRecord) {
    TempDir dir("journal");
    const std::string open = SessionJournal::OpenRecord(Session("a"));
    const std::string path = dir.Write(SessionJournal::kFileName, open + open.substr(0, 15));
    {
        SessionJournal run(path);
        EXPECT_EQ(Ids(run.Recover()), std::vector<std::string>{"a"});
        run.Opened(Session("b"));
    }
    EXPECT_EQ(Ids(SessionJournal(path).Recover()), (std::vector<std::string>{"a", "b"}));
}

// Open sessions are bounded (the oldest forgotten, said so), and so is the file.
TEST(SessionJournalFile, BoundedInSessionsAndBytes) {
    TempDir dir("journal");
    const std::string path = dir.PathOf(SessionJournal::kFileName);
    LogCapture log;
    {
        SessionJournal run(path);
        run.Recover();
        for (int i = 0; i < 20; ++i) run.Opened(Session("s" + std::to_string(i)));
        // Many calls come and go while those stay open: the file does not grow with them
        // (the first of them makes the 17th open session, and s4 goes).
        for (int i = 0; i < 300; ++i) {
            run.Opened(Session("t" + std::to_string(i)));
            run.Closed("t" + std::to_string(i));
        }
    }
    EXPECT_LE(dir.Read(SessionJournal::kFileName).size(), SessionJournal::kCompactBytes);
    std::vector<std::string> expected;
    for (int i = 5; i < 20; ++i) expected.push_back("s" + std::to_string(i));
    EXPECT_EQ(Ids(SessionJournal(path).Recover()), expected);
    size_t forgotten = 0;
    for (const auto& line : log.Lines())
        if (line.IsError() && line.text.find("未结束的会话超过16个") != std::string::npos) ++forgotten;
    EXPECT_EQ(forgotten, 5u);
}

// A folder it cannot write in (here a file stands where the folder should be, which stops
// every user, root included): each failed write is an error line, nothing more.
TEST(SessionJournalFile, AFolderThatCannotBeWrittenCostsErrorLinesOnly) {
    TempDir dir("journal");
    dir.Write("notafolder", "x");
    const std::string path = dir.PathOf("notafolder/" + std::string(SessionJournal::kFileName));
    LogCapture log;
    SessionJournal run(path);
    EXPECT_TRUE(run.Recover().empty());
    run.Opened(Session("s1"));
    run.Closed("s1");
    size_t errors = 0;
    for (const auto& line : log.Lines())
        if (line.IsError() && line.text.find("[SessionJournal] 写入会话记录失败") != std::string::npos) ++errors;
    EXPECT_EQ(errors, 2u);
}

}  // namespace

// PeerTrust's decisions as tables: who is served, refused or dropped; which challenges the
// account's credentials answer; how often the log names a refused source (a fake clock in
// milliseconds).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caas/sip/PeerTrust.h"

using caas::AcceptFrom;
using caas::PeerTrust;
using caas::RequestFacts;
using caas::Verdict;
using Lines = std::vector<std::string>;

namespace {

// The stranger's address comes from a block reserved for documentation, so it cannot be a real
// host's. The user part keeps its leading plus, and the log test below expects it quoted in full.
const char kProxy[] = "10.0.0.1";
const char kStranger[] = "203.0.113.9";
const char kUser[] = "+8613800000001";

// Called with only a method and a source, this gives a well-formed request for our own user
// outside any dialog, so a table row spells out just what differs. The three flags stand side by
// side as plain bools: inDialog says the request claims a dialog, knownDialog that a session
// matches it, and swapping them would still compile.
RequestFacts Request(const std::string& method, const std::string& source, const std::string& user = kUser,
                     bool inDialog = false, bool answerable = true, bool knownDialog = false) {
    RequestFacts r;
    r.method = method;
    r.source = source;
    // The address with its port is what the log line must show, while the bare source is what gets
    // compared with the proxy's address.
    r.from = source + ":5060";
    r.user = user;
    r.inDialog = inDialog;
    r.answerable = answerable;
    r.knownDialog = knownDialog;
    return r;
}

// The proxy is added by hand because the constructor takes only the mode and our user. A test that
// needs a second registrar address calls AddProxy again on the result.
PeerTrust Trust(AcceptFrom from) {
    PeerTrust t(from, kUser);
    t.AddProxy(kProxy);
    return t;
}

// Turns the verdict into the word used in the tables, so a failed comparison prints "refuse"
// against "drop" rather than bare numbers.
const char* Name(Verdict v) {
    switch (v) {
    case Verdict::Serve: return "serve";
    case Verdict::Refuse: return "refuse";
    case Verdict::Drop: return "drop";
    }
    // Reached only by a value outside the three verdicts; it matches no row, so such a value fails
    // the comparison.
    return "?";
}

}  // namespace

// The rows pin how the checks combine. A malformed request is dropped even from the proxy, in a
// dialog or in the open mode. A stranger's OPTIONS or ACK is dropped, while its INVITE, MESSAGE,
// BYE or NOTIFY is refused; SIP has no response to an ACK, so there is nothing to refuse it with.
// Claiming a dialog does not help a stranger: only a known one lets its BYE, INVITE or ACK
// through, and NOTIFY stays refused even then. The proxy's BYE in a dialog is served although its
// user "x" is not ours.
TEST(PeerTrust, ScreensRequestsBySourceUserAndForm) {
    struct Case {
        const char* what;
        AcceptFrom mode;
        RequestFacts request;
        const char* verdict;
        bool logged;
    } cases[] = {
        {"the proxy's INVITE for us", AcceptFrom::Proxy, Request("INVITE", kProxy), "serve", false},
        {"the proxy's OPTIONS for us", AcceptFrom::Proxy, Request("OPTIONS", kProxy), "serve", false},
        {"the proxy's ping at this host", AcceptFrom::Proxy, Request("OPTIONS", kProxy, ""), "serve", false},
        {"the proxy's INVITE for someone else", AcceptFrom::Proxy, Request("INVITE", kProxy, "100"), "refuse", true},
        {"the proxy's INVITE with no user", AcceptFrom::Proxy, Request("INVITE", kProxy, ""), "refuse", true},
        {"the proxy's BYE in a dialog", AcceptFrom::Proxy, Request("BYE", kProxy, "x", true), "serve", false},
        {"a stranger's INVITE for us", AcceptFrom::Proxy, Request("INVITE", kStranger), "refuse", true},
        {"a stranger's MESSAGE", AcceptFrom::Proxy, Request("MESSAGE", kStranger), "refuse", true},
        {"a stranger's OPTIONS", AcceptFrom::Proxy, Request("OPTIONS", kStranger), "drop", true},
        {"a stranger's OPTIONS in a dialog", AcceptFrom::Proxy, Request("OPTIONS", kStranger, kUser, true), "drop", true},
        {"a stranger's ACK", AcceptFrom::Proxy, Request("ACK", kStranger), "drop", true},
        // The far party of a call the proxy does not record-route: the sessions match it.
        {"a far party's BYE in its call", AcceptFrom::Proxy, Request("BYE", kStranger, "x", true, true, true), "serve", false},
        {"a far party's re-INVITE", AcceptFrom::Proxy, Request("INVITE", kStranger, "x", true, true, true), "serve", false},
        {"a far party's ACK", AcceptFrom::Proxy, Request("ACK", kStranger, "x", true, true, true), "serve", false},
        {"a stranger's NOTIFY in a call", AcceptFrom::Proxy, Request("NOTIFY", kStranger, kUser, true, true, true), "refuse", true},
        {"a stranger's BYE for no call", AcceptFrom::Proxy, Request("BYE", kStranger, "x", true), "refuse", true},
        {"a stranger's re-INVITE for no call", AcceptFrom::Proxy, Request("INVITE", kStranger, "x", true), "refuse", true},
        {"a stranger's ACK for no call", AcceptFrom::Proxy, Request("ACK", kStranger, "x", true), "drop", true},
        {"a malformed INVITE from the proxy", AcceptFrom::Proxy, Request("INVITE", kProxy, kUser, false, false), "drop", true},
        {"a malformed BYE in a dialog", AcceptFrom::Proxy, Request("BYE", kProxy, kUser, true, false), "drop", true},
        {"any: a stranger's INVITE for us", AcceptFrom::Any, Request("INVITE", kStranger), "serve", false},
        {"any: a stranger's OPTIONS", AcceptFrom::Any, Request("OPTIONS", kStranger, ""), "serve", false},
        {"any: a stranger's INVITE for someone else", AcceptFrom::Any, Request("INVITE", kStranger, "100"), "refuse", true},
        {"any: a malformed INVITE", AcceptFrom::Any, Request("INVITE", kStranger, kUser, false, false), "drop", true},
    };
    for (const Case& c : cases) {
        // A new object for each row keeps the counters at 0 or 1 and stops an earlier row's line
        // for the same stranger from silencing this one's.
        PeerTrust t = Trust(c.mode);
        Lines log;
        EXPECT_STREQ(c.verdict, Name(t.Screen(c.request, 0, log))) << c.what;
        EXPECT_EQ(c.logged, log.size() == 1) << c.what;
        const std::string v = c.verdict;
        // One screened request may raise only the counter of its own verdict, and a served one
        // raises neither.
        EXPECT_EQ(v == "refuse" ? 1u : 0u, t.Refused()) << c.what;
        EXPECT_EQ(v == "drop" ? 1u : 0u, t.Dropped()) << c.what;
        // The size check above does not end the test when it fails, so an empty log must be kept
        // away from log[0].
        if (c.logged && !log.empty()) {
            EXPECT_NE(log[0].find(c.request.from), std::string::npos) << c.what << ": " << log[0];
        }
    }
}

// Times are in milliseconds and the minute runs from the last line logged for the source: the
// flood's first line at 10 makes 60010 the first moment its count may appear. That summary starts
// the next minute, which ends at 120010.
TEST(PeerTrust, LogNamesEachSourceOnceThenCountsPerMinute) {
    PeerTrust t = Trust(AcceptFrom::Proxy);
    Lines log;
    // A flood from one source: one line, then nothing until the minute has passed.
    for (int i = 0; i < 1000; ++i) t.Screen(Request("INVITE", kStranger), 10 + i, log);
    // The test stops here if the count is wrong, since the next check reads log[0].
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(log[0].find("203.0.113.9:5060 refused (403): INVITE for \"+8613800000001\", not from the registrar"),
              std::string::npos)
        << log[0];
    t.Flush(30000, log);
    EXPECT_EQ(1u, log.size());
    // The minute passes: the flush logs the count, the source stays followed.
    t.Flush(60010, log);
    ASSERT_EQ(2u, log.size());
    // The count leaves out the request already logged in full: 1000 screened less 1 is 999.
    EXPECT_EQ("999 more requests from a stranger refused or dropped from 203.0.113.9 in the last 60 s", log[1]);
    // A refusal after the minute logs the count itself, without a flush.
    t.Screen(Request("OPTIONS", kStranger), 70000, log);
    t.Screen(Request("OPTIONS", kStranger), 120010, log);
    ASSERT_EQ(3u, log.size());
    // Both OPTIONS are in this count, the one at 70000 and the one at 120010 that brings the line
    // out. They share the entry opened by the flood's INVITEs, although those were refused and
    // these dropped.
    EXPECT_EQ("2 more requests from a stranger refused or dropped from 203.0.113.9 in the last 60 s", log[2]);
    // Another kind of refusal from the same source has a line of its own.
    t.Screen(Request("INVITE", kStranger, kUser, false, false), 120020, log);
    ASSERT_EQ(4u, log.size());
    EXPECT_NE(log[3].find("malformed INVITE from 203.0.113.9:5060 dropped"), std::string::npos) << log[3];
    // A quiet minute forgets the source: its next refusal is logged in full again.
    t.Flush(180010, log);
    t.Flush(240020, log);
    // The last flush comes two minutes after the source's last request, the malformed INVITE at
    // 120020, so nothing of it is left to follow.
    EXPECT_EQ(0u, t.SourcesFollowed());
    t.Screen(Request("INVITE", kStranger), 240030, log);
    ASSERT_EQ(5u, log.size());
    EXPECT_NE(log[4].find("refused (403)"), std::string::npos);
    // The totals go on through silenced lines and a forgotten source: 1000 from the flood and the
    // INVITE at 240030 make 1001 refused; two OPTIONS and the malformed INVITE make 3 dropped.
    EXPECT_EQ(1001u, t.Refused());
    EXPECT_EQ(3u, t.Dropped());
}

TEST(PeerTrust, SourcesFollowedAreBounded) {
    PeerTrust t = Trust(AcceptFrom::Proxy);
    Lines log;
    // The last two parts of the address are i / 250 and i % 250, so i = 251 ends in 1.1 and the
    // 1000 sources are all different. They share one time, so no minute can pass between them.
    for (int i = 0; i < 1000; ++i) t.Screen(Request("INVITE", "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250)), 5, log);
    // The one above the limit is the shared entry for sources that found no place of their own.
    EXPECT_EQ(PeerTrust::kMaxSources + 1, t.SourcesFollowed());
    EXPECT_EQ(PeerTrust::kMaxSources + 1, log.size());  // each followed source, and the rest once
    EXPECT_NE(log.back().find("the rest are counted together"), std::string::npos) << log.back();
    t.Flush(60005, log);
    // The flush comes exactly 60000 ms after the requests. The literal is 1000 less the
    // kMaxSources + 1 requests that had a line of their own, which fits a limit of 64; a change of
    // the limit must change this number too.
    EXPECT_EQ("935 more requests from a stranger refused or dropped from other sources in the last 60 s", log.back());
    EXPECT_EQ(1000u, t.Refused());
}

TEST(PeerTrust, StreamConnectionsOnlyFromTheRegistrar) {
    PeerTrust proxyOnly = Trust(AcceptFrom::Proxy), any = Trust(AcceptFrom::Any);
    Lines log;
    EXPECT_TRUE(proxyOnly.AcceptConnection(kProxy, "10.0.0.1:5060", 0, log));
    EXPECT_FALSE(proxyOnly.AcceptConnection(kStranger, "203.0.113.9:40000", 0, log));
    EXPECT_FALSE(proxyOnly.AcceptConnection(kStranger, "203.0.113.9:40001", 1, log));
    // The second attempt came from another port, yet adds no line: the log follows the address,
    // not the port. Both attempts still count as refused.
    EXPECT_EQ(1u, log.size());
    EXPECT_EQ(2u, proxyOnly.Refused());
    EXPECT_TRUE(any.AcceptConnection(kStranger, "203.0.113.9:40000", 0, log));
    // An address a REGISTER was answered from is the registrar's too.
    proxyOnly.AddProxy("10.0.0.2");
    // Addresses add up and take effect at once, on an object that has already refused connections.
    EXPECT_TRUE(proxyOnly.AcceptConnection("10.0.0.2", "10.0.0.2:5060", 2, log));
}

// Over tls the registrar's requests come on our own connection: none is taken, not even
// the registrar's, whatever accept_from says; each refusal counted, logged once per source.
TEST(PeerTrust, OverTlsNoConnectionIsTaken) {
    for (AcceptFrom from : {AcceptFrom::Proxy, AcceptFrom::Any}) {
        PeerTrust t = Trust(from);
        // Must come before the first connection is offered, and it overrides both the proxy's
        // address and the open mode, which would otherwise let these through.
        t.RefuseAllConnections();
        Lines log;
        EXPECT_FALSE(t.AcceptConnection(kProxy, "10.0.0.1:5061", 0, log));
        EXPECT_FALSE(t.AcceptConnection(kProxy, "10.0.0.1:40000", 1, log));
        EXPECT_FALSE(t.AcceptConnection(kStranger, "203.0.113.9:40000", 2, log));
        EXPECT_EQ(3u, t.Refused());
        // Three refusals give two lines, because the registrar's two ports are one source and the
        // stranger is the other.
        ASSERT_EQ(2u, log.size());
        EXPECT_NE(log[0].find("over tls only our own connection to the registrar"), std::string::npos) << log[0];
    }
}

// The steps are one story, not separate cases: each relies on the realm left by those before it,
// so moving a row changes what later rows should expect. The first row also shows that a stranger
// cannot set the realm, since the registrar's own is then accepted without a line.
TEST(PeerTrust, CredentialsOnlyForTheRegistrarsRealmFromTheRegistrar) {
    struct Step {
        const char* what;
        const char* realm;
        const char* source;
        bool registering;
        bool answered;
        const char* logged;  // a piece of the line logged, or nullptr for none
    } steps[] = {
        // Before the registrar named a realm, a call's challenge from it names one.
        {"a stranger before any realm", "evil.example", kStranger, false, false, "not from the registrar"},
        {"the REGISTER's challenge names the realm", "voice.example", kProxy, true, true, nullptr},
        {"a call's challenge from the registrar", "voice.example", kProxy, false, true, nullptr},
        {"a stranger naming another realm", "evil.example", kStranger, false, false, "\"evil.example\""},
        {"a stranger naming the registrar's realm", "voice.example", kStranger, false, false, "not from the registrar"},
        {"the registrar naming another realm", "evil.example", kProxy, false, false,
         "not the registrar's realm \"voice.example\""},
        {"no source known", "voice.example", "", false, false, "an unknown source"},
        // The registrar changes its realm: its REGISTER's challenge says so.
        {"the REGISTER's challenge, a new realm", "new.example", kProxy, true, true, "now \"new.example\""},
        {"a call's challenge in the new realm", "new.example", kProxy, false, true, nullptr},
        {"a call's challenge in the old realm", "voice.example", kProxy, false, false, "not the registrar's realm"},
    };
    // Kept outside the loop so that the realm carries over, while the log is new for each step.
    // The same stranger is logged at each of its three steps, so these lines are not held back the
    // way those of Screen are.
    PeerTrust t = Trust(AcceptFrom::Proxy);
    for (const Step& s : steps) {
        Lines log;
        EXPECT_EQ(s.answered, t.MayAnswer(s.realm, s.source, s.registering, log)) << s.what;
        if (!s.logged) {
            EXPECT_TRUE(log.empty()) << s.what << ": " << (log.empty() ? "" : log[0]);
        } else {
            // Exactly one line is due even when the challenge is answered, as at the change of
            // realm, which is accepted but still reported.
            ASSERT_EQ(1u, log.size()) << s.what;
            EXPECT_NE(log[0].find(s.logged), std::string::npos) << s.what << ": " << log[0];
        }
    }
    // The refused challenge in the old realm has not switched it back.
    EXPECT_EQ("new.example", t.Realm());
}

// With no REGISTER challenge seen, the first call's challenge from the registrar fixes the realm.
// Only a challenge met while registering may replace it later, so a second realm in a call is
// refused even from the same address.
TEST(PeerTrust, RegistrarWithoutRegisterChallengeNamesTheRealmAtTheFirstCall) {
    PeerTrust t = Trust(AcceptFrom::Any);
    Lines log;
    EXPECT_TRUE(t.MayAnswer("voice.example", kProxy, false, log));
    EXPECT_FALSE(t.MayAnswer("other.example", kProxy, false, log));
    // accept_from = any does not widen whom the credentials go to.
    EXPECT_FALSE(t.MayAnswer("voice.example", kStranger, false, log));
    // One line for each of the two refusals; taking on the first realm is silent.
    EXPECT_EQ(2u, log.size());
}

// The one table of codes in words: the numbers it holds are those of the headers that define
// them, a number of one family never reads as another's, and the log's form.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "caas/caas.h"
#include "durezoviz/HttpClient.h"
#include "durezoviz/TcpClient.h"
#include "framework/CodeText.h"

using namespace DuRezoviz;

namespace {

TEST(CodeText, EveryDefinedCodeHasItsWords) {
    const struct {
        CodeKind kind;
        int code;
        const char* text;
    } cases[] = {
        {CodeKind::AccountStatus, CAAS_STATUS_OFFLINE, "offline"},
        {CodeKind::AccountStatus, CAAS_STATUS_ONLINE, "online"},
        {CodeKind::AccountStatus, CAAS_STATUS_NET_LOST, "connection lost, registering again"},
        {CodeKind::AccountStatus, CAAS_STATUS_LOGGING_IN, "logging in"},
        {CodeKind::AccountStatus, CAAS_STATUS_LOGGING_OUT, "logging out"},
        {CodeKind::AccountReason, CAAS_REASON_OK, "no error"},
        {CodeKind::AccountReason, CAAS_REASON_REFUSED, "account or password refused"},
        {CodeKind::AccountReason, CAAS_REASON_UNREACHABLE, "voice server unreachable"},
        {CodeKind::AccountReason, CAAS_REASON_CONNECTION_LOST, "connection to the voice server lost"},
        {CodeKind::AccountReason, CAAS_REASON_PROTOCOL, "voice server did not answer in time or answered nonsense"},
        {CodeKind::AccountReason, CAAS_REASON_NOT_CONFIGURED, "no usable voice configuration in hwconfig/voice.conf"},
        {CodeKind::CallCause, CAAS_CAUSE_NONE, "none"},
        {CodeKind::CallCause, CAAS_CAUSE_NORMAL, "hung up"},
        {CodeKind::CallCause, CAAS_CAUSE_BUSY, "busy"},
        {CodeKind::CallCause, CAAS_CAUSE_REJECTED, "rejected"},
        {CodeKind::CallCause, CAAS_CAUSE_NO_ANSWER, "no answer"},
        {CodeKind::CallCause, CAAS_CAUSE_OFFLINE, "account not online"},
        {CodeKind::CallCause, CAAS_CAUSE_NET_LOST, "connection lost"},
        {CodeKind::CallCause, CAAS_CAUSE_BAD_NUMBER, "bad number"},
        {CodeKind::CallCause, CAAS_CAUSE_OTHER, "other failure"},
        {CodeKind::DialLink, TP_OK, "connected"},
        {CodeKind::DialLink, TP_ERR_ARG, "bad address or port"},
        {CodeKind::DialLink, TP_ERR_SOCKET, "no socket"},
        {CodeKind::DialLink, TP_ERR_REFUSED, "connection refused"},
        {CodeKind::DialLink, TP_ERR_TIMEOUT, "timed out"},
        {CodeKind::DialLink, TP_ERR_CONNECT, "unreachable or reset"},
        {CodeKind::DialLink, TP_ERR_NOT_OPEN, "not connected"},
        {CodeKind::DialLink, TP_ERR_QUEUE_FULL, "send queue full"},
        {CodeKind::Http, CHttpClient::kOk, "success"},
        {CodeKind::Http, CHttpClient::kErrBadUrl, "bad URL"},
        {CodeKind::Http, CHttpClient::kErrInit, "request could not be set up"},
        {CodeKind::Http, CHttpClient::kErrResolve, "host name does not resolve"},
        {CodeKind::Http, CHttpClient::kErrConnect, "connection refused or unreachable"},
        {CodeKind::Http, CHttpClient::kErrTimeout, "timed out"},
        {CodeKind::Http, CHttpClient::kErrTls, "TLS handshake or certificate check failed"},
        {CodeKind::Http, CHttpClient::kErrTooLarge, "answer too large"},
        {CodeKind::Http, CHttpClient::kErrTransport, "connection broken or malformed response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.code));
        EXPECT_STREQ(CodeText(c.kind, c.code), c.text);
    }
    // No entry twice, and none that the headers do not define (the list above is complete).
    std::set<std::pair<int, int>> seen;
    for (const CodeEntry& e : kCodeTable)
        EXPECT_TRUE(seen.insert({static_cast<int>(e.kind), e.code}).second) << e.text;
    EXPECT_EQ(seen.size(), sizeof cases / sizeof cases[0]);
}

TEST(CodeText, TheFamilyDecidesAndTheLogFormIsCodeThenWords) {
    EXPECT_EQ(CodeWords(CodeKind::DialLink, -4), "-4 (timed out)");
    EXPECT_EQ(CodeWords(CodeKind::Http, -4), "-4 (connection refused or unreachable)");
    EXPECT_EQ(CodeWords(CodeKind::AccountReason, 5), "5 (no usable voice configuration in hwconfig/voice.conf)");
    EXPECT_EQ(CodeWords(CodeKind::Http, -404), "-404 (HTTP status 404)");
    EXPECT_EQ(CodeWords(CodeKind::Http, -99), "-99 (unknown code)");
    EXPECT_EQ(CodeWords(CodeKind::AccountStatus, 17), "17 (unknown code)");
}

}  // namespace

// The field buffers of the voice SDK interface and the parts of the interface that need
// no switch: results before start, notification registration, TLS helper.
#include <gtest/gtest.h>

#include <string>

#include "caas/caas.h"

namespace {

struct BufDeleter {
    void operator()(CAAS_XBUF_S* b) const { CAAS_XBufDelete(b); }
};
using Buf = std::unique_ptr<CAAS_XBUF_S, BufDeleter>;

TEST(CaasXBuf, FieldsKeepTheirKindAndMissingOnesGiveTheDefault) {
    Buf b(CAAS_XBufCreate("save password"));
    ASSERT_TRUE(b);
    ASSERT_EQ(CAAS_XBufAddFieldInt(b.get(), 2, 1), CAAS_OK);
    ASSERT_EQ(CAAS_XBufAddFieldInt(b.get(), 103, -7), CAAS_OK);
    ASSERT_EQ(CAAS_XBufAddFieldUlong(b.get(), 101, 4000000000u), CAAS_OK);
    ASSERT_EQ(CAAS_XBufAddFieldStr(b.get(), 1, "10010"), CAAS_OK);
    ASSERT_EQ(CAAS_XBufAddFieldStr(b.get(), 7, nullptr), CAAS_OK);

    EXPECT_EQ(CAAS_XBufGetFieldInt(b.get(), 2, 0), 1);
    EXPECT_EQ(CAAS_XBufGetFieldInt(b.get(), 103, 0), -7);
    EXPECT_EQ(CAAS_XBufGetFieldUlong(b.get(), 101, 0), 4000000000u);
    EXPECT_STREQ(CAAS_XBufGetFieldStr(b.get(), 1, "x"), "10010");
    EXPECT_STREQ(CAAS_XBufGetFieldStr(b.get(), 7, "x"), "");

    // Numeric kinds read each other as 32-bit two's complement; text is never a number and
    // a number never text.
    EXPECT_EQ(CAAS_XBufGetFieldUlong(b.get(), 103, 0), 0xFFFFFFF9u);
    EXPECT_EQ(CAAS_XBufGetFieldInt(b.get(), 101, 0), static_cast<int>(4000000000u));
    EXPECT_EQ(CAAS_XBufGetFieldInt(b.get(), 1, 42), 42);
    EXPECT_EQ(CAAS_XBufGetFieldUlong(b.get(), 1, 42u), 42u);
    EXPECT_STREQ(CAAS_XBufGetFieldStr(b.get(), 2, "dflt"), "dflt");

    // Missing fields: the defaults the voice module passes.
    EXPECT_EQ(CAAS_XBufGetFieldUlong(b.get(), 999, static_cast<unsigned>(-1)), 0xFFFFFFFFu);
    EXPECT_EQ(CAAS_XBufGetFieldInt(b.get(), 104, 0), 0);
    EXPECT_EQ(CAAS_XBufGetFieldStr(b.get(), 999, nullptr), nullptr);
}

TEST(CaasXBuf, AddingAFieldAgainReplacesIt) {
    Buf b(CAAS_XBufCreate(nullptr));
    CAAS_XBufAddFieldStr(b.get(), 5, "first");
    CAAS_XBufAddFieldInt(b.get(), 5, 9);
    EXPECT_EQ(CAAS_XBufGetFieldInt(b.get(), 5, 0), 9);
    EXPECT_STREQ(CAAS_XBufGetFieldStr(b.get(), 5, "gone"), "gone");
    CAAS_XBufAddFieldStr(b.get(), 5, "second");
    EXPECT_STREQ(CAAS_XBufGetFieldStr(b.get(), 5, ""), "second");
}

TEST(CaasXBuf, NullBufferIsHarmless) {
    EXPECT_EQ(CAAS_XBufAddFieldInt(nullptr, 1, 1), CAAS_ERR_PARAM);
    EXPECT_EQ(CAAS_XBufAddFieldUlong(nullptr, 1, 1), CAAS_ERR_PARAM);
    EXPECT_EQ(CAAS_XBufAddFieldStr(nullptr, 1, "x"), CAAS_ERR_PARAM);
    EXPECT_EQ(CAAS_XBufGetFieldInt(nullptr, 1, 3), 3);
    EXPECT_EQ(CAAS_XBufGetFieldUlong(nullptr, 1, 3u), 3u);
    EXPECT_STREQ(CAAS_XBufGetFieldStr(nullptr, 1, "d"), "d");
    CAAS_XBufDelete(nullptr);
}

TEST(CaasApi, EverythingFailsCleanlyBeforeStart) {
    EXPECT_EQ(CAAS_UserLogin("+86", 0, "pw", 0, nullptr), CAAS_ERR_STATE);
    EXPECT_EQ(CAAS_UserLogout(0), CAAS_ERR_STATE);
    EXPECT_EQ(CAAS_CallAudio("100", 0, 0), 0u);
    EXPECT_EQ(CAAS_CallAudioAccept(1, 0, 0), CAAS_ERR_STATE);
    EXPECT_EQ(CAAS_CallTerm(1, 0), CAAS_ERR_STATE);
    EXPECT_EQ(CAAS_CallSendDtmf(1, 1), CAAS_ERR_STATE);
    EXPECT_EQ(CAAS_CallGetInfoStr(1, 6), nullptr);
    EXPECT_EQ(CAAS_SysDestroy(), CAAS_OK);
    EXPECT_EQ(CAAS_SysInit(nullptr, "log.txt", "v"), CAAS_ERR_PARAM);
}

void Handler(CAAS_XBUF) {}

TEST(CaasApi, NotificationNamesAreChecked) {
    const char* names[] = {CAAS_NTY_USER_STATUS_CHANGED, CAAS_NTY_CALL_INVITATION, CAAS_NTY_CALL_STATUS_CHANGED,
                           CAAS_NTY_CALL_ALERTING,       CAAS_NTY_CALL_CONNECTED,  CAAS_NTY_CALL_TERMED};
    for (const char* n : names) EXPECT_EQ(CAAS_NtyRecvReg(Handler, n), CAAS_OK) << n;
    EXPECT_STREQ(CAAS_NTY_CALL_TERMED, "NTY_CAAS_CALL_TERMED");
    EXPECT_EQ(CAAS_NtyRecvReg(Handler, "NTY_CAAS_CALL_RINGING"), CAAS_ERR_NOT_FOUND);
    EXPECT_EQ(CAAS_NtyRecvReg(Handler, nullptr), CAAS_ERR_PARAM);
    EXPECT_EQ(CAAS_NtyRecvReg(nullptr, CAAS_NTY_CALL_TERMED), CAAS_ERR_PARAM);
    EXPECT_EQ(CAAS_SysLoadTls(&CAAS_SvnTlsHelper), CAAS_OK);
    EXPECT_EQ(CAAS_SysLoadTls(nullptr), CAAS_ERR_PARAM);
}

}  // namespace

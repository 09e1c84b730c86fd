// The command protocol of the command window: state checks, payload splitting, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandProtocol.h"
#include "support/LogCapture.h"

using dctest::LogCapture;

namespace {

// Records what HandleCommand posts instead of acting on it. The default state 0 is one in which a
// login is accepted.
struct FakeTarget : app::ICommandTarget {
    int32_t state = 0;
    std::vector<std::string> posts;  // "login:<id>|<secret>" / "logout:<id>|<secret>"
    int32_t GetState() override { return state; }
    void PostLogin(const std::string& id, const std::string& secret) override { posts.push_back("login:" + id + "|" + secret); }
    void PostLogout(const std::string& id, const std::string& secret) override { posts.push_back("logout:" + id + "|" + secret); }
};

// The payload is a std::string because one case has a NUL byte inside.
struct PayloadCase {
    std::string payload;
    std::string id;
    std::string secret;
};

class PayloadSplit : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadSplit, LoginPostsTheSplitFields) {
    const PayloadCase& c = GetParam();
    FakeTarget target;
    // The size is passed apart from the data, so bytes after a NUL are handed over as well.
    EXPECT_EQ(1, app::HandleCommand(target, app::kCommandLogin, c.payload.data(), c.payload.size()));
    ASSERT_EQ(1u, target.posts.size());
    EXPECT_EQ("login:" + c.id + "|" + c.secret, target.posts[0]);
}

// The cases fix the splitting rules: leading separators are skipped, a run of them counts as one,
// and a third field is dropped, so "a#b#c" gives "a" and "b". A NUL ends the text: in the six
// bytes of "ab\0#cd" the separator comes after it, which leaves "ab" and an empty secret. The last
// case, 199 bytes, is the longest payload shown to pass.
INSTANTIATE_TEST_SUITE_P(Payloads, PayloadSplit,
                         ::testing::Values(PayloadCase{"1001#s3cret", "1001", "s3cret"},
                                           PayloadCase{"1001", "1001", ""},
                                           PayloadCase{"#1001", "1001", ""},
                                           PayloadCase{"1001##s3cret", "1001", "s3cret"},
                                           PayloadCase{"###1001###s3cret###", "1001", "s3cret"},
                                           PayloadCase{"a#b#c", "a", "b"},
                                           PayloadCase{"", "", ""},
                                           PayloadCase{"#", "", ""},
                                           PayloadCase{std::string("ab\0#cd", 6), "ab", ""},
                                           PayloadCase{std::string(199, 'x'), std::string(199, 'x'), ""}));

TEST(CommandProtocol, StateDecidesWhetherACommandIsPosted) {
    // State 1 refuses a login and accepts a logout; 0 and 2 do the reverse. A login refused for
    // its state is logged as information, a refused logout not at all, and an unknown code as an
    // error in either state tried.
    struct Row {
        uint32_t code;
        int32_t state;
        int result;
        const char* log;  // expected log line, or "" for none
    } rows[] = {
        {app::kCommandLogin, 0, 1, ""},
        {app::kCommandLogin, 2, 1, ""},
        {app::kCommandLogin, 1, 0, "I:多个客户端登录"},
        {app::kCommandLogout, 1, 1, ""},
        {app::kCommandLogout, 0, 0, ""},
        {app::kCommandLogout, 2, 0, ""},
        {3, 0, 0, "E:无法识别的命令"},
        {0, 1, 0, "E:无法识别的命令"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("code " + std::to_string(r.code) + " state " + std::to_string(r.state));
        FakeTarget target;
        target.state = r.state;
        LogCapture log;
        const char payload[] = "7#x";
        // The length 3 leaves out the literal's closing NUL.
        EXPECT_EQ(r.result, app::HandleCommand(target, r.code, payload, 3));
        // Result 1 and exactly one post go together; a refusal posts nothing.
        EXPECT_EQ(r.result == 1 ? 1u : 0u, target.posts.size());
        if (*r.log) {
            ASSERT_EQ(1u, log.Lines().size());
            EXPECT_EQ(r.log, log.Lines()[0].Tagged());
        } else {
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

TEST(CommandProtocol, PayloadThatDoesNotFitIsRefused) {
    // 200 is the first size refused, one above the longest payload accepted in the split cases.
    for (size_t size : {size_t(200), size_t(201), size_t(4096)}) {
        FakeTarget target;
        LogCapture log;
        std::string payload(size, 'y');
        EXPECT_EQ(0, app::HandleCommand(target, app::kCommandLogin, payload.data(), payload.size()));
        EXPECT_TRUE(target.posts.empty());
        ASSERT_EQ(1u, log.Lines().size());
        // rfind from position 0 can match only at the start, so this checks the prefix and leaves
        // the wording free.
        EXPECT_EQ(0u, log.Lines()[0].Tagged().rfind("E:", 0));
    }
}

TEST(CommandProtocol, NullDataWithASizeIsRefused) {
    FakeTarget target;
    EXPECT_EQ(0, app::HandleCommand(target, app::kCommandLogin, nullptr, 5));
    // Null with size 0 counts as an empty payload and is posted with both fields empty. The single
    // post counted below also proves that the call before it posted nothing.
    EXPECT_EQ(1, app::HandleCommand(target, app::kCommandLogin, nullptr, 0));
    ASSERT_EQ(1u, target.posts.size());
    EXPECT_EQ("login:|", target.posts[0]);
}

}  // namespace

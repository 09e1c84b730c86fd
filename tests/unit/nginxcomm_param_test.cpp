// CHttpParamMaker (the login form body) and the masking of secrets in logged text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "nginxcomm/HttpParamMaker.h"
#include "nginxcomm/LogMask.h"

using DuRezoviz::CHttpParamMaker;
using DuRezoviz::MaskSecrets;

namespace {

struct ParamCase {
    const char* name;
    // A vector of pairs keeps the order of insertion, which the expected body depends on, and
    // would allow a repeated key.
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;
    // Expected Complete(): false once a pair has been left out, even if later pairs fit, as with
    // "b" after the 1024-character "k" pair.
    bool complete;
};

TEST(NginxCommParamMaker, BuildsFormBodies) {
    const ParamCase cases[] = {
        {"no pairs", {}, "", true},
        {"login body", {{"callid", "agent1"}, {"callsecret", "s3cret"}}, "callid=agent1&callsecret=s3cret", true},
        {"empty values", {{"callid", ""}, {"callsecret", ""}}, "callid=&callsecret=", true},
        {"values kept as given", {{"callid", "a b"}, {"callsecret", "x&y=z%20+"}}, "callid=a b&callsecret=x&y=z%20+", true},
        {"value ending in ampersand keeps it", {{"a", "1&"}, {"b", "2"}}, "a=1&&b=2", true},
        {"one pair", {{"only", "1"}}, "only=1", true},
        // "k=" + value + "&" is 1023 characters: the largest pair that fits.
        {"largest pair", {{"k", std::string(1020, 'v')}}, "k=" + std::string(1020, 'v'), true},
        {"pair one over is left out whole", {{"a", "1"}, {"k", std::string(1021, 'v')}, {"b", "2"}}, "a=1&b=2", false},
    };
    for (const ParamCase& c : cases) {
        CHttpParamMaker m;
        // The loop takes no result from AddParam; a pair left out shows only in the body and in
        // Complete().
        for (const auto& p : c.params) m.AddParam(p.first, p.second);
        EXPECT_EQ(m.GetParamString(), c.body) << c.name;
        // Reading must not change the body: dropping the final separator a second time would eat
        // into the last value.
        EXPECT_EQ(m.GetParamString(), c.body) << c.name << " (second call)";
        EXPECT_EQ(m.Complete(), c.complete) << c.name;
    }
}

TEST(NginxCommParamMaker, BodyNeverExceedsItsBuffer) {
    // Five pairs of 1000 characters: four fit in 4095, the fifth is left out.
    CHttpParamMaker m;
    // Each pair is "pN=" (3) + 996 + "&" (1) = 1000 characters, so four take 4000 and the 95 left
    // cannot hold a fifth. The fill letter moves with i, so p3 is all 'd'.
    for (int i = 0; i < 5; ++i) m.AddParam("p" + std::to_string(i), std::string(996, 'a' + i));
    std::string body = m.GetParamString();
    EXPECT_LE(body.size(), CHttpParamMaker::kMaxBodyChars);
    EXPECT_FALSE(m.Complete());
    // Not even the key of the fifth pair may appear, since a cut value would be posted as if it
    // were real.
    EXPECT_EQ(body.find("p4="), std::string::npos);
    EXPECT_NE(body.find("p3=" + std::string(996, 'd')), std::string::npos);
    EXPECT_NE(body.back(), '&');
    // A small pair after the one that did not fit still gets in.
    m.AddParam("z", "1");
    // The body grows from 3999 to 4003 characters; the "&" before z shows that the earlier read
    // did not cost the separator between pairs.
    EXPECT_EQ(m.GetParamString().substr(m.GetParamString().size() - 4), "&z=1");
}

// Two rules are checked together: the value after a pwd key is masked whatever the secret, and
// each occurrence of a non-empty secret is masked wherever it stands. Quotes around a value stay,
// and none is added to a value cut short.
TEST(NginxCommLogMask, MasksPasswordValuesAndTheSecret) {
    const struct {
        const char* name;
        std::string in;
        std::string secret;
        std::string out;
    } cases[] = {
        {"quoted json value", R"({"status":"success","data":{"ims":"x","pwd":"hunter2",)", "",
         R"({"status":"success","data":{"ims":"x","pwd":"***",)"},
        {"cut inside the value", R"({"pwd":"hunt)", "", R"({"pwd":"***)"},
        {"escaped quote inside", R"({"pwd":"a\"b","x":1})", "", R"({"pwd":"***","x":1})"},
        {"blanks around colon", R"({"pwd" :  "zz9"})", "", R"({"pwd" :  "***"})"},
        {"bare value", R"(pwd=abc&x=1)", "", R"(pwd=***&x=1)"},
        {"number value", R"({"pwd":12345})", "", R"({"pwd":***})"},
        {"upper-case key", R"({"PWD":"q"})", "", R"({"PWD":"***"})"},
        {"two keys", R"("pwd":"a","pwd":"b")", "", R"("pwd":"***","pwd":"***")"},
        {"pwd as a value is left", R"({"x":"pwd"})", "", R"({"x":"pwd"})"},
        {"no key", "<html>502</html>", "", "<html>502</html>"},
        {"secret anywhere", "echo callsecret=Zx91Zx91 again Zx91Zx91", "Zx91Zx91", "echo callsecret=*** again ***"},
        {"empty text", "", "s", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in, c.secret), c.out) << c.name;
}

}  // namespace

// Peer text made safe for one log line.
#include <gtest/gtest.h>

#include <string>

#include "durezoviz/LogText.h"

using DuRezoviz::PeerText;

namespace {

// The UTF-8 form of U+FFFD. The cases expect one for each rejected byte, not one for each broken
// sequence: the cut-off pair E4 B8 gives two.
const char kFffd[] = "\xEF\xBF\xBD";

TEST(LogText, PeerText) {
    const struct {
        const char* name;
        // A std::string rather than a C string, because one row starts with a NUL byte. That row
        // passes its length, 7, explicitly; built from a bare literal it would end up empty.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "caller = 13900001111", "caller = 13900001111"},
        {"empty", "", ""},
        {"line breaks cannot start a line", "a\r\nE [x] forged", "a\\x0D\\x0AE [x] forged"},
        {"other controls and DEL", std::string("\x00\x01\x1B[2J\x7F", 7), "\\x00\\x01\\x1B[2J\\x7F"},
        {"tab is a control too", "a\tb", "a\\x09b"},
        {"Chinese and 4-byte UTF-8 kept", "登录\xF0\x9F\x93\x9E", "登录\xF0\x9F\x93\x9E"},
        {"lone continuation byte", "a\x80z", std::string("a") + kFffd + "z"},
        {"overlong encoding", "\xC0\x80", std::string(kFffd) + kFffd},
        {"UTF-16 surrogate", "\xED\xA0\x80", std::string(kFffd) + kFffd + kFffd},
        {"truncated at the end", "\xE4\xB8", std::string(kFffd) + kFffd},
        {"truncated before ASCII", "\xE4\xB8x", std::string(kFffd) + kFffd + "x"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::string(kFffd) + kFffd + kFffd + kFffd},
        {"never a lead byte", "\xF5\xFF", std::string(kFffd) + kFffd},
        {"byte-order mark is valid text", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(PeerText(c.in), c.out) << c.name;
}

}  // namespace

// framework/FilePath.h: UTF-8 <-> UTF-16, and files in a folder named in Chinese created,
// written, read, renamed and removed under their real names; the log file header.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "framework/FilePath.h"
#include "support/ChineseFolder.h"
#include "support/TempDir.h"

using namespace DuRezoviz;
namespace fs = std::filesystem;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
#ifdef _WIN32
const bool kWindows = true;
#else
const bool kWindows = false;
#endif

TEST(FilePathText, Utf8ToUtf16AndBack) {
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"empty", "", u""},
        {"ASCII with a blank", "log/a b.txt", u"log/a b.txt"},
        {"Chinese", "拨号 客户端", u"拨号 客户端"},
        {"two-byte letters", "Zürich é", u"Zürich é"},
        {"beyond the BMP: a surrogate pair", "\xF0\x9F\x93\x9E", u"\U0001F4DE"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const Case& c : cases) {
        std::u16string wide;
        EXPECT_TRUE(Utf8ToUtf16(c.utf8, wide)) << c.what;
        EXPECT_EQ(wide, c.utf16) << c.what;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;
    }
}

TEST(FilePathText, BytesThatAreNotUtf8AreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"stray continuation byte", "a\x80"},
        {"sequence cut at the end", "\xE6\x8B"},
        {"sequence cut by ASCII", "\xE6\x8B" "a"},
        {"overlong slash", "\xC0\xAF"},
        {"overlong three-byte form", "\xE0\x80\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"F5 lead byte", "\xF5\x80\x80\x80"},
        {"GBK bytes of 中文", "\xD6\xD0\xCE\xC4"},
    };
    for (const Case& c : cases) {
        std::u16string wide = u"left over";
        EXPECT_FALSE(Utf8ToUtf16(c.bytes, wide)) << c.what;
        EXPECT_TRUE(wide.empty()) << c.what;
    }
}

TEST(FilePathText, LoneSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD83D)) + u"a"), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(Utf16ToUtf8(u"a" + std::u16string(1, char16_t(0xDC00))), "a\xEF\xBF\xBD");
}

class ChineseFolderFiles : public ::testing::Test {
protected:
    dctest::TempDir tmp{"dcpath"};
    dctest::ChineseFolder folder{tmp};
};

TEST_F(ChineseFolderFiles, FileIsCreatedWrittenReadRenamedAndRemovedUnderItsRealName) {
    const std::string name = folder.Utf8Of("通话 记录.txt");
    const fs::path real = folder.native / DC_NATIVE_NAME("通话 记录.txt");
    const std::string text = "第一行\n second line\n";

    std::FILE* out = OpenFile(name, "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    ASSERT_TRUE(fs::exists(real)) << "the file did not land under its Chinese name";
    EXPECT_EQ(fs::file_size(real), text.size());

    std::string back;
    ASSERT_TRUE(ReadWholeFile(name, back));
    EXPECT_EQ(back, text);

    const std::string moved = folder.Utf8Of("旧的 记录.1.txt");
    ASSERT_TRUE(RenameFile(name, moved));
    EXPECT_FALSE(fs::exists(real));
    EXPECT_TRUE(fs::exists(folder.native / DC_NATIVE_NAME("旧的 记录.1.txt")));
    EXPECT_EQ(PathToUtf8(PathFromUtf8(moved)), moved);

    ASSERT_TRUE(RemoveFile(moved));
    EXPECT_FALSE(fs::exists(folder.native / DC_NATIVE_NAME("旧的 记录.1.txt")));
}

TEST_F(ChineseFolderFiles, FoldersAreMadeThroughThePathFromUtf8) {
    std::error_code ec;
    ASSERT_TRUE(fs::create_directories(PathFromUtf8(folder.Utf8Of("录音/今天")), ec)) << ec.message();
    EXPECT_TRUE(fs::is_directory(folder.native / DC_NATIVE_NAME("录音") / DC_NATIVE_NAME("今天")));
}

TEST_F(ChineseFolderFiles, MissingFilesAndBadNamesFailCleanly) {
    const std::string missing = folder.Utf8Of("不存在.txt");
    std::string text = "old";
    EXPECT_EQ(OpenFile(missing, "rb"), nullptr);
    EXPECT_FALSE(ReadWholeFile(missing, text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(RenameFile(missing, folder.Utf8Of("别的.txt")));
    EXPECT_FALSE(RemoveFile(missing));
    // A NUL would cut the name short in the C calls: refused rather than opening "a".
    EXPECT_EQ(OpenFile(folder.Utf8Of(std::string("a\0b", 3)), "wb"), nullptr);
    EXPECT_FALSE(fs::exists(folder.native / "a"));
#ifdef _WIN32
    // Not UTF-8: no name on Windows (POSIX names are bytes and take it).
    EXPECT_EQ(OpenFile(folder.Utf8Of("\xD6\xD0.txt"), "wb"), nullptr);
    EXPECT_TRUE(PathFromUtf8("\xD6\xD0").empty());
#endif
}

TEST_F(ChineseFolderFiles, ReadWholeFileStopsPastItsLimit) {
    const std::string name = folder.Utf8Of("大.txt");
    std::FILE* out = OpenFile(name, "wb");
    ASSERT_NE(out, nullptr);
    const std::string big(20000, 'x');
    std::fwrite(big.data(), 1, big.size(), out);
    std::fclose(out);
    std::string text;
    ASSERT_TRUE(ReadWholeFile(name, text, 1000));
    EXPECT_GT(text.size(), 1000u);
    EXPECT_LT(text.size(), big.size());
    ASSERT_TRUE(ReadWholeFile(name, text, big.size()));
    EXPECT_EQ(text, big);
}

// A new (or empty) log file gets the header, BOM on Windows only; appending adds none.
TEST_F(ChineseFolderFiles, LogFileHeaderOnlyInNewFiles) {
    EXPECT_EQ(std::string(kLogFileHeader), kWindows ? kBom : "");
    const std::string name = folder.Utf8Of("日志 文件.txt");
    const std::string header = kWindows ? kBom : "";

    long size = -1;
    std::FILE* f = OpenLogFile(name, size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(size, static_cast<long>(header.size()));
    std::fputs("第一行\n", f);
    std::fclose(f);

    f = OpenLogFile(name, size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(size, static_cast<long>(header.size() + std::string("第一行\n").size()));
    std::fputs("第二行\n", f);
    std::fclose(f);

    std::string text;
    ASSERT_TRUE(ReadWholeFile(name, text));
    EXPECT_EQ(text, header + "第一行\n第二行\n");

    // An empty file left behind counts as new.
    std::fclose(OpenFile(name, "wb"));
    f = OpenLogFile(name, size);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_TRUE(ReadWholeFile(name, text));
    EXPECT_EQ(text, header);

    EXPECT_EQ(OpenLogFile(folder.Utf8Of("没有/这个.txt"), size), nullptr);
}

}  // namespace

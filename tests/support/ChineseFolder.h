#pragma once
// ChineseFolder: ".../用户/张三/拨号 客户端" made inside a TempDir, the kind of folder agents
// install the client in. Its path comes two ways: as UTF-8 text, which the program hands
// around, and as a std::filesystem::path built from wide literals on Windows (from the
// bytes elsewhere), independent of the program's own conversion, so that a test can see
// under which name a file really landed.
#include <filesystem>
#include <string>
#include <system_error>

#include "framework/FilePath.h"
#include "support/TempDir.h"

#ifdef _WIN32
#define DC_NATIVE_NAME(s) L##s
#else
#define DC_NATIVE_NAME(s) s
#endif

namespace dctest {

struct ChineseFolder {
    explicit ChineseFolder(const TempDir& tmp)
        : native(tmp.Path() / DC_NATIVE_NAME("用户") / DC_NATIVE_NAME("张三") / DC_NATIVE_NAME("拨号 客户端")),
          utf8(DuRezoviz::PathToUtf8(tmp.Path()) + "/用户/张三/拨号 客户端") {
        std::error_code ec;
        std::filesystem::create_directories(native, ec);
    }
    // A file inside, as UTF-8 text.
    std::string Utf8Of(const std::string& name) const { return utf8 + "/" + name; }

    const std::filesystem::path native;
    const std::string utf8;
};

}  // namespace dctest

/*
 * Gets random bytes from the system's preferred generator, and the running program's directory as
 * UTF-8 by cutting the module path after its last separator.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "durezoviz/Util.h"
#include "framework/FilePath.h"

namespace DuRezoviz {

bool OsRandomBytes(void* buf, size_t n) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

bool GetExeDirPath(std::string& dir) {
    std::vector<wchar_t> buf(MAX_PATH);
    DWORD len = 0;
    for (;;) {
        len = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (len == 0) return false;
        // A cut path returns the full buffer size, a complete one its length without the NUL, so
        // only a smaller value is accepted.
        if (len < buf.size()) break;
        if (buf.size() >= 32768) return false;
        buf.resize(buf.size() * 2);  // truncated: try a larger buffer
    }
    std::wstring path(buf.data(), len);
    size_t sep = path.find_last_of(L"\\/");
    if (sep == std::wstring::npos) return false;
    path.resize(sep);
    path.push_back(L'\\');
    dir = Utf8FromWide(path);
    return true;
}

}  // namespace DuRezoviz

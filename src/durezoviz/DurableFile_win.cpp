/*
 * Writes small files through to the disk with Win32 calls. One helper opens, writes, flushes and
 * closes for all three operations; replacing runs it on a temporary file beside the target, then
 * moves that over the target.
 */
#include <windows.h>

#include "durezoviz/DurableFile.h"
#include "framework/FilePath.h"

namespace DuRezoviz {

namespace {

// Opens (made when missing), writes, flushes and closes; false when any step fails.
// append: at the end; otherwise the file is emptied first.
bool WriteSynced(const std::string& utf8Path, bool append, const std::string& bytes) {
    std::wstring path;
    if (!WidePath(utf8Path, path)) return false;
    // FILE_APPEND_DATA without general write access makes each write land at the end of the file.
    HANDLE h = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        DWORD n = 0;
        // 150000 bytes go out as 65536, 65536 and 18928.
        const DWORD want = static_cast<DWORD>(bytes.size() - done > 65536 ? 65536 : bytes.size() - done);
        // A write that reports success but moves no bytes counts as failure, otherwise the loop
        // would never end.
        ok = WriteFile(h, bytes.data() + done, want, &n, nullptr) != 0 && n > 0;
        done += n;
    }
    if (ok) ok = FlushFileBuffers(h) != 0;
    if (!CloseHandle(h)) ok = false;
    return ok;
}

}  // namespace

bool DurableAppend(const std::string& utf8Path, const std::string& bytes) {
    return WriteSynced(utf8Path, true, bytes);
}

bool DurableTruncate(const std::string& utf8Path) { return WriteSynced(utf8Path, false, std::string()); }

bool DurableReplace(const std::string& utf8Path, const std::string& bytes) {
    const std::string temp = utf8Path + ".new";
    std::wstring wideTemp, widePath;
    // Both paths are converted before anything is written, so a bad one leaves no temporary file.
    if (!WidePath(temp, wideTemp) || !WidePath(utf8Path, widePath)) return false;
    if (!WriteSynced(temp, false, bytes)) {
        DeleteFileW(wideTemp.c_str());
        return false;
    }
    if (!MoveFileExW(wideTemp.c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(wideTemp.c_str());
        return false;
    }
    return true;
}

}  // namespace DuRezoviz

#pragma once
// File paths are UTF-8 everywhere in the program. On Windows they become UTF-16 here, at the
// file-system calls, and nowhere else: the narrow Win32 and CRT calls read a path in the ANSI
// code page and miss every file in a folder named outside it (an agent's profile or install
// folder named in Chinese). On POSIX the bytes go to the plain calls unchanged.
// Header only: the voice SDK layer uses it too.
//
//   std::FILE* f = OpenFile(dir + "ZURaziRorodi.xml", "rb");
//   std::string text;  ReadWholeFile(path, text, 64 * 1024);
//   RenameFile(path, path + ".1");  RemoveFile(path);
//   std::filesystem::create_directories(PathFromUtf8(dir), ec);
//   long size = 0;  std::FILE* log = OpenLogFile(path, size);   // header written when new
//   StartLogFile(fileOpenedElsewhere, size);                      // the same for a FILE* in hand
//
// Log files start with kLogFileHeader: a UTF-8 byte-order mark on Windows, so that Notepad
// of older Windows reads their Chinese text as UTF-8; nothing elsewhere.
// Safe from any thread.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace DuRezoviz {

// UTF-8 to UTF-16, strict: false (out cleared) for bytes that are not UTF-8 (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF).
inline bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
    out.clear();
    out.reserve(in.size());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) cp = c, len = 1;
        else if (c >= 0xC2 && c <= 0xDF) cp = c & 0x1Fu, len = 2;
        else if (c >= 0xE0 && c <= 0xEF) cp = c & 0x0Fu, len = 3;
        else if (c >= 0xF0 && c <= 0xF4) cp = c & 0x07u, len = 4;
        else {
            out.clear();
            return false;
        }
        if (n - i < len) {
            out.clear();
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0u) != 0x80u) {
                out.clear();
                return false;
            }
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.clear();
            return false;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FFu));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return true;
}

// UTF-16 to UTF-8; a lone surrogate (Windows file names may hold one) becomes U+FFFD.
inline std::string Utf16ToUtf8(const std::u16string& in) {
    std::string out;
    out.reserve(in.size() * 3);
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

// The wide form of a UTF-8 path for the Win32 and CRT calls. False for text that is not
// UTF-8 or holds a NUL (the C calls would cut the path there).
inline bool WidePath(const std::string& utf8, std::wstring& out) {
    out.clear();
    std::u16string u16;
    if (utf8.find('\0') != std::string::npos || !Utf8ToUtf16(utf8, u16)) return false;
    out.assign(u16.begin(), u16.end());
    return true;
}

inline std::string Utf8FromWide(const std::wstring& wide) {
    return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}
#endif

// fopen of a UTF-8 path. Null (errno set) when it cannot be opened.
inline std::FILE* OpenFile(const std::string& utf8Path, const char* mode) {
#ifdef _WIN32
    std::wstring path, wmode;
    if (!WidePath(utf8Path, path) || !WidePath(mode, wmode)) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(path.c_str(), wmode.c_str());
#else
    if (utf8Path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(utf8Path.c_str(), mode);
#endif
}

// The bytes of a file. Stops once more than limit bytes are read (out.size() > limit then
// tells that the file is larger). False when it cannot be opened or read.
inline bool ReadWholeFile(const std::string& utf8Path, std::string& out, size_t limit = static_cast<size_t>(-1)) {
    out.clear();
    std::FILE* f = OpenFile(utf8Path, "rb");
    if (!f) return false;
    char buf[8192];
    size_t got = 0;
    while (out.size() <= limit && (got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// rename: fails where `to` exists on Windows (remove it first), replaces it on POSIX.
inline bool RenameFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
    std::wstring f, t;
    return WidePath(from, f) && WidePath(to, t) && _wrename(f.c_str(), t.c_str()) == 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

inline bool RemoveFile(const std::string& utf8Path) {
#ifdef _WIN32
    std::wstring path;
    return WidePath(utf8Path, path) && _wremove(path.c_str()) == 0;
#else
    return std::remove(utf8Path.c_str()) == 0;
#endif
}

// A std::filesystem::path of a UTF-8 path (built from the wide form on Windows). Text that
// is not UTF-8 gives an empty path, on which every file-system call fails.
inline std::filesystem::path PathFromUtf8(const std::string& utf8) {
#ifdef _WIN32
    std::wstring w;
    if (!WidePath(utf8, w)) return std::filesystem::path();
    return std::filesystem::path(w);
#else
    return std::filesystem::path(utf8);
#endif
}

inline std::string PathToUtf8(const std::filesystem::path& p) {
#ifdef _WIN32
    return Utf8FromWide(p.wstring());
#else
    return p.string();
#endif
}

#ifdef _WIN32
inline constexpr char kLogFileHeader[] = "\xEF\xBB\xBF";
#else
inline constexpr char kLogFileHeader[] = "";
#endif
inline constexpr size_t kLogFileHeaderSize = sizeof(kLogFileHeader) - 1;

// Starts a log file just opened for appending: a file that is new or empty gets
// kLogFileHeader first (flushed); one with content is left as it is. size: the file's size
// afterwards. False (errno set) when the header cannot be written. The logger's rotating
// sink calls it for each file it opens, OpenLogFile below for the voice SDK's log.
inline bool StartLogFile(std::FILE* f, long& size) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    if (size < 0) size = 0;
    if (size == 0 && kLogFileHeaderSize > 0) {
        if (std::fwrite(kLogFileHeader, 1, kLogFileHeaderSize, f) != kLogFileHeaderSize || std::fflush(f) != 0)
            return false;
        size = static_cast<long>(kLogFileHeaderSize);
    }
    return true;
}

// Opens a log file for appending (its folder must exist), started as StartLogFile does.
// size: the file's size afterwards. Null (errno set) when it cannot be opened or the
// header not written.
inline std::FILE* OpenLogFile(const std::string& utf8Path, long& size) {
    size = 0;
    std::FILE* f = OpenFile(utf8Path, "ab");
    if (!f) return nullptr;
    if (!StartLogFile(f, size)) {
        std::fclose(f);
        size = 0;
        return nullptr;
    }
    return f;
}

}  // namespace DuRezoviz

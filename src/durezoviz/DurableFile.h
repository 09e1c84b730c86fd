#pragma once
// Small files whose every change is on the disk when the call returns (fsync on POSIX,
// FlushFileBuffers on Windows), for records that must survive a crash of the process or
// of the machine. Paths are UTF-8 (framework/FilePath.h). Each call opens and closes the
// file: meant for a few writes a minute, not for streams.
//
// Safe from any thread for different files; one file is written by one thread at a time.
#include <string>

namespace DuRezoviz {

// Appends bytes at the end of the file (made when missing). False when the file cannot be
// opened, written or synced; part of the bytes may then be in it (a torn write, which the
// file's reader must tolerate).
bool DurableAppend(const std::string& utf8Path, const std::string& bytes);

// Empties the file (made when missing). False on failure.
bool DurableTruncate(const std::string& utf8Path);

// Replaces the file's content as one step: a temporary file beside it (path + ".new") is
// written and synced, then renamed over it, and on POSIX the folder synced. A crash leaves
// either the old content or the new. False on failure (the old content stays).
bool DurableReplace(const std::string& utf8Path, const std::string& bytes);

}  // namespace DuRezoviz

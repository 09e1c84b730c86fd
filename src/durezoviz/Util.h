#pragma once
#include <string>

namespace DuRezoviz {

// A new version-4 UUID from the OS random source: 36 characters, lower case.
std::string GenerateUUID();

// The directory of the running executable, ending with a path separator.
bool GetExeDirPath(std::string& dir);

}  // namespace DuRezoviz

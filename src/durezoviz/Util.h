#pragma once
#include <cstddef>
#include <string>

namespace DuRezoviz {

// n random bytes from the program's cryptographic generator (framework/Random.h, seeded
// from the OS); false when the OS gives no seed. Any thread.
bool RandomBytes(void* buf, size_t n);
// A new version-4 UUID from RandomBytes: 36 characters, lower case; empty without a seed.
std::string GenerateUUID();

// The directory of the running executable, ending with a path separator.
bool GetExeDirPath(std::string& dir);

}  // namespace DuRezoviz

#pragma once
// The native socket handle of this platform.
#include <cstdint>

namespace DuRezoviz {
#ifdef _WIN32
using SocketHandle = uintptr_t;  // SOCKET
constexpr SocketHandle kInvalidSocket = ~static_cast<uintptr_t>(0);
#else
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
#endif
}  // namespace DuRezoviz

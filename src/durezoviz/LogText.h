#pragma once
// Text that came from a peer (a server body, a login service message, a far party's
// number), made safe to write into one log line: a peer must not be able to start a line
// of its own or break the file's encoding.
#include <string>

namespace DuRezoviz {

// Bytes below 0x20 and 0x7F become "\xNN" (upper-case hex); every byte that is not part
// of a well-formed UTF-8 sequence becomes U+FFFD. Everything else is kept as it is.
std::string PeerText(const std::string& text);

}  // namespace DuRezoviz

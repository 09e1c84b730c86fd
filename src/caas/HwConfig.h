#pragma once
// The SDK's hardware configuration: "<hwconfig folder>/voice.conf", lines of
//     key = value
// Blank lines and lines starting with '#' or ';' are skipped; blanks around key and value
// are trimmed. Keys:
//     engine             = switch       the engine behind the CAAS_* functions (only "switch")
//     switch_host        = 127.0.0.1    the voice switch (IPv4 address or host name)
//     switch_port        = 5070         required, 1..65535
//     connect_timeout    = 3            seconds (decimals allowed) for the TCP connect
//     register_timeout   = 5            seconds for the switch to answer a registration
//     reconnect_interval = 2            seconds between re-registrations after a lost link
//     unregister_timeout = 2            seconds to wait for the switch to confirm a logout
//     keepalive_interval = 30           seconds of silence from the switch before a PING (0: never)
// An unknown key or a bad value makes the configuration unusable (error says which line);
// a missing file too. The SDK then still starts, and every login fails with reason
// CAAS_REASON_NOT_CONFIGURED.
#include <string>

namespace caas {

struct HwConfig {
    bool usable = false;
    std::string error;  // why not usable, for the SDK log

    std::string engine = "switch";
    std::string switchHost = "127.0.0.1";
    int switchPort = 0;
    int connectTimeoutMs = 3000;
    int registerTimeoutMs = 5000;
    int reconnectIntervalMs = 2000;
    int unregisterTimeoutMs = 2000;
    int keepAliveIntervalMs = 30000;  // 0: no keep-alive

    // Parses the text of a voice.conf.
    static HwConfig Parse(const std::string& text);
    // Reads <dir>/voice.conf.
    static HwConfig Load(const std::string& dir);
};

// dir + separator + name, without doubling a separator dir already ends with.
std::string JoinPath(const std::string& dir, const std::string& name);
// The folder that holds path ("a/b/hwconfig" -> "a/b/", "hwconfig" -> "").
std::string ParentDir(const std::string& path);
// "/x", "\\x", "C:\\x", "C:/x".
bool IsAbsolutePath(const std::string& path);

}  // namespace caas

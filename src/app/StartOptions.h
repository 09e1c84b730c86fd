#pragma once
// What the client's own command line asks for, and the exit codes of the process.
//
// The client is started with no arguments by whoever starts it (a shortcut, the desktop
// application, a login script); --version and --help are answered without starting it: no
// instance guard, no log file, nothing read from its folder. Any other argument is ignored
// as it always was, so that a shortcut with stray arguments still starts the client.
#include <string>
#include <vector>

namespace app {

// Exit codes of ZURaziRorodi. A second instance ends quietly with kExitOk.
constexpr int kExitOk = 0;
constexpr int kExitStartFailed = 1;   // start-up failed: runtime folder, log, network layer, window
constexpr int kExitConfigFailed = 2;  // ZURaziRorodi.xml missing, unreadable, empty, not XML, wrong root

enum class StartAction { Run, Version, Help };

// args: the arguments after the program name.
StartAction ParseStartArgs(const std::vector<std::string>& args);

// The text printed for Version and Help, each ending with a line end.
std::string VersionText();
std::string HelpText();

}  // namespace app

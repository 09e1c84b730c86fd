/*
 * Decides from the command line whether the process prints a text and ends or runs as the client,
 * and supplies both texts. It keeps no state, so WinMain can use it before the instance mutex and
 * the logger exist.
 */
#include "app/StartOptions.h"

#include "DcVersion.h"

namespace app {

StartAction ParseStartArgs(const std::vector<std::string>& args) {
    // The first of the two that appears wins; everything else is ignored.
    for (const std::string& a : args) {
        // The match is exact and case-sensitive: "-V" asks for the version, "-v" is ignored.
        if (a == "--version" || a == "-V" || a == "/version") return StartAction::Version;
        if (a == "--help" || a == "-h" || a == "/?" || a == "/help") return StartAction::Help;
    }
    return StartAction::Run;
}

std::string VersionText() { return "ZURaziRorodi " DC_VERSION_TEXT "\n"; }

// The exit codes are spelled out here by hand and must be changed together with the kExit
// constants.
std::string HelpText() {
    return "usage: ZURaziRorodi [--version | --help]\n"
           "\n"
           "The dial client. Started without arguments it runs in the background until the\n"
           "desktop application (or `qvdialctl exit`) ends it; one instance per user session.\n"
           "It reads ZURaziRorodi.xml, ZURaziRorodiLogger.config and hwconfig/ from its own\n"
           "folder and writes its log there (see DEPLOY.txt).\n"
           "\n"
           "  --version   print the version and exit\n"
           "  --help      print this text and exit\n"
           "\n"
           "Exit codes: 0 ended normally (or another instance is already running),\n"
           "1 start-up failed, 2 ZURaziRorodi.xml cannot be loaded.\n";
}

}  // namespace app

#pragma once
// CMainModule: starts every part of the dial client in a fixed order and stops them in a
// fixed order. Initialize and Uninitialize run on the main thread only.
#include <string>

#include "framework/Singleton.h"

class CMainModule : public DuRezoviz::Singleton<CMainModule> {
public:
    CMainModule() = default;
    ~CMainModule() override = default;

    // Start order: executable directory (made current), logger, configuration, network
    // layer, URL client, voice SDK, dial module, voice module. True on success or when
    // already started.
    bool Initialize();
    // Stop order: voice module and dial module stop requests, join voice then dial thread,
    // destroy voice then dial module, voice SDK (call, user, system), URL client, network
    // layer, configuration. Always true; nothing when not started.
    bool Uninitialize();

    bool m_initialized = false;

    // Why the last Initialize failed, for the process's exit code and its stderr line
    // (app::kExitConfigFailed for the configuration, app::kExitStartFailed otherwise).
    int m_exitCode = 0;
    std::string m_failure;

private:
    bool DoInitialize();
};

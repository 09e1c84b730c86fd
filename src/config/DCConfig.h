#pragma once
// CDCConfig: the settings of the dial client, filled once from "ZURaziRorodi.xml" by
// CMainModule::Initialize on the main thread before any module thread starts, and
// read-only afterwards, so every thread reads the members directly without a lock.
//
// The object is normally reached through Singleton<CDCConfig>::Instance(); it can also be
// constructed directly (tests build a fresh one to start from the defaults).
#include <cstdint>
#include <string>
#include <vector>

#include "framework/Singleton.h"

namespace DuRezoviz {

// What the last Load found; the start-up refuses to run on anything but Loaded.
enum class ConfigLoadStatus {
    Loaded,      // read and parsed, with a "root" element
    Missing,     // no such file
    Unreadable,  // it exists but cannot be read (a folder, no permission)
    Empty,       // no element at all (empty file, or only white space / a declaration)
    NotXml,      // not well-formed XML
    NoRoot,      // well-formed, but its top-level element is not "root"
};

class CDCConfig : public Singleton<CDCConfig> {
public:
    static const char* const kDefaultLoginUrl;

    // Built-in defaults; the file overrides what it names.
    CDCConfig();

    // Reads the XML file at path. False when the file cannot be read or is not
    // well-formed XML, and then nothing changes. True otherwise, also when the file has
    // no "root" element or none of the keys: the keys it does give replace the defaults,
    // and the domain list becomes exactly the file's "Domain" texts (empty if none).
    // Integer texts are read like atoi (leading number, 0 when there is none), with
    // values beyond the 32-bit range clamped to it. Main thread, before the modules run.
    // m_loadStatus and m_loadProblem say afterwards what was found (also when it returns
    // true for a file without "root": the settings are the defaults then, and the
    // start-up treats it as a failed load).
    bool Load(const std::string& path);

    ConfigLoadStatus m_loadStatus = ConfigLoadStatus::Loaded;
    std::string m_loadProblem;  // in words, for the log and stderr; empty when Loaded
    // What the last successful Load ignored, one text each, in document order: elements
    // under "root" or "BusinessDomains" that are not keys (a misspelt <BusinesDomains> would
    // otherwise leave the defaults in place silently), keys without text, keys given twice.
    // The start-up logs each as a warning.
    std::vector<std::string> m_warnings;

    std::string m_loginUrl;
    int32_t m_ncLoginInterval;      // seconds between HTTP login attempts
    int32_t m_businessPort;         // dial server TCP port
    int32_t m_ncHeartbeatInterval;  // seconds between heartbeats
    int32_t m_rcsLoginInterval;     // seconds between voice login attempts
    int32_t m_ncTcpConnectInterval; // seconds between dial server connect attempts
    std::vector<std::string> m_businessDomains;  // tried in this order
};

// Decimal text to a 32-bit integer the way atoi reads it: leading white space, an optional
// sign, then digits up to the first non-digit; 0 when no digit follows. Out-of-range values
// are clamped to INT32_MIN / INT32_MAX (atoi itself would be undefined there).
int32_t ConfigAtoi(const char* text);

}  // namespace DuRezoviz

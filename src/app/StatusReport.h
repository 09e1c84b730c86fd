#pragma once
// The status query: what `qvdialctl status` prints. The running client answers with one JSON
// document of its parts: version and uptime, the dial session, the voice account, the line
// and its call, and the last error, every number also in words ("state": 1, "state_text":
// "logged in").
//
// Two steps. CollectStatus copies each owner's part under that owner's own lock (the dial
// session's state lock, the voice module's line lock, the voice engine's status and call
// table locks): no thread's data is read without its lock, and nothing waits for a module
// thread (a dial thread blocked in an HTTP login does not hold the answer up). BuildStatusJson
// turns the copies into the document: a plain function without threads or clocks.
//
// The parts are copied one after the other, not in one instant: a call that ends between
// two copies may show in the line and not in the engine's table. Each part is consistent in
// itself.
#include <cstdint>
#include <string>

#include "caas/EngineStatus.h"
#include "framework/QvTime.h"
#include "nginxcomm/DialSession.h"
#include "rcs/VoiceLineSession.h"

namespace app {

struct StatusSnapshot {
    std::string version;
    DuRezoviz::CQvTime started;  // monotonic: the process's start
    DuRezoviz::CQvTime monotonicNow;
    DuRezoviz::CQvTime wallNow;  // the clock of the line's connectedAt
    DialStatus dial;
    std::string dialServer;      // "host:port" of the open connection, empty when none
    caas::EngineStatus voice;    // voice.running false: no voice SDK runs
    LineStatus line;
};

// Words for the numbers of the document.
const char* DialStateText(int32_t state);
const char* LineStateText(LineState state);
const char* CallStateText(int state);

// The document, one line of compact JSON. Any thread; no clock read.
std::string BuildStatusJson(const StatusSnapshot& s);

// The running client's parts (main thread, while the modules exist; started: when the
// process started on the monotonic clock).
StatusSnapshot CollectStatus(DuRezoviz::CQvTime started);

// CollectStatus then BuildStatusJson, with the start time noted by NoteProcessStart.
std::string StatusJson();
void NoteProcessStart();

}  // namespace app

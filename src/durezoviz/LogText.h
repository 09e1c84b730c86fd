#pragma once
// Text that came from a peer, made safe to write into one log line: DuRezoviz::PeerText.
// The rule itself lives in framework/PeerText.h, shared with the voice SDK's log.
#include "framework/PeerText.h"

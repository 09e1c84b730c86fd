#pragma once
// The line protocol between the switch engine and a voice switch (sim/voice_switch.py is
// one; sim/README.md documents it for people). One message per line, ended by "\n" (a "\r"
// before it is dropped), fields separated by one space, at most kMaxLine bytes a line.
// Tokens (account, ref, number, nonce) are 1..128 bytes without blanks or control bytes.
//
//   switch -> engine                         engine -> switch
//   CHALLENGE <nonce>      (on connect)      REGISTER <account> <digest>
//   REGISTERED [<service number>]            UNREGISTER
//   REFUSED [<text>]                         CALL <ref> <number>
//   UNREGISTERED                             ACCEPT <ref>
//   INVITE <ref> <number>                    TERM <ref>
//   ALERTING <ref>                           DTMF <ref> <char>      char: 0-9 * # A-D
//   CONNECTED <ref>                          PONG
//   TERMED <ref> [<cause>]
//   PING                                     PING   (keep-alive; answered by PONG)
//   PONG
//
// digest = lower-case hex SHA-256 of  nonce ":" account ":" password  -- the password itself
// never crosses the wire. ref names a call on this connection: the engine makes "o<call ID>"
// for its outgoing calls, the switch makes refs beginning with "i" for incoming ones.
// cause: normal | busy | rejected | noanswer | offline | other.
#include <string>
#include <vector>

namespace caas {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxToken = 128;

struct SwitchLine {
    std::string verb;
    std::vector<std::string> args;
};

// Splits a line into verb and arguments. False for an empty line, a line with control
// bytes, or more than 8 fields.
bool ParseSwitchLine(const std::string& line, SwitchLine& out);

// 1..kMaxToken bytes, none of them a blank, a control byte or DEL.
bool IsToken(const std::string& s);

// The CAAS_CAUSE_* value of a cause word (CAAS_CAUSE_OTHER when unknown, CAAS_CAUSE_NORMAL
// when empty).
int CauseFromWord(const std::string& word);

std::string RegisterDigest(const std::string& nonce, const std::string& account, const std::string& password);

// A DTMF digit as the CAAS interface carries it (character code minus 48, 8 bits) back to
// its character; 0 when it is not one of 0-9 * # A-D.
char DtmfChar(unsigned char digit);

}  // namespace caas

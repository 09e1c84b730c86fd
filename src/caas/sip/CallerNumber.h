#pragma once
// The number of an incoming call's far party, as the dial server gets it. It comes from the
// user part of the INVITE's From, which anyone who can reach us writes: it must be a number
// the dial server can show, store and dial back, or the call is reported as from
// "anonymous" (the name SIP itself gives a caller without a number; the dial server echoes
// whichever text it got when it answers the call, so the call is still taken). Pure; safe
// from any thread.
//
// A number: an optional leading "+", then 1 to kMaxDigits of the digits and "*" and "#"
// (the keys of a phone). Percent escapes of the SIP URI (%23 for "#") are read, and the
// visual separators of telephone numbers ("-", ".", "(", ")") dropped, before the check.
#include <cstddef>
#include <string>

namespace caas::media {

struct CallerCheck {
    std::string number;     // what the dial server gets
    bool replaced = false;  // the raw text was not a number (log it, escaped)
};

constexpr size_t kMaxCallerDigits = 32;
constexpr const char* kAnonymousCaller = "anonymous";

CallerCheck CheckCaller(const std::string& raw);

}  // namespace caas::media

#pragma once
// Where the desktop application finds the command window, on both platforms.
//
// Windows: the hidden window of class kWindowClass and title kWindowTitle, commanded with
// WM_COPYDATA (dwData = code) and WM_COMMAND; the single-instance mutex kInstanceMutex
// (all in app/WindowIds.h).
//
// Linux: the "window" is a Unix stream socket named "<class>.<title>" in a private runtime
// folder (mode 0700, owned by the user); the single-instance guard is an flock()ed file
// named after the mutex in the same folder. One request per connection:
//     u32 kind | u32 code | u32 size | size payload bytes      (little-endian)
// kind 1 is WM_COPYDATA (code = dwData), kind 2 is WM_COMMAND (code = command id).
// The answer is one little-endian i32, the message's result. Kind 3 is the status query
// (code and payload unused): the answer is a little-endian u32 length and that many bytes
// of the status document (app/StatusReport.h). Peers of another user are refused (the
// connection is closed without an answer).
//
// Windows' status query: WM_COPYDATA with dwData kCommandStatus whose payload is the
// asking window's handle (8 bytes, little-endian). The client checks that the window
// belongs to a process of its own user in its own session, and sends the document back to
// it as WM_COPYDATA with the same dwData before the query returns 1 (0: refused or not
// delivered).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/WindowIds.h"

namespace app {

constexpr uint32_t kKindCopyData = 1;
constexpr uint32_t kKindCommand = 2;
constexpr uint32_t kKindStatus = 3;
// Largest status document a client sends or a qvdialctl takes.
constexpr uint32_t kMaxStatusSize = 256 * 1024;
// Largest payload the socket accepts at all; the command protocol itself refuses
// anything of 200 bytes or more.
constexpr uint32_t kMaxFramePayload = 64 * 1024;

#ifndef _WIN32
// The private runtime folder: $DIALCLIENT_RUNTIME_DIR if set, else
// $XDG_RUNTIME_DIR/dialclient, else /tmp/dialclient-<uid>. With create, it is made with
// mode 0700. Fails (false, with a reason) when it is not a directory owned by this user
// with mode 0700 (a symlink included).
bool RuntimeDir(bool create, std::string& dir, std::string& error);
std::string SocketPath(const std::string& dir);
std::string LockPath(const std::string& dir);

// Blocking helpers for one request on a connected socket; ReadAll gives up after timeoutMs.
bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size, int timeoutMs);

// Client side: sends one request, waits at most timeoutMs for the answer.
// Returns false when no client listens (or the exchange failed).
bool SendRequest(uint32_t kind, uint32_t code, const void* data, uint32_t size, int32_t& result, int timeoutMs,
                 std::string& error);
// Client side of the status query: the document in json. False when no client listens or
// the exchange failed (error says which).
bool SendStatusRequest(std::string& json, int timeoutMs, std::string& error);
#endif

}  // namespace app

#pragma once
// The process's last word when it crashes, for support to read later.
//
// Linux: a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) appends a line naming the
// signal and the backtrace (backtrace_symbols_fd) to the log file, then the signal takes its
// default course (core dump where the system keeps one). Only async-signal-safe calls run in
// the handler: the log file is opened again by its path with open(O_APPEND), so a rotation
// in between does not matter, and nothing of the logger (its locks, its buffer) is touched.
// The handler runs on an alternate stack, so a stack overflow is reported too.
//
// Windows: an unhandled exception (and std::terminate, which raises one) writes a minidump
// "ZURaziRorodi-crash-<date>-<time>-<pid>.dmp" into the log folder (dbghelp
// MiniDumpWriteDump), appends a line naming it, the exception code and the program's load
// address to the log file (CreateFile + WriteFile, no C runtime), and ends the process
// without the system's crash dialog. The dump is written from the crashing process itself:
// no helper process to deploy, at the price of an occasional lost dump when the heap is
// wrecked; the log line is written after the dump, so it names only a dump that exists.
//
// Lines written by the handler look like the logger's own (local time, level "critical",
// thread id) and end the way the logger's lines end.
//
// The product has no way to crash on purpose: the test build's twin of the program
// (ZURaziRorodiCrashTest, compiled with DC_CRASH_TEST) crashes after a complete start when
// its environment has DC_CRASH_TEST=segv (a write through a null pointer) or =abort
// (abort(), std::terminate() on Windows).
#include <string>

namespace app {

// logFile: the log file's full path; logFolder: its folder, with its separator. Main
// thread, after the logger is configured; installing again replaces the paths.
void InstallCrashHandler(const std::string& logFile, const std::string& logFolder);

}  // namespace app

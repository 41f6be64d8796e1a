// The orderly end of a run: SIGTERM, SIGINT and SIGHUP do not end the process
// at once, they are noted, and the run ends at its next safe point after
// mending what it changed. The handler only stores the signal's number and
// writes one byte to a pipe (both async-signal-safe); every wait of the run
// (a command, a pause of the clock) watches that pipe and ends early while a
// noted signal has not been taken yet. The first wait that ends early, or the
// first safe point that sees the signal, takes it: from then on the run mends,
// and its waits run in full, whatever further signals come. Process-wide; any
// thread may ask.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Installs the handlers (with SA_RESTART). Call once, before any thread starts.
[[nodiscard]] Error InstallStopSignals();

// The first signal noted, 0 while none was.
[[nodiscard]] int StopSignal();

// A signal was noted and not taken: a wait should end now.
[[nodiscard]] bool StopPending();

// Marks the noted signal as taken (the run has begun its orderly end).
void TakeStop();

// Readable once a signal was noted; -1 before InstallStopSignals. Waits poll it
// only while StopPending(), since it stays readable afterwards.
[[nodiscard]] int StopFd();

// "SIGTERM", "SIGINT", "SIGHUP", or "signal N".
[[nodiscard]] std::string SignalName(int sig);

}  // namespace base

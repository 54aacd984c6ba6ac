// The interactive console: the terminal in single-key mode for as long as the run lasts, and
// the signals that end a run.
#pragma once

#include <csignal>
#include <optional>

namespace sim::cli {

// Puts the terminal on stdin into single-key mode (no line editing, no echo; Ctrl-C still
// signals) and restores it on destruction, at exit and before a fatal signal kills the process.
class RawTerminal {
 public:
  RawTerminal();
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Waits up to `timeout_ms` for one key; none when nothing was typed. `eof` is set when
  // stdin closed.
  std::optional<char> read_key(int timeout_ms, bool& eof);
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT set a flag instead of killing the process, so that every
// exit path goes through the same clean-up (terminal restored, trace flushed).
void catch_stop_signals();
// The signal that asked the run to stop, 0 if none.
int stop_signal();

}  // namespace sim::cli

// The process's console: its standard descriptors, the terminal in single-key mode for as long
// as an interactive run lasts, job control (Ctrl-Z, fg), and the signals that end a run.
#pragma once

#include <csignal>
#include <optional>
#include <string>

#include "board/description.h"

namespace sim::cli {

// Which of the standard descriptors were closed when the process started.
struct ClosedStreams {
  bool in = false;
  bool out = false;
  bool err = false;
};

// Makes descriptors 0, 1 and 2 valid before anything else opens a file, so that no file the run
// opens can take one of their numbers (a trace on descriptor 1 would receive the serial bytes):
// a closed one is opened on /dev/null. Says which were closed; none when /dev/null cannot be
// opened (the run must then be refused).
std::optional<ClosedStreams> open_standard_descriptors();

// Puts the terminal on stdin into single-key mode (no line editing, no echo, Enter as CR; Ctrl-C
// and Ctrl-Z still signal) and restores it on destruction, at exit and before a fatal signal
// kills the process.
class RawTerminal {
 public:
  RawTerminal();
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Waits up to `timeout_ms` for one key; none when nothing was typed. `eof` is set when
  // stdin closed.
  std::optional<char> read_key(int timeout_ms, bool& eof);

  // Ctrl-Z: when a stop was asked for (SIGTSTP), gives the terminal back in line mode with echo,
  // stops the process as the shell expects, and once it is continued (fg) takes single-key
  // mode again. True when a stop was asked for (the caller's pacing starts again from there).
  // In a process group that no shell controls any more the stop is not taken, as POSIX has it.
  bool suspend_if_asked();
};

// What a key typed in an interactive run means. Every key goes to the console's input line, as
// from a terminal program, except after the prefix Ctrl-A (picocom and QEMU use the same one
// for their own commands): Ctrl-A k or p presses the user key, Ctrl-A x or q quits, Ctrl-A
// Ctrl-A sends one Ctrl-A to the line, Ctrl-A h or ? asks for the help text; any other key after
// the prefix is refused (Unknown) and sends nothing.
struct KeyAction {
  enum class Kind { None, Line, Press, Quit, Help, Unknown };
  Kind kind = Kind::None;
  char byte = 0;  // for Line: the byte to send; for Unknown: the key after the prefix
};

class KeyCommands {
 public:
  static constexpr char kPrefix = '\x01';  // Ctrl-A
  KeyAction take(char key);
  bool after_prefix() const { return prefix_; }

 private:
  bool prefix_ = false;
};

// The lines Ctrl-A h prints, for the board's console and first key.
std::string key_help(const BoardDescription& board = default_board());

// SIGINT, SIGTERM, SIGHUP and SIGQUIT set a flag instead of killing the process, so that every
// exit path goes through the same clean-up (terminal restored, trace flushed, dump written).
// SIGPIPE is ignored: a reader that goes away shows as a write error (EPIPE), which ends the
// run with a message through the same clean-up.
void catch_stop_signals();
// The signal that asked the run to stop, 0 if none.
int stop_signal();
// Also calls `action` from the handler of those signals, after noting the signal; it must be
// async-signal-safe. The front end halts the core with it, so that a run stops at once,
// whatever the firmware does, rather than at the end of its slice of board time.
void on_stop_signal_call(void (*action)());

}  // namespace sim::cli

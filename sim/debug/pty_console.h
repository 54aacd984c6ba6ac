// The serial console on a pseudo-terminal, for picocom, screen or minicom.
//
// The terminal side is set to raw mode at 115200 baud before anyone opens it; the settings
// hold for whoever attaches. What the board sends while no terminal program is attached waits
// in the terminal's input queue (up to the kernel's buffer; beyond that, bytes are dropped and
// counted), as on a real line a program that opens the port may flush it. What a terminal
// program types is read as it comes and kept for the board's input line (take_input()); past
// 1 MiB that no one took, further bytes are dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sim::debug {

class PtyConsole {
 public:
  // Opens the pseudo-terminal. Throws std::runtime_error naming the call that failed.
  PtyConsole();
  ~PtyConsole();
  PtyConsole(const PtyConsole&) = delete;
  PtyConsole& operator=(const PtyConsole&) = delete;

  const std::string& path() const { return path_; }  // "/dev/pts/N"
  void put(std::uint8_t byte);                       // one character from the board, never blocks
  bool terminal_attached() const;                    // a terminal program has the pty open
  // Waits until a terminal program opens the pty; false when `stop` said so first.
  bool wait_for_terminal(const std::function<bool()>& stop) const;
  std::size_t dropped() const { return dropped_; }  // bytes lost to a full queue
  // What the terminal program typed since the last call, in order; never blocks.
  std::string take_input();
  std::size_t input_dropped() const { return input_dropped_; }  // typed bytes lost (none took them)

  static constexpr std::size_t kInputLimit = 1 << 20;

 private:
  void drain_input();

  int master_ = -1;
  std::string path_;
  std::size_t dropped_ = 0;
  std::string input_;
  std::size_t input_dropped_ = 0;
};

}  // namespace sim::debug

// A GDB remote-protocol server for the simulated board, on 127.0.0.1 only.
//
// The board waits halted at reset until the debugger continues it; virtual time stands still
// while the core is halted. One debugger at a time: a second connection is accepted and closed
// at once. The server runs the board itself, in virtual-time slices, and looks at the socket
// between slices, so that an interrupt (Ctrl-C, the byte 0x03) stops a running board within a
// slice.
//
// What a session can do: read and write the core registers (r0-r15, xPSR) and the M-profile
// special registers (MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL), described to GDB by a
// target description; read and write memory; set breakpoints (software and hardware ones are
// the same thing here: the engine stops before the address, the image is not patched); step,
// continue, interrupt, kill, detach; watchpoints on the RAM (Z2, Z3, Z4), the core's own. What
// IDEs add for an external server: the memory map (qXfer:memory-map:read, memory_map.h), so
// that GDB's "load" programs the flash with vFlashErase, vFlashWrite and vFlashDone, the last
// putting the new image into the board at once; OpenOCD's monitor words reset, reset halt,
// reset init and halt (the reset is the chip's system reset); the extended protocol, where a
// kill leaves the board halted and the server serving.
//
// A client that goes away without a word leaves the board halted where it was, breakpoints
// removed, and the server waits for the next one. The server never waits on a client: replies
// go out through a bounded queue as the socket takes them, and a client that stops reading is
// dropped like one that went away (its queue past the bound, or nothing taken for a while). Detach lets the board run on freely until
// the next client connects (which halts it), the time limit or a stop request. Kill ends the
// session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "board/board.h"

namespace sim::debug {

struct GdbOptions {
  std::uint16_t port = 0;                       // 0: any free port (see GdbServer::port())
  std::optional<Time> until;                    // the run ends at this virtual time
  Time slice = 10 * kMs;                        // virtual time run between looks at the socket
  std::function<bool()> stop_requested;         // polled often: true ends the session (a signal)
  std::function<void(const std::string&)> log;  // one line per message, for the user
  std::function<void()> after_slice;            // after each slice the board ran (the dump)
  std::function<void()> poll_input;             // often, halted or not (the terminal's keys)
  // A board that runs on its own (after a detach, or "monitor reset") keeps to the wall clock,
  // one virtual second a second, as a real board would; false: as fast as it can.
  bool pace_free_run = true;
  std::size_t max_queued = 256 * 1024;  // reply bytes waiting for a client, at most
  double stall_seconds = 10;            // a client that takes no byte for this long is dropped
};

// How a session ended.
enum class GdbEnd {
  Killed,   // the debugger killed the target (k, vKill, or quitting GDB)
  Until,    // the virtual time limit was reached (reported to the debugger as an exit)
  Stopped,  // stop_requested() became true
};

// Wall-clock and virtual time spent running under the debugger.
struct GdbRunStats {
  Time virtual_time = 0;
  double wall_seconds = 0;
};

class GdbServer {
 public:
  // Listens on 127.0.0.1:port. Throws std::runtime_error (port taken, no permission).
  GdbServer(Board& board, GdbOptions options);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  std::uint16_t port() const;  // the port listened on (the chosen one for port 0)
  // Serves debuggers until the session ends.
  GdbEnd run();
  const GdbRunStats& stats() const;  // time spent running with a debugger attached

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The target description the server hands to GDB (qXfer:features:read, annex target.xml).
const std::string& target_description();

}  // namespace sim::debug

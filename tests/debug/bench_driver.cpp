// A small runner of the board with the bench tools, for the tests of this suite:
//   bench_driver [--gdb PORT] [--serial pty] [--vcd FILE] [--press TIME]... [--until TIME] ELF
// It wires the tools to the board as the front end does, and nothing else.
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "cli/options.h"
#include "debug/gdb_server.h"
#include "debug/pty_console.h"
#include "debug/vcd.h"

namespace {

// Parses the command line, builds a board with the tools asked for, and runs it in one of two
// ways: the GDB server drives it, or a loop advances it in short slices. A signal only sets this
// flag, which both ways and the wait for a terminal poll, so an interrupted run still gets to
// write its dump. The exit status is 2 for a usage error reported here and 1 for an exception from
// the board or a tool.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage(const std::string& why) {
  std::fprintf(stderr, "bench_driver: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sim;
  std::optional<long> gdb_port;
  bool pty = false;
  std::string vcd_path, elf;
  std::vector<Time> presses;
  std::optional<Time> until;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but comes last matches none of the branches below and is
    // reported as an unknown argument.
    const bool has_value = i + 1 < args.size();
    if (a == "--gdb" && has_value) {
      gdb_port = std::stol(args[++i]);
    } else if (a == "--serial" && has_value && args[i + 1] == "pty") {
      pty = true;
      ++i;
    } else if (a == "--vcd" && has_value) {
      vcd_path = args[++i];
    } else if ((a == "--press" || a == "--until") && has_value) {
      // After the step, args[i] is the value, which the message quotes, while a still refers to
      // the option.
      const auto t = cli::parse_time(args[++i]);
      if (!t) return usage("bad time " + args[i]);
      if (a == "--press")
        presses.push_back(*t);
      else
        until = *t;
    } else if (elf.empty() && !a.starts_with("--")) {
      elf = a;
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (elf.empty()) return usage("no firmware image");

  struct sigaction sa = {};
  // The flags stay zero, so SA_RESTART is off and a blocking call may return early on a signal.
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  try {
    Board board;
    board.load(elf);
    for (const Time t : presses) board.press(t);
    std::unique_ptr<debug::VcdFile> vcd;
    if (!vcd_path.empty()) vcd = std::make_unique<debug::VcdFile>(vcd_path);
    // Declared outside the if because the serial callback captures it by reference and uses it for
    // as long as the board runs.
    std::unique_ptr<debug::PtyConsole> console;
    if (pty) {
      console = std::make_unique<debug::PtyConsole>();
      std::fprintf(stderr, "bench_driver: serial console on %s\n", console->path().c_str());
      board.on_serial = [&](const SerialFrame& f) { console->put(f.byte); };
      // Without a debugger the board starts only once a terminal is there. When the wait gives up,
      // the program ends with status 0, before any run and without a dump.
      if (!gdb_port && !console->wait_for_terminal([] { return g_stop != 0; })) return 0;
    } else {
      board.on_serial = [](const SerialFrame& f) {
        // Flushed at every byte, so that a reader on a pipe sees the output while the board is
        // running.
        std::fputc(f.byte, stdout);
        std::fflush(stdout);
      };
    }
    if (gdb_port) {
      debug::GdbOptions o;
      o.port = static_cast<std::uint16_t>(*gdb_port);
      o.until = until;
      o.stop_requested = [] { return g_stop != 0; };
      o.log = [](const std::string& m) { std::fprintf(stderr, "bench_driver: %s\n", m.c_str()); };
      debug::GdbServer server(board, o);
      server.run();
      const auto& s = server.stats();
      // Guards the division below. 2 s of virtual time in 0.5 s prints as 4.00x.
      if (s.wall_seconds > 0)
        std::fprintf(stderr, "bench_driver: ran %.3f s of virtual time in %.3f s under the debugger: %.2fx real time\n",
                     static_cast<double>(s.virtual_time) / static_cast<double>(kS), s.wall_seconds,
                     static_cast<double>(s.virtual_time) / static_cast<double>(kS) / s.wall_seconds);
    } else {
      while (!g_stop && (!until || board.now() < *until)) {
        // Slices of 10 ms let the loop look at g_stop in between. The last one is cut to end at
        // the limit: from 0 with a limit of 25 ms the targets are 10, 20 and 25 ms.
        Time target = board.now() + 10 * kMs;
        if (until && target > *until) target = *until;
        if (board.run_until(target) == StopReason::Lockup) break;
      }
    }
    // Both ways of running come here, after a lockup or a signal too; an exception skips it.
    if (vcd) vcd->write(board);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_driver: %s\n", e.what());
    return 1;
  }
  return 0;
}

// f746sim: runs an STM32F746ZG firmware image on the simulated board.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "cli/options.h"
#include "cli/terminal.h"
#include "cli/trace.h"
#include "debug/gdb_server.h"
#include "debug/pty_console.h"
#include "debug/vcd.h"

namespace {

using namespace sim;
using namespace sim::cli;

constexpr int kExitOk = 0;
constexpr int kExitLoad = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLockup = 3;
constexpr Time kInteractiveHold = 100 * kMs;
constexpr Time kBatchSlice = 100 * kMs;  // how often a batch run looks at signals
constexpr int kPaceMs = 5;               // wall-clock step of an interactive run
constexpr Time kMaxLag = 250 * kMs;      // an interactive run further behind than this re-bases

void error(const std::string& message) { std::fprintf(stderr, "f746sim: %s\n", message.c_str()); }

// "   0.503 s": a virtual time in seconds, right-aligned in `width` characters.
std::string seconds(Time t, int width = 8, int decimals = 3) {
  char text[48];
  std::snprintf(text, sizeof text, "%*.*f s", width, decimals, static_cast<double>(t) / static_cast<double>(kS));
  return text;
}

// Where the serial bytes go: stdout as they come, or a file.
class SerialSink {
 public:
  explicit SerialSink(const std::string& path) : path_(path) {
    if (path.empty()) {
      file_ = stdout;
    } else {
      file_ = std::fopen(path.c_str(), "wb");
      if (!file_) throw std::runtime_error("cannot write serial output file " + path + ": " + std::strerror(errno));
    }
  }
  ~SerialSink() {
    if (file_ && file_ != stdout) std::fclose(file_);
  }
  void put(std::uint8_t byte) {
    if (std::fputc(byte, file_) == EOF) failed_ = true;
    if (file_ == stdout) std::fflush(stdout);
  }
  void close() {
    bool ok = !failed_;
    if (file_ == stdout) {
      ok = std::fflush(stdout) == 0 && ok;
    } else if (file_) {
      ok = std::fclose(file_) == 0 && ok;
    }
    file_ = nullptr;
    if (!ok) throw std::runtime_error("could not write the serial output" + (path_.empty() ? std::string() : " to " + path_));
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

// Opens the output files only once the image is loaded, so that a run that cannot start leaves
// nothing behind; a failure to open one removes the other.
struct Outputs {
  std::unique_ptr<SerialSink> serial;
  std::unique_ptr<TraceWriter> trace;

  explicit Outputs(const Options& o) {
    serial = std::make_unique<SerialSink>(o.serial_out_path);
    if (!o.trace_path.empty()) {
      try {
        trace = std::make_unique<TraceWriter>(o.trace_path);
      } catch (...) {
        serial.reset();
        if (!o.serial_out_path.empty()) std::remove(o.serial_out_path.c_str());
        throw;
      }
    }
  }
};

// An output file that would overwrite the image or the other output, if any.
std::optional<std::string> output_clash(const Options& o) {
  auto same = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    return a == b || std::filesystem::equivalent(a, b, ec);
  };
  for (const auto& [option, path] : {std::pair{"--trace", o.trace_path}, std::pair{"--serial-out", o.serial_out_path}}) {
    if (!path.empty() && same(path, o.firmware)) return std::string(option) + " '" + path + "' would overwrite the firmware image";
  }
  if (!o.trace_path.empty() && !o.serial_out_path.empty() && same(o.trace_path, o.serial_out_path))
    return std::string("--trace and --serial-out name the same file");
  if (!o.vcd_path.empty()) {
    if (same(o.vcd_path, o.firmware)) return "--vcd '" + o.vcd_path + "' would overwrite the firmware image";
    for (const auto& [option, path] : {std::pair{"--trace", o.trace_path}, std::pair{"--serial-out", o.serial_out_path}})
      if (!path.empty() && same(path, o.vcd_path)) return std::string(option) + " and --vcd name the same file";
  }
  return std::nullopt;
}

// What ended a run.
enum class End { Until, Quit, Signal, Lockup };

End run_batch(Board& board, const Options& o) {
  for (;;) {
    if (stop_signal()) return End::Signal;
    Time target = board.now() + kBatchSlice;
    if (o.until && target > *o.until) target = *o.until;
    const StopReason why = board.run_until(target);
    if (why == StopReason::Lockup) return End::Lockup;
    if (o.until && board.now() >= *o.until) return End::Until;
  }
}

// Paces virtual time to the wall clock and turns keys into presses.
End run_interactive(Board& board, const Options& o) {
  RawTerminal terminal;
  std::fprintf(stderr, "f746sim: running in real time; Enter or space presses the key, q quits\n");
  using Clock = std::chrono::steady_clock;
  auto wall_start = Clock::now();
  Time virtual_start = board.now();
  for (;;) {
    if (stop_signal()) return End::Signal;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall_start).count();
    Time target = virtual_start + static_cast<Time>(elapsed) * kNs;
    if (target > board.now() + kMaxLag) {
      // The process was stopped (Ctrl-Z) or starved: go on from here rather than race ahead.
      wall_start = Clock::now();
      virtual_start = board.now();
      continue;
    }
    if (o.until && target > *o.until) target = *o.until;
    if (target > board.now()) {
      const StopReason why = board.run_until(target);
      if (why == StopReason::Lockup) return End::Lockup;
    }
    if (o.until && board.now() >= *o.until) return End::Until;
    bool eof = false;
    const auto key = terminal.read_key(kPaceMs, eof);
    if (eof) return End::Quit;
    if (!key) continue;
    if (*key == 'q' || *key == 'Q') return End::Quit;
    if (*key == '\n' || *key == '\r' || *key == ' ') board.press(board.now(), kInteractiveHold);
  }
}

// Under the debugger: the server runs the board until the debugger kills it, the time limit
// or a signal.
End run_debugger(debug::GdbServer& server) {
  const debug::GdbEnd end = server.run();
  const debug::GdbRunStats& s = server.stats();
  if (s.wall_seconds > 0) {
    const double simulated = static_cast<double>(s.virtual_time) / static_cast<double>(kS);
    std::fprintf(stderr, "f746sim: under the debugger the board ran %.3f s of virtual time in %.3f s: %.2fx real time\n",
                 simulated, s.wall_seconds, simulated / s.wall_seconds);
  }
  switch (end) {
    case debug::GdbEnd::Until:
      return End::Until;
    case debug::GdbEnd::Killed:
      return End::Quit;
    case debug::GdbEnd::Stopped:
      break;
  }
  return End::Signal;
}

int run(const Options& o) {
  Board board(o.faults);
  board.machine().skip_ahead = !o.no_skip;
  // The core words its reports for the user, prefix included.
  board.machine().on_report = [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); };

  try {
    board.load(o.firmware);
  } catch (const ElfError& e) {
    error(e.what());
    return kExitLoad;
  }

  for (const Press& p : o.presses) board.press(p.at, p.hold);
  for (const Bounce& b : o.bounces) board.bounce(b.at, b.edges);

  // the bench tools, before any file is made: a port or a pty that cannot be had stops the run
  std::unique_ptr<debug::GdbServer> gdb;
  std::unique_ptr<debug::PtyConsole> console;
  std::unique_ptr<debug::VcdFile> vcd;
  try {
    if (o.gdb_port) {
      debug::GdbOptions g;
      g.port = *o.gdb_port;
      g.until = o.until;
      g.stop_requested = [] { return stop_signal() != 0; };
      g.log = [](const std::string& message) { error(message); };
      gdb = std::make_unique<debug::GdbServer>(board, g);
    }
    if (o.serial_pty) console = std::make_unique<debug::PtyConsole>();
    if (!o.vcd_path.empty()) vcd = std::make_unique<debug::VcdFile>(o.vcd_path);
  } catch (const std::exception& e) {
    error(e.what());
    return kExitLoad;
  }

  std::unique_ptr<Outputs> out;
  try {
    out = std::make_unique<Outputs>(o);
  } catch (const std::exception& e) {
    error(e.what());
    if (vcd) {
      vcd.reset();
      std::remove(o.vcd_path.c_str());
    }
    return kExitLoad;
  }
  board.on_serial = [&](const SerialFrame& f) { out->serial->put(f.byte); };
  if (console) {
    board.on_serial = [&](const SerialFrame& f) { console->put(f.byte); };
    std::fprintf(stderr, "f746sim: serial console on %s\n", console->path().c_str());
  }
  board.on_led = [](const LedChange& c) {
    const LedInfo& led = led_info(c.led);
    std::fprintf(stderr, "[%s] %s %-5s P%c%u %s\n", seconds(c.time).c_str(), led.name, led.color, led.port, led.pin,
                 c.on ? "on" : "off");
  };
  if (out->trace) board.machine().on_access = [&](const BusAccess& a) { out->trace->write(a); };

  End end = End::Signal;
  if (gdb) {
    end = run_debugger(*gdb);
  } else {
    bool start = true;
    if (console) {
      std::fprintf(stderr, "f746sim: the board starts when a terminal program opens the console\n");
      start = console->wait_for_terminal([] { return stop_signal() != 0; });
    }
    const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    if (start) end = interactive ? run_interactive(board, o) : run_batch(board, o);
  }
  board.machine().on_access = nullptr;

  int status = kExitOk;
  switch (end) {
    case End::Until:
    case End::Quit:
      break;
    case End::Signal:
      status = 128 + stop_signal();
      break;
    case End::Lockup:
      error("the core locked up at " + seconds(board.now(), 0, 6) + "; the run ends");
      status = kExitLockup;
      break;
  }
  try {
    out->serial->close();
    if (out->trace) out->trace->close();
    if (vcd) vcd->write(board);
  } catch (const std::exception& e) {
    error(e.what());
    if (status == kExitOk) status = kExitLoad;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  try {
    options = parse_options(args);
  } catch (const UsageError& e) {
    error(e.what());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(usage().c_str(), stdout);
    return kExitOk;
  }
  if (const auto clash = output_clash(options)) {
    error(*clash);
    return kExitUsage;
  }
  catch_stop_signals();
  try {
    return run(options);
  } catch (const std::exception& e) {
    error(e.what());
    return kExitLoad;
  }
}

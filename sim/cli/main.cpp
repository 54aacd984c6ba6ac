// f746sim: runs an STM32F746ZG firmware image on the simulated board.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "board/backup_domain.h"
#include "board/board.h"
#include "cli/flash_file.h"
#include "cli/options.h"
#include "cli/outputs.h"
#include "cli/reports.h"
#include "cli/terminal.h"
#include "cli/trace.h"
#include "core/regular_file.h"
#include "debug/gdb_server.h"
#include "debug/pacer.h"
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
// A batch run's slices of board time, between which it writes its outputs out and reads the
// pty: 100 ms at first, twice as long after a slice that took under 20 ms of wall time (a
// board that sleeps covers days in a few slices), half as long after one that took over 100
// ms, never under 100 ms. A stop signal does not wait for a slice to end: it halts the core.
constexpr Time kBatchSlice = 100 * kMs;
constexpr double kQuickSliceSeconds = 0.02, kSlowSliceSeconds = 0.1;
constexpr int kPaceMs = 5;  // wall-clock step of an interactive run

// A line for the user on stderr. A reader of stderr that went away (EPIPE) ends the run as a
// closed console does: nothing it would be told reaches anyone.
bool g_stderr_gone = false;
void say(const std::string& line) {
  if (std::fprintf(stderr, "%s\n", line.c_str()) < 0 && errno == EPIPE) g_stderr_gone = true;
}

void error(const std::string& message) { say("f746sim: " + message); }

// The run's verbosity (-q, -v): notices are left out under -q, details come with -v.
Options::Verbosity g_verbosity = Options::Verbosity::Normal;
void notice(const std::string& message) {
  if (g_verbosity != Options::Verbosity::Quiet) error(message);
}
void detail(const std::string& message) {
  if (g_verbosity == Options::Verbosity::Verbose) error(message);
}

// "   0.503 s": a virtual time in seconds, right-aligned in `width` characters.
std::string seconds(Time t, int width = 8, int decimals = 3) {
  char text[48];
  std::snprintf(text, sizeof text, "%*.*f s", width, decimals, static_cast<double>(t) / static_cast<double>(kS));
  return text;
}

// What ended a run.
enum class End { Until, Quit, Signal, Lockup, Output };

// Why the run should end before its time, if it should: a stop signal, or an output that no
// longer takes what the board writes (nothing after it would reach anyone).
std::optional<End> stop_reason(const Outputs& out) {
  if (stop_signal()) return End::Signal;
  if (out.failure() || g_stderr_gone) return End::Output;
  return std::nullopt;
}

// A --serial-in file, read whole before the run: a regular file of at most 64 MiB (a FIFO or
// a device could block the start or never end). Throws std::runtime_error naming the file.
constexpr std::uint64_t kSerialInLimit = 64u << 20;
std::string read_serial_input(const std::string& path) {
  try {
    const std::vector<std::uint8_t> bytes = read_regular_file(path, kSerialInLimit);
    return std::string(bytes.begin(), bytes.end());
  } catch (const FileReadError& e) {
    const auto why = [&] {
      switch (e.problem) {
        case FileReadError::Problem::Open: return e.detail;
        case FileReadError::Problem::NotRegular: return std::string("not a regular file");
        case FileReadError::Problem::TooLarge: return std::string("larger than 64 MiB");
        case FileReadError::Problem::Read: break;
      }
      return std::string("read error");
    }();
    throw std::runtime_error("--serial-in '" + path + "': " + why);
  }
}

// What a terminal program typed on the pty goes to the input line now.
void feed_console(Board& board, debug::PtyConsole* console) {
  if (!console) return;
  const std::string typed = console->take_input();
  if (!typed.empty()) board.send_serial(board.now(), typed);
}

// As fast as it can, or (`paced`: the console on a pty) one virtual second a second.
End run_batch(Board& board, const Options& o, Outputs& out, debug::PtyConsole* console, bool paced) {
  debug::Pacer pacer;
  pacer.restart(board.now());
  Time slice = kBatchSlice;
  for (;;) {
    if (const auto stop = stop_reason(out)) return *stop;
    feed_console(board, console);
    Time target = later(board.now(), slice);
    if (paced) target = std::min(target, pacer.target(board.now()));
    if (o.until && target > *o.until) target = *o.until;
    if (target <= board.now()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));  // ahead of the wall clock
      continue;
    }
    const auto wall = std::chrono::steady_clock::now();
    const StopReason why = board.run_until(target);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    if (took < kQuickSliceSeconds) slice = later(slice, slice);
    if (took > kSlowSliceSeconds) slice = std::max(kBatchSlice, slice / 2);
    out.advance();
    if (why == StopReason::Lockup) return End::Lockup;
    if (o.until && board.now() >= *o.until) return End::Until;
  }
}

// What a key typed on the terminal does (KeyCommands): to the console's input line, or one of
// the board's commands after Ctrl-A. True when it asks to quit.
bool take_key(Board& board, KeyCommands& keys, char key) {
  const KeyAction action = keys.take(key);
  switch (action.kind) {
    case KeyAction::Kind::Line: board.send_serial(board.now(), std::string(1, action.byte)); break;
    case KeyAction::Kind::Press:
      if (board.description().keys.empty())
        error("this board has no key to press");
      else
        board.press(board.now(), kInteractiveHold);
      break;
    case KeyAction::Kind::Quit: return true;
    case KeyAction::Kind::Help: say(key_help(board.description())); break;
    case KeyAction::Kind::Unknown: error("Ctrl-A followed by an unknown key; Ctrl-A h for help"); break;
    case KeyAction::Kind::None: break;
  }
  return false;
}

// Paces virtual time to the wall clock; typed keys go to the input line at the current virtual
// time, the board's commands follow Ctrl-A.
End run_interactive(Board& board, const Options& o, Outputs& out, debug::PtyConsole* console) {
  RawTerminal terminal;
  KeyCommands keys;
  notice("running in real time; typed keys go to the serial line, Ctrl-A h for help, Ctrl-A k presses the key, "
         "Ctrl-A x quits");
  debug::Pacer pacer;
  pacer.restart(board.now());
  for (;;) {
    if (const auto stop = stop_reason(out)) return *stop;
    if (terminal.suspend_if_asked()) {
      // back from Ctrl-Z: virtual time goes on from where it stopped
      pacer.restart(board.now());
      continue;
    }
    // (a process that was starved goes on from where it is rather than race ahead)
    Time target = pacer.target(board.now());
    if (o.until && target > *o.until) target = *o.until;
    if (target > board.now()) {
      const StopReason why = board.run_until(target);
      out.advance();
      if (why == StopReason::Lockup) return End::Lockup;
    }
    if (o.until && board.now() >= *o.until) return End::Until;
    feed_console(board, console);
    bool eof = false;
    const auto key = terminal.read_key(kPaceMs, eof);
    if (eof) return End::Quit;
    if (key && take_key(board, keys, *key)) return End::Quit;
  }
}

// Under the debugger: the server runs the board until the debugger kills it, the time limit
// or a signal.
End run_debugger(debug::GdbServer& server, const Outputs& out) {
  const debug::GdbEnd end = server.run();
  const debug::GdbRunStats& s = server.stats();
  // A ratio of a few microseconds of running (a session that only stopped at main) says
  // nothing: it is given from 10 ms of running on.
  const double simulated = static_cast<double>(s.virtual_time) / static_cast<double>(kS);
  if (s.wall_seconds >= 0.01)
    std::fprintf(stderr,
                 "f746sim: under the debugger the board ran %.3f s of virtual time in %.3f s: %.2fx real time\n",
                 simulated, s.wall_seconds, simulated / s.wall_seconds);
  else if (s.wall_seconds > 0)
    std::fprintf(stderr, "f746sim: under the debugger the board ran %.6f s of virtual time\n", simulated);
  switch (end) {
    case debug::GdbEnd::Until: return End::Until;
    case debug::GdbEnd::Killed: return End::Quit;
    case debug::GdbEnd::Stopped: break;
  }
  return stop_reason(out).value_or(End::Signal);
}

// The core a stop signal halts (Machine::halt stores one lock-free atomic flag, which a signal
// handler may do): the run stops within a block of instructions, whatever the firmware does.
std::atomic<Machine*> g_halt_on_signal{nullptr};
static_assert(std::atomic<Machine*>::is_always_lock_free);
void halt_on_signal() {
  if (Machine* m = g_halt_on_signal.load()) m->halt();
}

int run(const Options& o, const BoardDescription& description) {
  // The core words its reports for the user, prefix included; a repeat is counted, not printed.
  Reports reports(say);
  Board board(o.faults, description);
  g_halt_on_signal = &board.machine();
  struct Unhook {
    ~Unhook() { g_halt_on_signal = nullptr; }
  } unhook;
  if (!description.source.empty()) detail("board " + description.name + " from " + description.source);
  board.machine().skip_ahead = !o.no_skip;
  board.chip().rng().seed(o.seed);
  if (o.random_unknown) board.machine().randomize_unknown(o.seed);
  board.keep_history(false);  // everything leaves through the callbacks: memory stays flat
  board.machine().on_report = [&](const std::string& message) {
    if (g_verbosity == Options::Verbosity::Quiet && is_notice(message)) return;
    reports.report(message);
  };

  try {
    board.load(o.firmware);
  } catch (const ElfError& e) {
    error(e.what());
    return kExitLoad;
  }
  // The flash as the file kept it, the image over it.
  std::optional<FlashFile> flash_file;
  if (!o.flash_path.empty()) {
    try {
      flash_file.emplace(o.flash_path);
      flash_file->restore(board);
    } catch (const std::exception& e) {
      error(e.what());
      return kExitLoad;
    }
  }
  {
    std::uint64_t bytes = 0;
    for (const ElfSegment& s : board.image()->segments()) bytes += s.data.size();
    char entry[16];
    std::snprintf(entry, sizeof entry, "0x%08X", board.image()->entry());
    detail("image " + o.firmware + ": " + std::to_string(board.image()->segments().size()) + " segments, " +
           std::to_string(bytes) + " bytes loaded, entry " + entry);
  }
  const auto wall_start = std::chrono::steady_clock::now();

  for (const Press& p : o.presses) board.press(p.at, p.hold);
  for (const Bounce& b : o.bounces) board.bounce(b.at, b.edges);

  // The input line's files, read before any output is made: one that cannot be read stops the
  // run. They go out in the order of their times (a file waits for the one before it).
  board.set_serial_line(o.serial_line);
  std::vector<Options::SerialInput> inputs = o.serial_inputs;
  std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  try {
    std::uint64_t total = 0;  // the bytes the board holds until they go out: bounded in all
    for (const auto& in : inputs) {
      const std::string bytes = read_serial_input(in.path);  // its errors name the file
      total += bytes.size();
      if (total > kSerialInLimit)
        throw std::runtime_error("--serial-in '" + in.path +
                                 "': the --serial-in files come to more than 64 MiB in all");
      try {
        board.send_serial(in.at, bytes);
      } catch (const std::invalid_argument& e) {
        throw std::runtime_error("--serial-in '" + in.path + "': " + e.what());
      }
    }
  } catch (const std::exception& e) {
    error(e.what());
    return kExitLoad;
  }

  // The analogue inputs, their files read now too.
  for (const auto& a : o.analog) {
    try {
      board.set_analog(a.port, a.pin, AnalogSignal::parse(a.signal));
    } catch (const AnalogError& e) {
      error("--analog P" + std::string(1, a.port) + std::to_string(a.pin) + "=" + e.what());
      return kExitLoad;
    }
  }

  // The backup domain as the battery kept it (--backup): read and put back now, at power-on; a
  // file that cannot be read or is not one stops the run, and nothing writes it then.
  if (!o.backup_path.empty()) {
    try {
      check_backup_file_writable(o.backup_path);
      bool exists = false;
      const std::vector<std::uint8_t> bytes = read_backup_file(o.backup_path, exists);
      if (exists) restore_backup_domain(board.chip(), bytes);
    } catch (const BackupError& e) {
      error("--backup '" + o.backup_path + "': " + e.what());
      return kExitLoad;
    }
  }

  // the bench tools, before any file is made: a port or a pty that cannot be had stops the run
  std::unique_ptr<Outputs> out;
  std::unique_ptr<debug::GdbServer> gdb;
  std::unique_ptr<debug::PtyConsole> console;
  std::unique_ptr<RawTerminal> terminal;  // under --gdb, on the terminal it was started from
  KeyCommands keys;
  bool quit = false;  // Ctrl-A x under --gdb
  try {
    if (o.gdb_port) {
      debug::GdbOptions g;
      g.port = *o.gdb_port;
      g.until = o.until;
      g.stop_requested = [&] { return stop_reason(*out).has_value(); };
      g.log = [](const std::string& message) { error(message); };
      g.after_slice = [&] {
        out->advance();
        feed_console(board, console.get());
      };
      g.pace_free_run = !o.no_pace;
      // On the terminal the board was started from (in its foreground), the keys work as in
      // an interactive run: to the console's input line, the board's commands after Ctrl-A.
      if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        terminal = std::make_unique<RawTerminal>();
        g.poll_input = [&] {
          bool eof = false;
          while (const auto key = terminal->read_key(0, eof))
            if (take_key(board, keys, *key)) quit = true;
          terminal->suspend_if_asked();
        };
        g.stop_requested = [&] { return quit || stop_reason(*out).has_value(); };
      }
      gdb = std::make_unique<debug::GdbServer>(board, g);
    }
    if (o.serial_pty) console = std::make_unique<debug::PtyConsole>();
  } catch (const std::exception& e) {
    error(e.what());
    return kExitLoad;
  }

  try {
    out = std::make_unique<Outputs>(o, board);
  } catch (const std::exception& e) {
    error(e.what());
    return kExitLoad;
  }
  board.on_serial = [&](const SerialFrame& f) { out->serial().put(f.byte); };
  if (console) {
    board.on_serial = [&](const SerialFrame& f) { console->put(f.byte); };
    error("serial console on " + console->path());
  }
  board.on_led = [&board](const LedChange& c) {
    const LedDescription& led = board.led_description(c.led);
    say("[" + seconds(c.time) + "] " + led.name + " " + led.pin.text() + (c.on ? " on" : " off"));
  };
  if (out->captures_uarts()) board.on_usart_frame = [&](unsigned n, const SerialFrame& f) { out->put_uart(n, f.byte); };
  if (TraceWriter* trace = out->trace()) {
    board.machine().access_pc = true;  // each row's instruction
    board.machine().on_access = [trace](const BusAccess& a) { trace->write(a); };
  }

  End end = End::Signal;
  if (gdb) {
    end = run_debugger(*gdb, *out);
    if (quit) end = End::Quit;
  } else {
    bool start = true;
    if (console) {
      error("the board starts when a terminal program opens the console");
      start = console->wait_for_terminal([] { return stop_signal() != 0; });
    }
    const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    if (start)
      end = interactive ? run_interactive(board, o, *out, console.get())
                        : run_batch(board, o, *out, console.get(), console && !o.no_pace);
  }
  board.machine().on_access = nullptr;

  int status = kExitOk;
  switch (end) {
    case End::Until:
    case End::Quit: break;
    case End::Signal: status = 128 + stop_signal(); break;
    case End::Lockup:
      error("the core locked up at " + seconds(board.now(), 0, 6) + "; the run ends");
      status = kExitLockup;
      break;
    case End::Output:
      error(out->failure().value_or("the messages' reader went away (standard error)") + " at " +
            seconds(board.now(), 0, 6) + "; the run ends");
      status = kExitLoad;
      break;
  }
  // The power goes off: the battery keeps the backup domain.
  if (!o.backup_path.empty()) {
    try {
      write_backup_file(o.backup_path, save_backup_domain(board.chip()));
    } catch (const BackupError& e) {
      error("--backup " + std::string(e.what()));
      if (status == kExitOk) status = kExitLoad;
    }
  }
  reports.summarize();
  {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double simulated = static_cast<double>(board.now()) / static_cast<double>(kS);
    char line[160];
    std::snprintf(line, sizeof line,
                  "the run ended at %.6f s of virtual time after %.3f s of wall time (%.1fx real time)", simulated,
                  wall, wall > 0 ? simulated / wall : 0.0);
    detail(line);
  }
  for (const std::string& e : out->close(end == End::Output)) {
    error(e);
    if (status == kExitOk) status = kExitLoad;
  }
  if (flash_file) {
    try {
      flash_file->save(board);
    } catch (const std::exception& e) {
      error(e.what());
      if (status == kExitOk) status = kExitLoad;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // before anything opens a file: no file of the run may become stdin, stdout or stderr
  const auto closed = open_standard_descriptors();
  if (!closed) {
    error("a standard descriptor (0, 1 or 2) is closed and /dev/null cannot stand in for it; the run is refused");
    return kExitLoad;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  try {
    options = parse_options(args);
  } catch (const UsageError& e) {
    error(e.what());
    return kExitUsage;
  }
  if (options.version) {
    std::puts(version_text().c_str());
    return kExitOk;
  }
  // The board's description, before anything else: --help tells of that board.
  BoardDescription description = default_board();
  if (!options.board_path.empty()) {
    try {
      description = load_board_description(options.board_path);
    } catch (const BoardError& e) {
      error(e.what());
      return kExitLoad;
    }
  }
  if (options.help) {
    std::fputs(usage(description).c_str(), stdout);
    return kExitOk;
  }
  // The devices of the options join the board's; all are checked before anything runs.
  for (const DeviceDescription& d : options.devices) description.devices.push_back(d);
  std::vector<DeviceFile> device_files;
  try {
    const std::vector<BusDeviceConfig> configs = bus_device_configs(description);
    for (std::size_t i = 0; i < configs.size(); ++i)
      if (!configs[i].file.empty())
        device_files.push_back({configs[i].where.rfind("--", 0) == 0 ? configs[i].where
                                                                     : "devices[" + std::to_string(i) + "].file",
                                configs[i].file});
  } catch (const BoardError& e) {
    error(e.what());
    return std::string_view(e.what()).rfind("--", 0) == 0 ? kExitUsage : kExitLoad;
  }
  g_verbosity = options.verbosity;
  const bool serial_to_stdout = options.serial_out_path.empty() && !options.serial_pty;
  if (closed->out && serial_to_stdout) {
    error(
        "standard output is closed, and the serial bytes go there: give --serial-out FILE (or send stdout to /dev/null)");
    return kExitUsage;
  }
  if (const auto clash = output_clash(options, serial_to_stdout, device_files)) {
    error(*clash);
    return kExitUsage;
  }
  catch_stop_signals();
  on_stop_signal_call(halt_on_signal);
  try {
    return run(options, description);
  } catch (const std::exception& e) {
    error(e.what());
    return kExitLoad;
  }
}

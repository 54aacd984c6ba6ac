#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "chip/blocks.h"
#include "chip/memory_map.h"
#include "debug/memory_map.h"
#include "debug/pacer.h"
#include "debug/rsp.h"

namespace sim::debug {
namespace {

// The register numbers of the target description, in 'g' packet order: the core registers, then
// the FPU's (kFirstFpReg on): d0-d15 as 64-bit registers, from which GDB makes s0-s31, then FPSCR.
constexpr std::array<Reg, 23> kRegs = {Reg::R0,  Reg::R1,      Reg::R2,      Reg::R3,        Reg::R4,     Reg::R5,
                                       Reg::R6,  Reg::R7,      Reg::R8,      Reg::R9,        Reg::R10,    Reg::R11,
                                       Reg::R12, Reg::SP,      Reg::LR,      Reg::PC,        Reg::XPSR,   Reg::MSP,
                                       Reg::PSP, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK, Reg::CONTROL};
constexpr std::size_t kFirstFpReg = kRegs.size();
constexpr std::size_t kDoubleRegs = 16;                       // FPv5-SP-D16: d0-d15 (s0-s31)
constexpr std::size_t kFpscrReg = kFirstFpReg + kDoubleRegs;  // 39
constexpr std::size_t kRegCount = kFpscrReg + 1;
// Hex digits of register n in a 'g' packet.
constexpr std::size_t digits_of(std::size_t n) { return n >= kFirstFpReg && n < kFpscrReg ? 16 : 8; }
constexpr std::size_t kRegisterDigits = kRegs.size() * 8 + kDoubleRegs * 16 + 8;

constexpr std::size_t kPacketSize = 0x1000;                   // what GDB may send us, advertised
constexpr std::size_t kMaxIncoming = 4 * kPacketSize;         // beyond this a packet is dropped
constexpr std::uint32_t kMaxMemory = (kPacketSize - 16) / 2;  // bytes per m reply
constexpr int kIdlePollMs = 50;
constexpr int kPacedPollMs = 2;  // a paced board ahead of the wall clock waits this long
// A slice of board time between looks at the socket: GdbOptions::slice. In a run with a time
// limit, which is to get there, twice as long after a slice that took under kQuickSlice of wall
// time (a board that sleeps covers days in a few slices), half as long, never under
// GdbOptions::slice, after one that took over kSlowSlice. Without a limit the slices stay
// short: a board that sleeps waiting for what the user types under the debugger would
// otherwise be at the end of the clock's range within a second. A grown slice still running
// after kSliceBudget is halted (SliceTimer), so that an interrupt is answered within about that
// long whatever the firmware does after its sleep.
constexpr auto kQuickSlice = std::chrono::milliseconds(2);
constexpr auto kSlowSlice = std::chrono::milliseconds(10);
constexpr auto kSliceBudget = std::chrono::milliseconds(20);

// Halts the machine from a thread of its own when a slice runs past its wall-clock budget
// (Machine::halt is one atomic flag, safe from any thread).
class SliceTimer {
 public:
  explicit SliceTimer(Machine& machine) : machine_(machine), thread_([this] { loop(); }) {}
  ~SliceTimer() {
    {
      const std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  SliceTimer(const SliceTimer&) = delete;
  SliceTimer& operator=(const SliceTimer&) = delete;

  void arm(std::chrono::steady_clock::duration budget) {
    {
      const std::lock_guard lock(mutex_);
      deadline_ = std::chrono::steady_clock::now() + budget;
      armed_ = true;
      fired_ = false;
    }
    wake_.notify_one();
  }
  // Whether the timer halted the machine since arm(); no halt comes after this returns.
  bool disarm() {
    const std::lock_guard lock(mutex_);
    armed_ = false;
    return fired_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (!armed_) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= deadline_) {
        machine_.halt();
        fired_ = true;
        armed_ = false;
      } else {
        wake_.wait_until(lock, deadline_);
      }
    }
  }

  Machine& machine_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false, fired_ = false, quit_ = false;
  std::thread thread_;  // last: it starts with the rest in place
};

// Replies.
const std::string kOk = "OK";
const std::string kEmpty;                     // "not supported"
const std::string kErrMalformed = "E01";      // the packet does not parse
const std::string kErrTooLarge = "E02";       // a read larger than a reply can carry
const std::string kErrMemory = "E0e";         // EFAULT: nothing at that address
const std::string kErrRegister = "E0d";       // no such register
const std::string kErrNotErased = "E05";      // EIO: flash programmed over bytes that are not erased
const std::string kErrInvalid = "E16";        // EINVAL: an erase that does not cover whole sectors
const std::string kErrRunning = "E10";        // EBUSY: flash programming while the board runs
const std::string kErrMemType = "E.memtype";  // vFlashWrite outside the flash (GDB's own reply)
const std::string kErrNoRoom = "E1c";         // ENOSPC: every breakpoint of the kind is in use

constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;

std::string stop_reply(int signal) {
  char text[32];
  std::snprintf(text, sizeof text, "T%02xthread:01;", signal);
  return text;
}

// After a watchpoint: GDB's name for its kind and the data address the core touched.
std::string watch_reply(const WatchHit& hit) {
  const char* name = hit.watch_kind == WatchKind::Write  ? "watch"
                     : hit.watch_kind == WatchKind::Read ? "rwatch"
                                                         : "awatch";
  char text[64];
  std::snprintf(text, sizeof text, "T%02x%s:%08" PRIx32 ";thread:01;", kSigTrap, name, hit.address);
  return text;
}

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, v);
  return text;
}

std::string seconds(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(t) / static_cast<double>(kS));
  return text;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

const std::string& target_description() {
  static const std::string xml = [] {
    std::string x = "<?xml version=\"1.0\"?>\n"
                    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n"
                    "  <architecture>arm</architecture>\n"
                    "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int i = 0; i <= 12; ++i)
      x += "    <reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x += "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
         "    <reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
         "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
         "    <reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
         "  </feature>\n"
         "  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "    <reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\" group=\"system\"/>\n"
         "    <reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\" group=\"system\"/>\n"
         "    <reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
         "    <reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
         "    <reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
         "    <reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
         "  </feature>\n"
         // the FPU as GDB's arm-tdep knows it: with d0-d15 it shows s0-s31 as their halves
         "  <feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (std::size_t i = 0; i < kDoubleRegs; ++i)
      x += "    <reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" +
           std::to_string(kFirstFpReg + i) + "\" group=\"float\"/>\n";
    x += "    <reg name=\"fpscr\" bitsize=\"32\" type=\"int\" regnum=\"" + std::to_string(kFpscrReg) +
         "\" group=\"float\"/>\n"
         "  </feature>\n"
         "</target>\n";
    return x;
  }();
  return xml;
}

struct GdbServer::Impl {
  Impl(Board& b, GdbOptions o) : board(b), opt(std::move(o)), slice(opt.slice), slice_timer(b.machine()) {}
  ~Impl() {
    close_client();
    if (listener >= 0) ::close(listener);
  }

  Board& board;
  GdbOptions opt;
  Time slice;  // the next slice's length (kQuickSlice)
  SliceTimer slice_timer;
  int listener = -1;
  std::uint16_t port = 0;
  GdbRunStats stats;

  int client = -1;
  std::string out;                                     // reply bytes the socket did not take yet
  std::size_t out_sent = 0;                            // of them, sent already
  std::chrono::steady_clock::time_point out_progress;  // when the socket last took a byte
  rsp::Reader reader{kMaxIncoming};
  bool no_ack = false;
  std::string last_sent;
  // Breakpoints as a probe keeps them: hardware ones (Z1) in the FPB's comparators, of which
  // the STM32F7's Cortex-M7 has eight (FP_CTRL.NUM_CODE); software ones (Z0), which a probe
  // patches into RAM and lists in a table of its own, up to kMaxSoftwareBreakpoints: far more
  // than a session sets (GDB puts every one back at each resume and takes it out at each
  // stop), and a bound on what a client can make the board keep. GDB with the memory map asks
  // for hardware ones in the flash (its breakpoint auto-hw), so past eight there it says it
  // could not insert them, as with the chip.
  static constexpr std::size_t kFpbComparators = 8;
  static constexpr std::size_t kMaxSoftwareBreakpoints = 256;
  std::set<std::uint32_t> software_breakpoints, hardware_breakpoints;
  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
    auto operator<=>(const Watch&) const = default;
  };
  std::set<Watch> watchpoints;
  std::string last_stop = stop_reply(kSigTrap);

  bool running = false;  // continuing for a client
  // Running while no client waits for a stop: after a detach, or after "monitor reset" while
  // the client believes the board halted (as a probe's server lets the target run after
  // "reset run"). The next continue turns it into a run for the client; a step or "monitor
  // halt" stops it first; a new client halts it.
  bool free_running = false;
  bool extended = false;                // the client asked for the extended protocol ('!')
  std::optional<int> stop_after_reply;  // a monitor command halted a run the client waits on
  Pacer pacer;                          // the wall clock a board running on its own keeps to
  bool was_free_running = false;
  bool paced_ahead = false;  // the last free slice waited for the wall clock
  std::optional<GdbEnd> end;

  // Flash programming (vFlashErase, vFlashWrite) goes into a copy of the flash; vFlashDone
  // writes what changed into the board at once, so that the core never sees half an image.
  // Empty while no programming is under way.
  std::vector<std::uint8_t> staged;
  std::uint32_t staged_lo = 0, staged_hi = 0;  // the range of the copy programming touched

  void log(const std::string& message) {
    if (opt.log) opt.log(message);
  }

  void listen_on(std::uint16_t wanted) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) throw std::runtime_error(std::string("GDB server: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never another address
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) {
      const int e = errno;
      ::close(listener);
      listener = -1;
      throw std::runtime_error("GDB server: cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " +
                               std::strerror(e));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }

  // --- the connection ---

  void accept_client() {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (client >= 0 && !client_alive()) disconnected();
    if (client >= 0) {
      ::close(fd);  // one debugger at a time
      log("refused a second debugger: one is attached already");
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client = fd;
    out.clear();
    out_sent = 0;
    reader = rsp::Reader{kMaxIncoming};
    no_ack = false;
    extended = false;
    last_sent.clear();
    if (free_running) {
      free_running = false;
      last_stop = stop_reply(kSigInt);
    }
    log("debugger attached; the board is halted at pc " + hex32(board.machine().reg(Reg::PC)) + ", " +
        seconds(board.now()));
  }

  // Whether the attached client is still connected: not when all it had left to say is the
  // end of its connection (read what came before it first).
  bool client_alive() {
    for (;;) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return true;
      char c;
      const ssize_t n = ::recv(client, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      read_client();
      if (client < 0 || end) return client >= 0;
    }
  }

  void close_client() {
    if (client < 0) return;
    (void)flush_output();  // a last reply (OK to a detach, W00) as far as the socket takes it now
    ::close(client);
    client = -1;
    out.clear();
    out_sent = 0;
    for (auto* set : {&software_breakpoints, &hardware_breakpoints}) {
      for (const std::uint32_t a : *set) board.machine().remove_breakpoint(a);
      set->clear();
    }
    for (const Watch& w : watchpoints) board.machine().remove_watchpoint(w.address, w.length, w.kind);
    watchpoints.clear();
    running = false;
    free_running = false;  // a client that goes stays halted (a detach lets it run again)
    if (!staged.empty() && staged_lo < staged_hi)
      log("flash programming left unfinished (no vFlashDone): the flash keeps what it held");
    staged.clear();
  }

  void disconnected() {
    close_client();
    log("debugger gone; the board stays halted at pc " + hex32(board.machine().reg(Reg::PC)) + ", " +
        seconds(board.now()) + "; waiting for the next one");
  }

  // Queues bytes for the client and sends what the socket takes now; never waits. A client
  // whose queue would pass the bound is not reading: it is dropped.
  void send_raw(const std::string& bytes) {
    if (client < 0) return;
    if (out.size() - out_sent + bytes.size() > opt.max_queued) {
      drop("it stopped reading its replies (" + std::to_string(out.size() - out_sent) + " bytes waiting)");
      return;
    }
    if (out_sent == out.size()) {
      out.clear();
      out_sent = 0;
      out_progress = std::chrono::steady_clock::now();
    }
    out += bytes;
    if (!flush_output()) disconnected();
  }

  bool output_waiting() const { return client >= 0 && out_sent < out.size(); }

  // Sends what the socket takes now; false when the connection turned out gone.
  bool flush_output() {
    while (output_waiting()) {
      const ssize_t n = ::send(client, out.data() + out_sent, out.size() - out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out_sent += static_cast<std::size_t>(n);
        out_progress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      out_sent = out.size();  // the connection is gone: nothing more goes out
      return false;
    }
    if (out_sent == out.size()) {
      out.clear();
      out_sent = 0;
    } else if (out_sent > out.size() / 2) {
      out.erase(0, out_sent);
      out_sent = 0;
    }
    return true;
  }

  // A client whose replies have waited too long without the socket taking a byte.
  void check_stall() {
    if (!output_waiting()) return;
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - out_progress).count();
    if (waited >= opt.stall_seconds) {
      char text[96];
      std::snprintf(text, sizeof text, "it took none of its replies for %.1f s (%zu bytes waiting)", waited,
                    out.size() - out_sent);
      drop(text);
    }
  }

  void drop(const std::string& why) {
    out_sent = out.size();  // what waits is not sent
    close_client();
    log("debugger dropped: " + why + "; the board stays halted at pc " + hex32(board.machine().reg(Reg::PC)) + ", " +
        seconds(board.now()) + "; waiting for the next one");
  }

  void send_packet(const std::string& data) {
    last_sent = rsp::frame(data);
    send_raw(last_sent);
  }

  // Reads what the client sent and acts on it.
  void read_client() {
    char buf[4096];
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      disconnected();
      return;
    }
    std::vector<rsp::Event> events;
    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)), events);
    for (auto& e : events) {
      if (client < 0 || end) return;
      on_event(e);
    }
  }

  void on_event(rsp::Event& e) {
    using Kind = rsp::Event::Kind;
    switch (e.kind) {
      case Kind::Ack: break;
      case Kind::Nak:
        if (!no_ack && !last_sent.empty()) send_raw(last_sent);
        break;
      case Kind::BadChecksum:
      case Kind::Overflow:
        if (!no_ack) send_raw("-");
        break;
      case Kind::Interrupt:
        if (running) stop(kSigInt);
        break;
      case Kind::Packet:
        if (!no_ack) send_raw("+");
        on_packet(e.data);
        break;
    }
  }

  // --- stopping and resuming ---

  void stop(int signal) {
    running = false;
    last_stop = stop_reply(signal);
    send_packet(last_stop);
  }

  void resume() {
    free_running = false;  // from here on the client waits for the stop
    running = true;
  }

  // A step while the client waits for the stop of its continue is not taken, as a probe's server
  // takes none (OpenOCD's leaves a step or continue to a running target alone): the board runs
  // on, and the one stop reply the client gets is the continue's, when the board stops.
  bool ignore_while_running(char command) {
    if (!running) return false;
    log(std::string("'") + command + "' while the board runs for a continue: ignored; its stop is still to come");
    return true;
  }

  void step() {
    if (ignore_while_running('s')) return;
    free_running = false;
    const StopReason why = board.machine().step();
    if (opt.after_slice) opt.after_slice();
    last_stop = stop_reply(why == StopReason::Lockup ? kSigSegv : kSigTrap);
    if (why == StopReason::Watchpoint) last_stop = watch_reply(*board.machine().last_watch_hit());
    send_packet(last_stop);
  }

  void stop_at_watchpoint() {
    running = false;
    last_stop = watch_reply(*board.machine().last_watch_hit());
    send_packet(last_stop);
  }

  // One slice of virtual time, at most up to `cap`; true when the run went up to the time limit.
  bool run_slice(StopReason& why, Time cap = ~Time{0}) {
    Time target = later(board.now(), slice);
    if (target > cap) target = cap;
    if (opt.until && target > *opt.until) target = *opt.until;
    why = StopReason::TimeReached;
    if (board.now() < target) {
      const auto wall = std::chrono::steady_clock::now();
      const bool grown = slice > opt.slice;  // a slice of the shortest length needs no timer
      if (grown) slice_timer.arm(kSliceBudget);
      why = board.run_until(target);
      if (grown && slice_timer.disarm() && why != StopReason::Halted) {
        board.run_until(board.now());  // the timer's halt came as the slice ended: taken here
      }
      const auto took = std::chrono::steady_clock::now() - wall;
      if (took < kQuickSlice && opt.until) slice = later(slice, slice);
      if (took > kSlowSlice) slice = std::max(opt.slice, slice / 2);
    }
    if (opt.after_slice) opt.after_slice();
    return why == StopReason::TimeReached && opt.until && board.now() >= *opt.until;
  }

  void run_for_client() {
    using Clock = std::chrono::steady_clock;
    const auto wall0 = Clock::now();
    const Time t0 = board.now();
    StopReason why{};
    const bool limit = run_slice(why);
    stats.virtual_time += board.now() - t0;
    stats.wall_seconds += std::chrono::duration<double>(Clock::now() - wall0).count();
    if (limit) {
      send_packet("W00");
      log("the run reached its time limit at " + seconds(board.now()));
      end = GdbEnd::Until;
      return;
    }
    if (why == StopReason::Breakpoint) stop(kSigTrap);
    if (why == StopReason::Watchpoint) stop_at_watchpoint();
    if (why == StopReason::Lockup) {
      log("the core locked up at pc " + hex32(board.machine().reg(Reg::PC)));
      stop(kSigSegv);
    }
  }

  void run_free() {
    StopReason why{};
    Time cap = ~Time{0};
    if (opt.pace_free_run) {
      cap = pacer.target(board.now());
      paced_ahead = cap <= board.now();
      if (paced_ahead) return;  // ahead of the wall clock: the loop waits a little
    }
    if (run_slice(why, cap)) {
      if (client >= 0) {
        // the client hears of the limit when it continues (W00 at once)
        free_running = false;
        log("the board reached the time limit at " + seconds(board.now()) + "; halted");
        return;
      }
      log("the run reached its time limit at " + seconds(board.now()));
      end = GdbEnd::Until;
    } else if (why == StopReason::Lockup) {
      log("the core locked up at pc " + hex32(board.machine().reg(Reg::PC)) + "; halted");
      free_running = false;
      last_stop = stop_reply(kSigSegv);
    } else if (why == StopReason::Breakpoint || why == StopReason::Watchpoint) {
      // a breakpoint the client left inserted: halted there, told at the next '?'
      free_running = false;
      last_stop = why == StopReason::Watchpoint ? watch_reply(*board.machine().last_watch_hit()) : stop_reply(kSigTrap);
    }
  }

  // --- packets ---

  void on_packet(const std::string& p) {
    if (p.empty()) return send_packet(kEmpty);
    const std::string_view args = std::string_view(p).substr(1);
    switch (p[0]) {
      case '?': return send_packet(last_stop);
      case 'g': return send_packet(read_registers());
      case 'G': return send_packet(write_registers(args));
      case 'p': return send_packet(read_register(args));
      case 'P': return send_packet(write_register(args));
      case 'm': return send_packet(read_memory(args));
      case 'M': return send_packet(write_memory(args, false));
      case 'X': return send_packet(write_memory(args, true));
      case 'Z':
      case 'z': return send_packet(breakpoint(p[0] == 'Z', args));
      case 'c':
      case 's':
      case 'C':
      case 'S': return resume_command(p[0], args);
      case 'v': return v_packet(p);
      case 'Q':
        if (p == "QStartNoAckMode") {
          send_packet(kOk);  // acknowledged still; from here on, nothing is
          no_ack = true;
          return;
        }
        return send_packet(kEmpty);
      case 'q':
        if (starts_with(p, "qRcmd,")) {
          send_packet(monitor(std::string_view(p).substr(6)));
          // a client that continued and sent a command anyway gets its stop after the reply
          if (stop_after_reply) stop(*std::exchange(stop_after_reply, std::nullopt));
          return;
        }
        return send_packet(query(p));
      case 'H':
      case 'T': return send_packet(kOk);
      case '!': extended = true; return send_packet(kOk);
      case 'k': return kill(false);
      case 'D':
        send_packet(kOk);
        log("debugger detached; the board runs on");
        close_client();
        free_running = true;
        return;
      default: return send_packet(kEmpty);
    }
  }

  std::string read_registers() {
    std::string out;
    for (std::size_t n = 0; n < kRegCount; ++n) out += register_text(n);
    return out;
  }

  std::string write_registers(std::string_view args) {
    if (args.size() != kRegisterDigits) return kErrMalformed;
    // all or nothing: every value parses before any is written
    std::array<std::uint64_t, kRegCount> values{};
    for (std::size_t n = 0, at = 0; n < kRegCount; at += digits_of(n), ++n) {
      const auto v = parse_register(args.substr(at, digits_of(n)));
      if (!v) return kErrMalformed;
      values[n] = *v;
    }
    for (std::size_t n = 0; n < kRegCount; ++n) set_register(n, values[n]);
    return kOk;
  }

  std::string read_register(std::string_view args) {
    const auto n = rsp::parse_number(args);
    if (!n) return kErrMalformed;
    if (*n >= kRegCount) return kErrRegister;
    return register_text(*n);
  }

  std::string write_register(std::string_view args) {
    const auto eq = args.find('=');
    if (eq == std::string_view::npos) return kErrMalformed;
    const auto n = rsp::parse_number(args.substr(0, eq));
    if (!n) return kErrMalformed;
    if (*n >= kRegCount) return kErrRegister;
    const auto v = args.size() - eq - 1 == digits_of(*n) ? parse_register(args.substr(eq + 1)) : std::nullopt;
    if (!v) return kErrMalformed;
    set_register(*n, *v);
    return kOk;
  }

  // Register n in target (little-endian) order: 8 hex digits, 16 for d0-d15.
  std::string register_text(std::size_t n) const {
    if (n < kFirstFpReg) return rsp::hex_le32(board.machine().reg(kRegs[n]));
    const Machine::FpRegs fp = board.machine().fp_regs();
    if (n == kFpscrReg) return rsp::hex_le32(fp.fpscr);
    const std::size_t d = n - kFirstFpReg;  // d<d> is s<2d> (low word) and s<2d+1>
    return rsp::hex_le32(fp.s[2 * d]) + rsp::hex_le32(fp.s[2 * d + 1]);
  }
  static std::optional<std::uint64_t> parse_register(std::string_view digits) {
    if (digits.size() == 8) return rsp::parse_le32(digits);
    if (digits.size() != 16) return std::nullopt;
    const auto lo = rsp::parse_le32(digits.substr(0, 8)), hi = rsp::parse_le32(digits.substr(8));
    if (!lo || !hi) return std::nullopt;
    return (std::uint64_t{*hi} << 32) | *lo;
  }
  void set_register(std::size_t n, std::uint64_t v) {
    if (n < kFirstFpReg) return board.machine().set_reg(kRegs[n], static_cast<std::uint32_t>(v));
    Machine::FpRegs fp = board.machine().fp_regs();
    if (n == kFpscrReg) {
      fp.fpscr = static_cast<std::uint32_t>(v);
    } else {
      const std::size_t d = n - kFirstFpReg;
      fp.s[2 * d] = static_cast<std::uint32_t>(v);
      fp.s[2 * d + 1] = static_cast<std::uint32_t>(v >> 32);
    }
    board.machine().set_fp_regs(fp);
  }

  static bool wraps(const rsp::Range& r) { return r.length > 0 && r.address > 0xFFFFFFFFu - (r.length - 1); }

  std::string read_memory(std::string_view args) {
    const auto r = rsp::parse_range(args);
    if (!r || r->length == 0) return kErrMalformed;
    if (r->length > kMaxMemory) return kErrTooLarge;
    if (wraps(*r)) return kErrMemory;
    std::string bytes(r->length, '\0');
    if (!board.machine().read_memory(r->address,
                                     std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())))
      return kErrMemory;
    return rsp::hex(bytes);
  }

  std::string write_memory(std::string_view args, bool binary) {
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return kErrMalformed;
    const auto r = rsp::parse_range(args.substr(0, colon));
    if (!r) return kErrMalformed;
    const std::string_view payload = args.substr(colon + 1);
    const auto bytes = binary ? rsp::unescape(payload) : rsp::unhex(payload);
    if (!bytes || bytes->size() != r->length) return kErrMalformed;
    if (r->length == 0) return kOk;  // GDB's probe for X
    if (wraps(*r)) return kErrMemory;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    if (!board.machine().write_memory(r->address, std::span(data, bytes->size()))) return kErrMemory;
    return kOk;
  }

  // Z/z type,addr,kind: types 0 (software) and 1 (hardware) are engine breakpoints; 2, 3 and 4
  // (write, read, access) are watchpoints on `kind` bytes of the RAM, E01 elsewhere or for a
  // length the debug unit's comparators cannot watch.
  std::string breakpoint(bool insert, std::string_view args) {
    if (args.size() < 2 || args[1] != ',') return kErrMalformed;
    const char type = args[0];
    if (type < '0' || type > '4') return kEmpty;
    std::string_view rest = args.substr(2);
    rest = rest.substr(0, rest.find(';'));  // conditions are not offered
    const auto r = rsp::parse_range(rest);
    if (!r) return kErrMalformed;
    if (type >= '2') {
      const WatchKind kind = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
      const Watch w{r->address, static_cast<std::uint32_t>(r->length), kind};
      if (insert) {
        if (watchpoints.count(w)) return kOk;
        if (!board.machine().add_watchpoint(w.address, w.length, w.kind)) return kErrMalformed;
        watchpoints.insert(w);
      } else if (watchpoints.erase(w)) {
        board.machine().remove_watchpoint(w.address, w.length, w.kind);
      }
      return kOk;
    }
    const std::uint32_t address = r->address & ~1u;
    std::set<std::uint32_t>& breakpoints = type == '0' ? software_breakpoints : hardware_breakpoints;
    if (insert) {
      if (breakpoints.count(address)) return kOk;
      if (breakpoints.size() >= (type == '0' ? kMaxSoftwareBreakpoints : kFpbComparators)) return kErrNoRoom;
      breakpoints.insert(address);
      board.machine().add_breakpoint(address);
    } else if (breakpoints.erase(address)) {
      board.machine().remove_breakpoint(address);
    }
    return kOk;
  }

  // c [addr], s [addr], C sig[;addr], S sig[;addr]
  void resume_command(char command, std::string_view args) {
    if (ignore_while_running(command)) return;
    if (command == 'C' || command == 'S') {
      const auto semi = args.find(';');
      args = semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1);
    }
    if (!args.empty()) {
      const auto address = rsp::parse_number(args);
      if (!address) return send_packet(kErrMalformed);
      board.machine().set_reg(Reg::PC, *address);
    }
    if (command == 's' || command == 'S') return step();
    resume();
  }

  void v_packet(const std::string& p) {
    if (p == "vCont?") return send_packet("vCont;c;C;s;S");
    if (starts_with(p, "vCont;")) {
      // one thread: the first action decides
      const std::string_view action = std::string_view(p).substr(6);
      if (action.empty()) return send_packet(kErrMalformed);
      switch (action[0]) {
        case 's':
        case 'S': return step();
        case 'c':
        case 'C': return resume();
        default: return send_packet(kErrMalformed);
      }
    }
    if (starts_with(p, "vKill")) return kill(true);
    if (starts_with(p, "vRun") && extended) {
      // a new "process": the board from a system reset, halted at the reset vector
      system_reset("vRun");
      free_running = running = false;
      last_stop = stop_reply(kSigTrap);
      return send_packet(last_stop);
    }
    if (starts_with(p, "vFlashErase:")) return send_packet(flash_erase(std::string_view(p).substr(12)));
    if (starts_with(p, "vFlashWrite:")) return send_packet(flash_write(std::string_view(p).substr(12)));
    if (p == "vFlashDone") return send_packet(flash_done());
    send_packet(kEmpty);  // vMustReplyEmpty and everything else
  }

  // k (no reply) and vKill (OK). With the plain protocol the run ends; with the extended one
  // (an IDE's "target extended-remote") the board stays halted where it is and the server
  // waits for the client's next request or the next client, as a probe's server does.
  void kill(bool reply) {
    if (reply) send_packet(kOk);
    running = free_running = false;
    if (!extended) {
      end = GdbEnd::Killed;
      log("the debugger killed the target");
      return;
    }
    last_stop = stop_reply(kSigTrap);
    log("the debugger killed the target; the board stays halted at pc " + hex32(board.machine().reg(Reg::PC)) + ", " +
        seconds(board.now()));
  }

  std::string query(const std::string& p) {
    if (starts_with(p, "qSupported")) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+",
                    kPacketSize);
      return text;
    }
    if (starts_with(p, "qXfer:features:read:")) return features(std::string_view(p).substr(20));
    if (starts_with(p, "qXfer:memory-map:read::")) return xfer(memory_map(), std::string_view(p).substr(23));
    if (p == "qAttached") return "0";  // the board is GDB's own: quitting kills it
    if (p == "qC") return "QC01";
    if (p == "qfThreadInfo") return "m01";
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qSymbol")) return kOk;
    return kEmpty;
  }

  // annex:offset,length
  std::string features(std::string_view args) {
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return kErrMalformed;
    if (args.substr(0, colon) != "target.xml") return kErrMemory;
    return xfer(target_description(), args.substr(colon + 1));
  }

  // A piece of a document: offset,length.
  static std::string xfer(const std::string& xml, std::string_view offset_length) {
    const auto r = rsp::parse_range(offset_length);
    if (!r) return kErrMalformed;
    if (r->address >= xml.size()) return "l";
    const std::size_t length = std::min<std::size_t>({r->length, kMaxMemory, xml.size() - r->address});
    const bool last = r->address + length >= xml.size();
    return (last ? "l" : "m") + xml.substr(r->address, length);
  }

  // --- flash programming ---

  // The copy programming works on, made at its first packet.
  void stage() {
    if (!staged.empty()) return;
    staged.resize(chip::kFlashSize);
    (void)board.machine().read_memory(chip::kFlashBase, staged);
    staged_lo = chip::kFlashSize;
    staged_hi = 0;
  }

  void touch(std::uint32_t offset, std::uint32_t length) {
    staged_lo = std::min(staged_lo, offset);
    staged_hi = std::max(staged_hi, offset + length);
  }

  // Flash programming through a probe needs the core halted; so here.
  bool refuse_while_running(const char* what) {
    if (!running && !free_running) return false;
    log(std::string(what) + " refused: the board is running (monitor halt or monitor reset halt first)");
    return true;
  }

  // vFlashErase:addr,length: whole sectors, through either interface; they read 0xFF.
  std::string flash_erase(std::string_view args) {
    const auto r = rsp::parse_range(args);
    if (!r) return kErrMalformed;
    const auto offset = flash_offset(r->address, r->length);
    if (!offset || r->length == 0) return kErrMemory;
    if (!sector_boundary(*offset) || !sector_boundary(*offset + r->length)) return kErrInvalid;
    if (refuse_while_running("flash erase")) return kErrRunning;
    stage();
    std::fill_n(staged.begin() + *offset, r->length, std::uint8_t{0xFF});
    touch(*offset, r->length);
    return kOk;
  }

  // vFlashWrite:addr:binary data: programs erased bytes. Bytes that are not erased are refused,
  // as the chip's programming refuses them, and nothing of the packet is written.
  std::string flash_write(std::string_view args) {
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return kErrMalformed;
    const auto address = rsp::parse_number(args.substr(0, colon));
    const auto bytes = rsp::unescape(args.substr(colon + 1));
    if (!address || !bytes) return kErrMalformed;
    const auto length = static_cast<std::uint32_t>(bytes->size());
    const auto offset = flash_offset(*address, length);
    if (!offset) return kErrMemType;
    if (length == 0) return kOk;
    if (refuse_while_running("flash write")) return kErrRunning;
    stage();
    for (std::uint32_t i = 0; i < length; ++i)
      if (staged[*offset + i] != 0xFF) return kErrNotErased;
    std::memcpy(staged.data() + *offset, bytes->data(), length);
    touch(*offset, length);
    return kOk;
  }

  // vFlashDone: what programming changed goes into the board in one write, which drops the
  // core's translations of it.
  std::string flash_done() {
    if (staged.empty()) return kOk;
    if (refuse_while_running("flash programming")) {
      staged.clear();
      return kErrRunning;
    }
    if (staged_lo < staged_hi) {
      const std::span<const std::uint8_t> changed(staged.data() + staged_lo, staged_hi - staged_lo);
      if (!board.machine().write_memory(chip::kFlashBase + staged_lo, changed)) {
        staged.clear();
        return kErrMemory;
      }
      log("flash programmed: " + hex32(chip::kFlashBase + staged_lo) + " to " +
          hex32(chip::kFlashBase + staged_hi - 1));
    }
    staged.clear();
    return kOk;
  }

  // --- monitor commands ---

  // Output of a monitor command, as the console shows it (an O packet).
  void console(const std::string& text) { send_packet("O" + rsp::hex(text)); }

  std::string halted_at() {
    return "pc " + hex32(board.machine().reg(Reg::PC)) + ", msp " + hex32(board.machine().reg(Reg::MSP)) + ", xpsr " +
           hex32(board.machine().reg(Reg::XPSR)) + ", " + seconds(board.now());
  }

  void system_reset(const std::string& why) {
    board.machine().system_reset();
    if (opt.after_slice) opt.after_slice();
    log("system reset by the debugger (" + why + ")");
  }

  // The words of OpenOCD that IDEs send: "reset" (or "reset run": a system reset, then the
  // board runs), "reset halt" and "reset init" (a system reset, the core halted at the reset
  // vector; the board has no init scripts to run), "halt"; and "time", where virtual time
  // stands. The reply is the output in O packets, then OK; an unknown word gets the list.
  // GDB keeps the registers it read before the command: the next stop, or "flushregs", reads
  // them again.
  std::string monitor(std::string_view hex_command) {
    const auto command = rsp::unhex(hex_command);
    if (!command) return kErrMalformed;
    std::vector<std::string> words;
    for (std::size_t at = 0; at < command->size();) {
      const std::size_t start = command->find_first_not_of(" \t\r\n", at);
      if (start == std::string::npos) break;
      const std::size_t stop = command->find_first_of(" \t\r\n", start);
      words.push_back(command->substr(start, stop - start));
      at = stop == std::string::npos ? command->size() : stop;
    }
    const auto is = [&](std::initializer_list<const char*> w) {
      if (words.size() != w.size()) return false;
      std::size_t i = 0;
      for (const char* word : w)
        if (words[i++] != word) return false;
      return true;
    };
    if (is({"time"})) {
      char text[160];
      std::snprintf(text, sizeof text, "virtual time %s, %" PRIu64 " instructions, %" PRIu64 " cycles\n",
                    seconds(board.now()).c_str(), board.machine().instructions(), board.machine().cycles());
      console(text);
    } else if (is({"reset", "halt"}) || is({"reset", "init"})) {
      system_reset("monitor " + words[0] + " " + words[1]);
      free_running = false;
      console("system reset; halted at " + halted_at() + "\n");
      if (running) stop_after_reply = kSigTrap;
      running = false;
      last_stop = stop_reply(kSigTrap);
    } else if (is({"reset"}) || is({"reset", "run"})) {
      system_reset("monitor reset");
      if (!running) free_running = true;
      console("system reset; the board runs\n");
    } else if (is({"halt"})) {
      if (running) {
        stop_after_reply = kSigInt;
      } else if (free_running) {
        last_stop = stop_reply(kSigInt);
      }
      running = free_running = false;
      console("halted at " + halted_at() + "\n");
      log("halted by the debugger (monitor halt) at " + halted_at());
    } else if (!words.empty() && words[0] == "press" && words.size() <= 3) {
      press(words);
    } else if (!words.empty() && words[0] == "release" && words.size() <= 2) {
      if (const auto key = key_named(words.size() == 2 ? words[1] : "")) {
        board.set_key(*key, board.now(), false);
        apply_now();
        console("key " + board.description().keys[*key].name + " released\n");
      }
    } else if (!words.empty() && words[0] == "type" && words.size() >= 2) {
      type(*command);
    } else if (is({"leds"})) {
      show_board();
    } else {
      console(kMonitorWords);
    }
    return kOk;
  }

  static constexpr const char* kMonitorWords =
      "monitor commands: reset [run|halt|init], halt, time, press [KEY] [hold], release [KEY], type [PORT] TEXT, "
      "leds\n";

  // --- the board's inputs and LEDs, from the debugger ---

  // The key named (the first one for ""), or nothing when the board lacks it (said on the console).
  std::optional<unsigned> key_named(const std::string& name) {
    const BoardDescription& d = board.description();
    if (d.keys.empty()) {
      console("the board has no key\n");
      return std::nullopt;
    }
    if (name.empty()) return 0u;
    const int i = d.key_index(name);
    if (i >= 0) return static_cast<unsigned>(i);
    std::string names;
    for (const KeyDescription& k : d.keys) names += (names.empty() ? "" : ", ") + k.name;
    console("no key '" + name + "' on the board (its keys: " + names + ")\n");
    return std::nullopt;
  }

  // The key's edge is an event at the present time: taken now (no instruction runs), so that the
  // board shows it while halted.
  void apply_now() { board.run_until(board.now()); }

  // "press [KEY] [hold]": pressed for 100 ms from now, as Ctrl-A k does, or held until
  // "release". The key moves when the board runs on.
  void press(const std::vector<std::string>& words) {
    bool hold = false;
    std::string name;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "hold")
        hold = true;
      else if (name.empty())
        name = words[i];
      else
        return console(kMonitorWords);
    }
    const auto key = key_named(name);
    if (!key) return;
    const KeyDescription& k = board.description().keys[*key];
    if (hold) {
      board.set_key(*key, board.now(), true);
      apply_now();
      console("key " + k.name + " (" + k.pin.text() + ") pressed until released\n");
    } else {
      board.press(*key, board.now(), Board::kDefaultHold);
      apply_now();
      console("key " + k.name + " (" + k.pin.text() + ") pressed for 100 ms\n");
    }
  }

  // "type [PORT] TEXT": TEXT as it stands after one blank, with \r, \n, \t, \\ and \xHH,
  // to PORT's receive line (the console's without a port), from now on.
  void type(const std::string& command) {
    std::size_t at = command.find("type") + 4;
    const auto next_word = [&](std::size_t from) {
      const std::size_t start = command.find_first_not_of(" \t", from);
      const std::size_t stop = start == std::string::npos ? start : command.find_first_of(" \t", start);
      return std::pair{start, stop};
    };
    unsigned usart = board.description().console.uart;
    const auto [start, stop] = next_word(at);
    if (start != std::string::npos) {
      const std::string word = command.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
      for (unsigned n = 1; n <= chip::kUsartNames.size(); ++n)
        if (word == chip::kUsartNames[n - 1]) {
          usart = n;
          at = stop == std::string::npos ? command.size() : stop;
        }
    }
    if (at < command.size() && (command[at] == ' ' || command[at] == '\t')) ++at;
    std::string text;
    for (std::size_t i = at; i < command.size(); ++i) {
      const char c = command[i];
      if (c == '\n' && i + 1 == command.size()) break;  // the command's own line end
      if (c != '\\' || i + 1 == command.size()) {
        text.push_back(c);
        continue;
      }
      const char e = command[++i];
      if (e == 'r')
        text.push_back('\r');
      else if (e == 'n')
        text.push_back('\n');
      else if (e == 't')
        text.push_back('\t');
      else if (e == 'x' && i + 2 < command.size() && std::isxdigit(static_cast<unsigned char>(command[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(command[i + 2]))) {
        text.push_back(static_cast<char>(std::stoi(command.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else
        text.push_back(e);
    }
    if (text.empty()) return console("type [PORT] TEXT: nothing to type\n");
    try {
      board.send_serial(usart, board.now(), text);
    } catch (const std::exception& e) {
      return console(std::string("type: ") + e.what() + "\n");
    }
    console(std::to_string(text.size()) + (text.size() == 1 ? " byte" : " bytes") + " to " +
            std::string(chip::kUsartNames[usart - 1]) + "'s receive line\n");
  }

  // "leds": each LED as the board shows it, and each key.
  void show_board() {
    std::string text;
    for (std::size_t i = 0; i < board.led_count(); ++i) {
      const LedDescription& l = board.led_description(static_cast<Led>(i));
      text += l.name + " " + l.pin.text() + (board.led(static_cast<Led>(i)) ? " on\n" : " off\n");
    }
    const BoardDescription& d = board.description();
    for (unsigned k = 0; k < d.keys.size(); ++k)
      text += "key " + d.keys[k].name + " " + d.keys[k].pin.text() + (board.key(k) ? " pressed\n" : " released\n");
    if (text.empty()) text = "the board has no LED and no key\n";
    console(text);
  }

  // --- the loop ---

  bool should_stop() { return opt.stop_requested && opt.stop_requested(); }

  GdbEnd serve() {
    log("GDB server on 127.0.0.1:" + std::to_string(port) + "; the board waits halted at reset for a debugger");
    while (!end) {
      if (should_stop()) {
        close_client();
        return GdbEnd::Stopped;
      }
      if (opt.poll_input) opt.poll_input();
      if (free_running && !was_free_running) pacer.restart(board.now());
      was_free_running = free_running;
      const bool busy = running || free_running;
      if (busy) {
        if (running)
          run_for_client();
        else
          run_free();
        if (end) break;
      }
      check_stall();
      std::array<pollfd, 2> fds{};
      fds[0] = {listener, POLLIN, 0};
      fds[1] = {client, static_cast<short>(POLLIN | (output_waiting() ? POLLOUT : 0)), 0};
      const nfds_t count = client >= 0 ? 2 : 1;
      const int wait_ms = running ? 0 : free_running ? (paced_ahead ? kPacedPollMs : 0) : kIdlePollMs;
      paced_ahead = false;
      const int ready = ::poll(fds.data(), count, wait_ms);
      if (ready <= 0) continue;
      if (count == 2 && (fds[1].revents & POLLOUT) && !flush_output()) disconnected();
      // the attached client first: one that just left makes room for the one knocking
      if (count == 2 && client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_client();
      if (!end && (fds[0].revents & POLLIN)) accept_client();
    }
    close_client();
    return *end;
  }
};

GdbServer::GdbServer(Board& board, GdbOptions options) : impl_(std::make_unique<Impl>(board, std::move(options))) {
  impl_->listen_on(impl_->opt.port);
}

GdbServer::~GdbServer() = default;

std::uint16_t GdbServer::port() const { return impl_->port; }
GdbEnd GdbServer::run() { return impl_->serve(); }
const GdbRunStats& GdbServer::stats() const { return impl_->stats; }

}  // namespace sim::debug

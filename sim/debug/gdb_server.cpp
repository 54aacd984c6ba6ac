#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

#include "debug/rsp.h"

namespace sim::debug {
namespace {

// The register numbers of the target description, in 'g' packet order.
constexpr std::array<Reg, 23> kRegs = {Reg::R0,  Reg::R1,   Reg::R2,  Reg::R3,      Reg::R4,      Reg::R5,
                                       Reg::R6,  Reg::R7,   Reg::R8,  Reg::R9,      Reg::R10,     Reg::R11,
                                       Reg::R12, Reg::SP,   Reg::LR,  Reg::PC,      Reg::XPSR,    Reg::MSP,
                                       Reg::PSP, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK, Reg::CONTROL};

constexpr std::size_t kPacketSize = 0x1000;           // what GDB may send us, advertised
constexpr std::size_t kMaxIncoming = 4 * kPacketSize;  // beyond this a packet is dropped
constexpr std::uint32_t kMaxMemory = (kPacketSize - 16) / 2;  // bytes per m reply
constexpr int kIdlePollMs = 50;

// Replies.
const std::string kOk = "OK";
const std::string kEmpty;                 // "not supported"
const std::string kErrMalformed = "E01";  // the packet does not parse
const std::string kErrTooLarge = "E02";   // a read larger than a reply can carry
const std::string kErrMemory = "E0e";     // EFAULT: nothing at that address
const std::string kErrRegister = "E0d";   // no such register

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
  const char* name = hit.watch_kind == WatchKind::Write ? "watch" : hit.watch_kind == WatchKind::Read ? "rwatch" : "awatch";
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
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int i = 0; i <= 12; ++i)
      x += "    <reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x +=
        "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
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
        "</target>\n";
    return x;
  }();
  return xml;
}

struct GdbServer::Impl {
  Impl(Board& b, GdbOptions o) : board(b), opt(std::move(o)) {}
  ~Impl() {
    close_client();
    if (listener >= 0) ::close(listener);
  }

  Board& board;
  GdbOptions opt;
  int listener = -1;
  std::uint16_t port = 0;
  GdbRunStats stats;

  int client = -1;
  std::string out;            // reply bytes the socket did not take yet
  std::size_t out_sent = 0;   // of them, sent already
  std::chrono::steady_clock::time_point out_progress;  // when the socket last took a byte
  rsp::Reader reader{kMaxIncoming};
  bool no_ack = false;
  std::string last_sent;
  std::set<std::uint32_t> breakpoints;
  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
    auto operator<=>(const Watch&) const = default;
  };
  std::set<Watch> watchpoints;
  std::string last_stop = stop_reply(kSigTrap);

  bool running = false;       // continuing for a client
  bool free_running = false;  // detached: running without one
  std::optional<GdbEnd> end;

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
    for (const std::uint32_t a : breakpoints) board.machine().remove_breakpoint(a);
    breakpoints.clear();
    for (const Watch& w : watchpoints) board.machine().remove_watchpoint(w.address, w.length, w.kind);
    watchpoints.clear();
    running = false;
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
      case Kind::Ack:
        break;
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
    running = true;
  }

  void step() {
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

  // One slice of virtual time; true when the run went up to the time limit.
  bool run_slice(StopReason& why) {
    Time target = board.now() + opt.slice;
    if (opt.until && target > *opt.until) target = *opt.until;
    why = StopReason::TimeReached;
    if (board.now() < target) why = board.run_until(target);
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
    if (run_slice(why)) {
      log("the run reached its time limit at " + seconds(board.now()));
      end = GdbEnd::Until;
    } else if (why == StopReason::Lockup) {
      log("the core locked up at pc " + hex32(board.machine().reg(Reg::PC)) + "; halted");
      free_running = false;
      last_stop = stop_reply(kSigSegv);
    }
  }

  // --- packets ---

  void on_packet(const std::string& p) {
    if (p.empty()) return send_packet(kEmpty);
    const std::string_view args = std::string_view(p).substr(1);
    switch (p[0]) {
      case '?':
        return send_packet(last_stop);
      case 'g':
        return send_packet(read_registers());
      case 'G':
        return send_packet(write_registers(args));
      case 'p':
        return send_packet(read_register(args));
      case 'P':
        return send_packet(write_register(args));
      case 'm':
        return send_packet(read_memory(args));
      case 'M':
        return send_packet(write_memory(args, false));
      case 'X':
        return send_packet(write_memory(args, true));
      case 'Z':
      case 'z':
        return send_packet(breakpoint(p[0] == 'Z', args));
      case 'c':
      case 's':
      case 'C':
      case 'S':
        return resume_command(p[0], args);
      case 'v':
        return v_packet(p);
      case 'Q':
        if (p == "QStartNoAckMode") {
          send_packet(kOk);  // acknowledged still; from here on, nothing is
          no_ack = true;
          return;
        }
        return send_packet(kEmpty);
      case 'q':
        return send_packet(query(p));
      case 'H':
      case 'T':
        return send_packet(kOk);
      case 'k':
        end = GdbEnd::Killed;
        log("the debugger killed the target");
        return;
      case 'D':
        send_packet(kOk);
        log("debugger detached; the board runs on");
        close_client();
        free_running = true;
        return;
      default:
        return send_packet(kEmpty);
    }
  }

  std::string read_registers() {
    std::string out;
    for (const Reg r : kRegs) out += rsp::hex_le32(board.machine().reg(r));
    return out;
  }

  std::string write_registers(std::string_view args) {
    if (args.size() != kRegs.size() * 8) return kErrMalformed;
    std::array<std::uint32_t, kRegs.size()> values{};
    for (std::size_t i = 0; i < kRegs.size(); ++i) {
      const auto v = rsp::parse_le32(args.substr(i * 8, 8));
      if (!v) return kErrMalformed;
      values[i] = *v;
    }
    for (std::size_t i = 0; i < kRegs.size(); ++i) board.machine().set_reg(kRegs[i], values[i]);
    return kOk;
  }

  std::string read_register(std::string_view args) {
    const auto n = rsp::parse_number(args);
    if (!n) return kErrMalformed;
    if (*n >= kRegs.size()) return kErrRegister;
    return rsp::hex_le32(board.machine().reg(kRegs[*n]));
  }

  std::string write_register(std::string_view args) {
    const auto eq = args.find('=');
    if (eq == std::string_view::npos) return kErrMalformed;
    const auto n = rsp::parse_number(args.substr(0, eq));
    const auto v = rsp::parse_le32(args.substr(eq + 1));
    if (!n || !v) return kErrMalformed;
    if (*n >= kRegs.size()) return kErrRegister;
    board.machine().set_reg(kRegs[*n], *v);
    return kOk;
  }

  static bool wraps(const rsp::Range& r) { return r.length > 0 && r.address > 0xFFFFFFFFu - (r.length - 1); }

  std::string read_memory(std::string_view args) {
    const auto r = rsp::parse_range(args);
    if (!r || r->length == 0) return kErrMalformed;
    if (r->length > kMaxMemory) return kErrTooLarge;
    if (wraps(*r)) return kErrMemory;
    std::string bytes(r->length, '\0');
    if (!board.machine().read_memory(r->address, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())))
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
  // (write, read, access) are watchpoints on `kind` bytes of the RAM, E01 elsewhere.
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
    if (insert) {
      if (breakpoints.insert(address).second) board.machine().add_breakpoint(address);
    } else if (breakpoints.erase(address)) {
      board.machine().remove_breakpoint(address);
    }
    return kOk;
  }

  // c [addr], s [addr], C sig[;addr], S sig[;addr]
  void resume_command(char command, std::string_view args) {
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
        case 'S':
          return step();
        case 'c':
        case 'C':
          return resume();
        default:
          return send_packet(kErrMalformed);
      }
    }
    if (starts_with(p, "vKill")) {
      send_packet(kOk);
      end = GdbEnd::Killed;
      log("the debugger killed the target");
      return;
    }
    send_packet(kEmpty);  // vMustReplyEmpty and everything else
  }

  std::string query(const std::string& p) {
    if (starts_with(p, "qSupported")) {
      char text[128];
      std::snprintf(text, sizeof text, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+",
                    kPacketSize);
      return text;
    }
    if (starts_with(p, "qXfer:features:read:")) return features(std::string_view(p).substr(20));
    if (p == "qAttached") return "0";  // the board is GDB's own: quitting kills it
    if (p == "qC") return "QC01";
    if (p == "qfThreadInfo") return "m01";
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qSymbol")) return kOk;
    if (starts_with(p, "qRcmd,")) return monitor(std::string_view(p).substr(6));
    return kEmpty;
  }

  // annex:offset,length
  std::string features(std::string_view args) {
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return kErrMalformed;
    if (args.substr(0, colon) != "target.xml") return kErrMemory;
    const auto r = rsp::parse_range(args.substr(colon + 1));
    if (!r) return kErrMalformed;
    const std::string& xml = target_description();
    if (r->address >= xml.size()) return "l";
    const std::size_t length = std::min<std::size_t>({r->length, kMaxMemory, xml.size() - r->address});
    const bool last = r->address + length >= xml.size();
    return (last ? "l" : "m") + xml.substr(r->address, length);
  }

  // monitor commands: "time" tells where virtual time stands.
  std::string monitor(std::string_view hex_command) {
    const auto command = rsp::unhex(hex_command);
    if (!command) return kErrMalformed;
    if (*command == "time") {
      char text[160];
      std::snprintf(text, sizeof text, "virtual time %s, %" PRIu64 " instructions, %" PRIu64 " cycles\n",
                    seconds(board.now()).c_str(), board.machine().instructions(), board.machine().cycles());
      return rsp::hex(text);
    }
    return rsp::hex("monitor commands: time\n");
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
      const bool busy = running || (client < 0 && free_running);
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
      const int ready = ::poll(fds.data(), count, (running || free_running) ? 0 : kIdlePollMs);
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

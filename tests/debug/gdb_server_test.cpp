// The GDB server as debuggers reach it: gdb-multiarch in batch mode on the firmware image,
// and a raw socket that sends what a broken or hostile client might.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "chip/blocks.h"
#include "debug/gdb_server.h"

#include "core/elf.h"
#include "gdb_session.h"

using bench_test::address_of;
using bench_test::Child;
using bench_test::hex_number;
using bench_test::image;
using bench_test::RawClient;
using bench_test::Server;
using bench_test::virtual_time;
namespace rsp = sim::debug::rsp;

namespace {

// Bytes of the image in flash.
std::string flash_bytes(std::uint32_t address, std::uint32_t size) {
  for (const auto& seg : image().segments())
    if (address >= seg.paddr && address + size <= seg.paddr + seg.data.size())
      return std::string(reinterpret_cast<const char*>(seg.data.data()) + (address - seg.paddr), size);
  throw std::runtime_error("the image has nothing there");
}

std::uint32_t pc_of(const std::string& g_reply) { return *rsp::parse_le32(g_reply.substr(15 * 8, 8)); }

}  // namespace

TEST(GdbServer, MalformedPacketsGetTheProtocolsAnswersAndLeaveTheBoardIntact) {
  Server server;
  RawClient c(server.port);
  const auto registers = c.ask("g");
  ASSERT_TRUE(registers);
  ASSERT_EQ(registers->size(), 23u * 8 + 16 * 16 + 8);  // core, d0-d15, FPSCR
  const std::string time0 = virtual_time(c);

  struct Case {
    const char* what;
    std::string bytes;
    char first;  // '-' for a refused packet, 'E' for an error reply, 0 for the empty reply
  };
  const std::vector<Case> cases = {
      {"bad checksum", "$g#00", '-'},
      {"checksum not hex", "$g#zz", '-'},
      {"oversized packet", "$" + std::string(20000, 'a') + "#00", '-'},
      {"unknown command", rsp::frame("jump-to-the-moon"), 0},
      {"unknown v command", rsp::frame("vFlashFill:08000000,100"), 0},
      {"flash erase of part of a sector", rsp::frame("vFlashErase:08000000,100"), 'E'},
      {"flash write outside the flash", rsp::frame("vFlashWrite:20000000:ab"), 'E'},
      {"read larger than a reply", rsp::frame("m20000000,100000"), 'E'},
      {"read of nothing", rsp::frame("m60000000,4"), 'E'},
      {"read wrapping the address space", rsp::frame("mfffffffe,4"), 'E'},
      {"read without a length", rsp::frame("m20000000"), 'E'},
      {"read with a bad number", rsp::frame("mxyz,4"), 'E'},
      {"write with odd hex", rsp::frame("M20000005,2:414"), 'E'},
      {"binary write shorter than said", rsp::frame("X20000005,4:ab"), 'E'},
      {"short register set", rsp::frame("G0000"), 'E'},
      {"no such register", rsp::frame("p99"), 'E'},
      {"register write without value", rsp::frame("P0f"), 'E'},
      {"a double register written with one word", rsp::frame("P17=00000000"), 'E'},
      {"a core register written with two words", rsp::frame("P0=0000000000000000"), 'E'},
      {"no register past FPSCR", rsp::frame("p28"), 'E'},
      {"breakpoint without address", rsp::frame("Z0"), 'E'},
      {"vCont without action", rsp::frame("vCont;"), 'E'},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.send_raw(k.bytes);
    if (k.first == '-') {
      auto b = c.byte();
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, '-');
      continue;
    }
    const auto reply = c.packet();
    ASSERT_TRUE(reply);
    if (k.first == 0) {
      EXPECT_EQ(*reply, "");
    } else {
      EXPECT_EQ(reply->substr(0, 1), "E") << *reply;
    }
  }
  // the board as it was: registers, memory, time, stop state
  EXPECT_EQ(c.ask("g"), registers);
  EXPECT_EQ(c.ask("m8000000,40"), rsp::hex(flash_bytes(0x08000000, 0x40)));
  EXPECT_EQ(virtual_time(c), time0);
  EXPECT_EQ(c.ask("?")->substr(0, 3), "T05");
}

TEST(GdbServer, MemoryWritesInHexAndBinaryReadBack) {
  Server server;
  RawClient c(server.port);
  EXPECT_EQ(c.ask("M20000100,4:deadbeef"), "OK");
  EXPECT_EQ(c.ask("m20000100,4"), "deadbeef");
  // binary: the bytes '#', '$', '}' and '*' travel escaped
  EXPECT_EQ(c.ask("X20000100,0:"), "OK");  // GDB's probe
  c.send_raw(rsp::frame(std::string("X20000100,4:") + "#$}*"));
  EXPECT_EQ(c.packet(), "OK");
  EXPECT_EQ(c.ask("m20000100,4"), rsp::hex("#$}*"));
  // a register written reads back, in 'p' and in 'g'
  EXPECT_EQ(c.ask("P0=78563412"), "OK");
  EXPECT_EQ(c.ask("p0"), "78563412");
  EXPECT_EQ(c.ask("g")->substr(0, 8), "78563412");
}

TEST(GdbServer, BreakpointsAndRamWatchpointsAcceptedOtherRangesRefused) {
  Server server;
  RawClient c(server.port);
  const std::string main = hex_number(address_of("main"));
  for (const char* type : {"Z0", "Z1"}) {
    EXPECT_EQ(c.ask(std::string(type) + "," + main + ",2"), "OK");
    EXPECT_EQ(c.ask("z" + std::string(type + 1) + "," + main + ",2"), "OK");
  }
  // watchpoints on the RAM only
  for (const char* z : {"Z2,20000004,1", "Z3,20000004,1", "Z4,20000004,1", "z2,20000004,1", "z3,20000004,1",
                        "z4,20000004,1", "z2,20000004,1"})
    EXPECT_EQ(c.ask(z), "OK") << z;
  for (const std::string& z :
       std::vector<std::string>{"Z2," + main + ",4", "Z3,40004800,4", "Z4,0,4", "Z2,2004fffe,4", "Z2,20000000,0",
                                "Z2,20000000,ffffffff", "Z2,20000000,c", "Z3,20000004,8", "Z4,20000000,10000"})
    EXPECT_EQ(c.ask(z), "E01") << z;
  EXPECT_EQ(c.ask("Z2,20000004"), "E01");  // no length
}

// Hardware breakpoints are the FPB's eight comparators; software ones a table of 256, as a
// probe keeps them: one more of a kind is refused, one taken out frees its place, and the same
// address again is the same breakpoint.
TEST(GdbServer, BreakpointsBeyondThoseAProbeKeepsAreRefused) {
  Server server;
  RawClient c(server.port);
  struct Kind {
    char type;
    std::uint32_t room;
  };
  for (const Kind k : {Kind{'1', 8}, Kind{'0', 256}}) {
    SCOPED_TRACE(k.type);
    const auto z = [&](char op, std::uint32_t n) {
      return c.ask(std::string(1, op) + k.type + "," + hex_number(0x08000200 + 2 * n) + ",2");
    };
    for (std::uint32_t n = 0; n < k.room; ++n) ASSERT_EQ(z('Z', n), "OK") << n;
    EXPECT_EQ(z('Z', 0), "OK");  // already there
    EXPECT_EQ(z('Z', k.room), "E1c");
    EXPECT_EQ(z('z', 3), "OK");
    EXPECT_EQ(z('Z', k.room), "OK");
    EXPECT_EQ(z('Z', k.room + 1), "E1c");
  }
  // the board still runs to a breakpoint of each kind
  EXPECT_EQ(c.ask("c")->substr(0, 3), "T05");
}

// A debugger's reads of the register blocks and of the core's debug space (an IDE's register
// views, GDB's "x") are not the firmware's use of what the board does not model: what they meet
// there is told once per block, not register by register, and once only however often it is
// read.
TEST(GdbServer, ReadingTheRegisterBlocksAndTheDebugSpaceIsToldOncePerBlock) {
  Server server;
  RawClient c(server.port);
  std::size_t blocks = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& b : sim::chip::register_blocks()) {
      ASSERT_TRUE(c.ask("m" + hex_number(b.base) + ",40")) << b.name;
      blocks += round == 0;
    }
    for (std::uint32_t a = 0xE0000000; a < 0xE0003000; a += 0x400)
      ASSERT_EQ(c.ask("m" + hex_number(a) + ",400")->size(), 0x800u) << std::hex << a;
    for (std::uint32_t a = 0xE000E000; a < 0xE000F000; a += 0x400)
      ASSERT_EQ(c.ask("m" + hex_number(a) + ",400")->size(), 0x800u);
  }
  blocks += 4;                  // ITM, DWT, FPB, SCS
  c.send_raw(rsp::frame("k"));  // the run ends: all it said is in
  ASSERT_EQ(server.child.wait(), 0);
  std::istringstream err(server.child.err());
  std::set<std::string> told;
  std::size_t lines = 0;
  for (std::string line; std::getline(err, line);) {
    if (line.find("model") == std::string::npos && line.find("has no register") == std::string::npos) continue;
    EXPECT_NE(line.find("the debugger read "), std::string::npos) << "a model's own notice: " << line;
    EXPECT_TRUE(told.insert(line).second) << "told twice: " << line;
    ++lines;
  }
  EXPECT_GT(lines, 0u) << "the ITM, which the board does not model, is told";
  EXPECT_LE(lines, blocks);
}

// The chip's debug unit has four comparators: a fifth watchpoint is refused, as by a probe,
// and one taken out frees its comparator.
TEST(GdbServer, AFifthWatchpointIsRefused) {
  Server server;
  RawClient c(server.port);
  for (const char* z : {"Z2,20000100,4", "Z3,20000104,4", "Z4,20000108,4", "Z2,2000010c,4"})
    EXPECT_EQ(c.ask(z), "OK") << z;
  EXPECT_EQ(c.ask("Z2,20000110,4"), "E01");
  EXPECT_EQ(c.ask("z3,20000104,4"), "OK");
  EXPECT_EQ(c.ask("Z2,20000110,4"), "OK");
}

// The tick counter as the core's access leaves it: a write watchpoint stops right after
// SysTick's store, once per millisecond of virtual time; a read watchpoint reports rwatch.
TEST(GdbServer, WatchpointsStopWithTheDataAddress) {
  Server server;
  RawClient c(server.port);
  const std::uint32_t tick = address_of("uwTick");
  const std::string at = hex_number(tick);
  char expected[64];
  std::snprintf(expected, sizeof expected, "T05watch:%08x;thread:01;", tick);
  ASSERT_EQ(c.ask("Z2," + at + ",4"), "OK");
  std::uint32_t previous = 0;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(c.ask("c"), expected) << "round " << round;
    const auto bytes = rsp::unhex(*c.ask("m" + at + ",4"));
    ASSERT_TRUE(bytes && bytes->size() == 4);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes->data(), 4);
    if (round > 0) {
      EXPECT_EQ(value, previous + 1);  // one store per tick: none was missed
    }
    previous = value;
  }
  const std::string t1 = virtual_time(c);
  EXPECT_EQ(c.ask("c"), expected);
  EXPECT_NE(virtual_time(c), t1);
  ASSERT_EQ(c.ask("z2," + at + ",4"), "OK");
  std::snprintf(expected, sizeof expected, "T05rwatch:%08x;thread:01;", tick);
  ASSERT_EQ(c.ask("Z3," + at + ",4"), "OK");
  EXPECT_EQ(c.ask("c"), expected);
}

TEST(GdbServer, BreakpointStepInterruptAndKillOverARawSocket) {
  Server server({"--press", "0.7s"});
  RawClient c(server.port);
  // halted at reset: the reset vector's target, and time stands still
  const std::uint32_t reset_pc = pc_of(*c.ask("g"));
  EXPECT_EQ(reset_pc, address_of("Reset_Handler"));
  const std::string t0 = virtual_time(c);
  EXPECT_EQ(virtual_time(c), t0);

  // a breakpoint at main, then continue: the stop is there
  const std::string main = hex_number(address_of("main"));
  ASSERT_EQ(c.ask("Z1," + main + ",2"), "OK");
  EXPECT_EQ(c.ask("vCont;c")->substr(0, 3), "T05");
  EXPECT_EQ(pc_of(*c.ask("g")), address_of("main"));
  ASSERT_EQ(c.ask("z1," + main + ",2"), "OK");

  // one step moves the pc by one instruction
  EXPECT_EQ(c.ask("s")->substr(0, 3), "T05");
  const std::uint32_t after = pc_of(*c.ask("g"));
  EXPECT_TRUE(after == address_of("main") + 2 || after == address_of("main") + 4) << std::hex << after;

  // run, interrupt with 0x03: the stop says SIGINT, time went on and then stands still
  const std::string before = virtual_time(c);
  c.send_raw(rsp::frame("c"));
  ASSERT_EQ(c.byte(), '+');
  c.send_raw("\x03");
  EXPECT_EQ(c.packet()->substr(0, 3), "T02");
  const std::string stopped = virtual_time(c);
  EXPECT_NE(stopped, before);
  EXPECT_EQ(virtual_time(c), stopped);

  // a step or a continue at another address while the board runs is not taken: the one stop
  // reply is the interrupt's, and the pc is where the run stopped
  c.send_raw(rsp::frame("c"));
  ASSERT_EQ(c.byte(), '+');
  for (const char* command : {"s", "vCont;s", "s8000000", "c8000000"}) {
    c.send_raw(rsp::frame(command));
    ASSERT_EQ(c.byte(), '+') << command;
  }
  c.send_raw("\x03");
  EXPECT_EQ(c.packet()->substr(0, 3), "T02");
  const std::string halted = virtual_time(c);
  EXPECT_EQ(virtual_time(c), halted);  // halted indeed
  EXPECT_NE(pc_of(*c.ask("g")), 0x08000000u);

  // kill ends the run
  c.send_raw(rsp::frame("k"));
  EXPECT_EQ(server.child.wait(), 0);
}

TEST(GdbServer, ClientsThatVanishAtAnyMomentLeaveItServing) {
  Server server;
  struct Exit {
    const char* what;
    std::string last_words;
    bool acknowledged;  // the server took the packet in before the client left
  };
  const std::vector<Exit> exits = {
      {"right after connecting", "", false},           {"in the middle of a packet", "$m2000", false},
      {"before its checksum", "$g#", false},           {"before acknowledging a reply", "$?#3f", true},
      {"while the board runs", rsp::frame("c"), true},
  };
  for (const Exit& e : exits) {
    SCOPED_TRACE(e.what);
    {
      RawClient gone(server.port);
      gone.send_raw(e.last_words);
      if (e.acknowledged) {
        EXPECT_EQ(gone.byte(), '+');
      }
    }
    RawClient next(server.port);
    const auto stop = next.ask("?");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->substr(0, 1), "T");
    const std::string t = virtual_time(next);
    EXPECT_EQ(virtual_time(next), t) << "the board must stay halted without a debugger";
  }
}

TEST(GdbServer, RefusesASecondDebuggerWhileOneIsAttached) {
  Server server;
  RawClient first(server.port);
  ASSERT_TRUE(first.ask("?"));
  RawClient second(server.port);
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_TRUE(server.child.wait_for_line("refused a second debugger"));
  EXPECT_EQ(first.ask("?")->substr(0, 1), "T");  // the first one keeps its session
}

TEST(GdbServer, DetachLetsTheBoardRunUntilTheNextDebugger) {
  Server server;
  std::string halted;
  {
    RawClient c(server.port);
    halted = virtual_time(c);
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_TRUE(c.closed_by_peer());
  }
  ASSERT_TRUE(server.child.wait_for_line("debugger detached"));
  RawClient again(server.port);
  const std::string now = virtual_time(again);
  EXPECT_NE(now, halted);
  EXPECT_EQ(virtual_time(again), now);  // the new debugger halted it
}

TEST(GdbServer, TheTimeLimitEndsTheRunAsAnExit) {
  Server server({"--until", "50ms"});
  RawClient c(server.port);
  EXPECT_EQ(c.ask("c"), "W00");
  EXPECT_EQ(server.child.wait(), 0);
}

// Under the debugger too the clock's whole range can be run: a board that sleeps reaches a time
// limit at the range's end, its last picosecond included, well within the client's wait (in a
// run with a limit the server's slices of board time grow while they take little wall time;
// they stayed 10 ms long, which took hours to get there).
TEST(GdbServer, ASleepingBoardReachesATimeLimitAtTheEndOfTheClocksRange) {
  struct Case {
    const char* until;
    const char* told;  // the limit as the log writes it, to the microsecond
  };
  for (const Case& k : {Case{"100000s", "100000.000000 s"}, Case{"18446744.05s", "18446744.050000 s"},
                        Case{"18446744.073709551615s", "18446744.073710 s"}}) {
    SCOPED_TRACE(k.until);
    Server server({"--until", k.until}, std::string(CHIP_PROGRAM_DIR) + "/sleeps_forever.elf");
    RawClient c(server.port);
    EXPECT_EQ(c.ask("c"), "W00");
    EXPECT_EQ(server.child.wait(), 0);
    EXPECT_NE(server.child.err().find(std::string("time limit at ") + k.told), std::string::npos) << server.child.err();
  }
}

// In a run with a time limit, whose slices of board time grow while they take little wall time,
// an interrupt still stops the board (a slice that takes long is halted, so that the socket is
// looked at): a firmware that sleeps 8 s then counts without end, one that drowns in
// interrupts, one that faults without end.
TEST(GdbServer, AnInterruptStopsTheBoardInARunWithATimeLimitFarOff) {
  for (const char* program : {"sleeps_then_spins", "runaway_interrupt_storm", "runaway_fault_loop"}) {
    SCOPED_TRACE(program);
    Server server({"--until", "18446744s"}, std::string(CHIP_PROGRAM_DIR) + "/" + program + ".elf");
    RawClient c(server.port);
    for (int round = 0; round < 5; ++round) {
      c.send_raw(sim::debug::rsp::frame("c"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.send_raw("\x03");
      const auto reply = c.packet();
      ASSERT_TRUE(reply) << "no stop reply to the interrupt";
      EXPECT_EQ(reply->substr(0, 3), "T02");
      const std::string at = virtual_time(c);
      EXPECT_EQ(virtual_time(c), at) << "halted";
    }
  }
}

TEST(GdbServer, ListensOnTheLoopbackInterfaceOnly) {
  Server server;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  const std::string local = "0100007F:" + [&] {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", server.port);
    return std::string(t);
  }();
  bool found = false;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, address;
    in >> slot >> address;
    if (address.size() > 5 && address.substr(address.size() - 5) == local.substr(8)) {
      EXPECT_EQ(address, local) << "a socket on the server's port that is not 127.0.0.1";
      found = found || address == local;
    }
  }
  EXPECT_TRUE(found);
}

TEST(GdbServer, APortInUseIsAClearErrorBeforeAnythingRuns) {
  Server first;
  Child second({F746SIM_PATH, "--gdb", std::to_string(first.port), FIRMWARE_ELF_PATH});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos)
      << second.err();
  EXPECT_EQ(second.out(), "");
}

// A client that sends and never reads (memory reads, or a stream of '-' asking for the last
// reply again) is dropped instead of the server waiting on it: the next debugger is answered,
// and a stop request ends the run, with the flooding client still connected.
TEST(GdbServer, AClientThatStopsReadingIsDroppedAndAStopRequestStillEndsTheRun) {
  struct Flood {
    const char* what;
    std::string first;
    std::string each;
  };
  const std::vector<Flood> floods = {
      {"memory reads it never reads back", "", rsp::frame("m8000000,7f8")},
      {"'-' after '-', each asking for the last reply again", rsp::frame("m8000000,7f8"), std::string(4096, '-')},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    Server server;
    RawClient flood(server.port);
    flood.send_raw(f.first);
    // until the server closes the connection, or takes nothing more for a while
    for (int i = 0; i < 20000 && flood.send_within(f.each, 2000); ++i) {
    }
    EXPECT_TRUE(server.child.wait_for_line("debugger dropped: it stopped reading its replies", 20000))
        << server.child.err();
    RawClient next(server.port);
    const auto stop = next.ask("?");
    ASSERT_TRUE(stop) << "the next debugger got no answer";
    EXPECT_EQ(stop->substr(0, 1), "T");
    server.child.signal(SIGTERM);
    EXPECT_EQ(server.child.wait(20000), 128 + SIGTERM);
  }
}

// 0x03 interrupts only between packets: inside a packet's data (the binary escape of '#' is '}'
// then 0x03) or as a checksum character it belongs to the packet, and the board runs on.
TEST(GdbServer, X03InsideAPacketOrAsItsChecksumIsNoInterrupt) {
  Server server;
  RawClient c(server.port);
  c.send_raw(rsp::frame("c"));
  ASSERT_EQ(c.byte(), '+');
  const std::string write_hash = rsp::frame("X20000100,1:#");
  ASSERT_NE(write_hash.find("}\x03"), std::string::npos);
  c.send_raw(write_hash);
  EXPECT_EQ(c.packet(), "OK") << "taken as an interrupt inside the packet";
  c.send_raw("$?#\x03\x03");
  EXPECT_EQ(c.byte(), '-') << "a checksum of 0x03 characters is a bad checksum, not an interrupt";
  c.send_raw("\x03");
  const auto stop = c.packet();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->substr(0, 3), "T02");
  EXPECT_EQ(c.ask("m20000100,1"), "23");
}

// A client whose replies wait without the socket taking a byte for the stall time is dropped,
// even below the queue's bound (the server in this process, its bound out of reach).
TEST(GdbServer, AClientThatTakesNothingForTheStallTimeIsDropped) {
  sim::Board board;
  board.load(FIRMWARE_ELF_PATH);
  std::mutex lock;
  std::vector<std::string> lines;
  std::atomic<bool> stop{false};
  sim::debug::GdbOptions o;
  o.max_queued = 1u << 30;
  o.stall_seconds = 0.2;
  o.stop_requested = [&] { return stop.load(); };
  o.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(line);
  };
  sim::debug::GdbServer server(board, o);
  std::thread serving([&] { server.run(); });
  const auto dropped = [&] {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& l : lines)
      if (l.find("debugger dropped: it took none of its replies for") != std::string::npos) return true;
    return false;
  };
  {
    RawClient c(server.port());
    // far more replies than the kernel's buffers hold, then silence
    const std::string request = rsp::frame("m8000000,7f8");
    for (int i = 0; i < 4000 && c.send_within(request, 2000); ++i) {
    }
    for (int i = 0; i < 1000 && !dropped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(dropped());
    EXPECT_TRUE(c.closed_by_peer(10000));
  }
  RawClient next(server.port());
  const auto reply = next.ask("?");
  EXPECT_TRUE(reply && reply->substr(0, 1) == "T");
  stop = true;
  serving.join();
}

// The watchdogs while a debugger holds the core halted (RM0385 section 40, DBGMCU_APB1_FZ:
// DBG_IWDG_STOP and DBG_WWDG_STOP stop their counters while the core is halted): the board's
// time stands still then, so the independent watchdog of iwdg_reset.elf (started in its first
// boot, reloaded to 100 ms: (99 + 1) x 32 / 32 kHz) resets the chip after 100 ms of the core
// running, however long the core was held halted between steps on the wall clock. The freeze
// bits a debugger sets survive that reset (power-on reset only).
TEST(GdbServer, TheWatchdogStopsCountingWhileTheCoreIsHalted) {
  const std::string elf = std::string(CHIP_PROGRAM_DIR) + "/iwdg_reset.elf";
  const auto main_symbol = sim::ElfImage::load(elf).symbol("main");
  ASSERT_TRUE(main_symbol);
  const std::string main = hex_number(main_symbol->value & ~1u);
  const auto microseconds = [](const std::string& time) {
    return std::llround(std::stod(time.substr(std::string("virtual time ").size())) * 1e6);
  };
  Server server({}, elf);
  RawClient c(server.port);
  ASSERT_EQ(c.ask("Z1," + main + ",2"), "OK");
  ASSERT_EQ(c.ask("vCont;c")->substr(0, 3), "T05");  // the first boot's main
  ASSERT_EQ(c.ask("Me0042008,4:00180000"), "OK");    // DBG_WWDG_STOP, DBG_IWDG_STOP
  const long long started = microseconds(virtual_time(c));
  // the first boot's set-up step by step (the watchdog's start among it), the core held halted
  // between the steps and for 300 ms of the wall clock at the end
  ASSERT_EQ(c.ask("z1," + main + ",2"), "OK");
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(c.ask("s")->substr(0, 3), "T05");
    if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string halted = virtual_time(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(virtual_time(c), halted);
  ASSERT_EQ(c.ask("Z1," + main + ",2"), "OK");
  ASSERT_EQ(c.ask("vCont;c")->substr(0, 3), "T05");
  // the second boot's main: the first boot's set-up (under 1 ms: two updates of 5 LSI cycles)
  // and the 100 periods of 1 ms from the reload, the first one partial (the prescaler runs from
  // the start), nothing of the halts
  const long long reset_at = microseconds(virtual_time(c));
  EXPECT_GE(reset_at - started, 99'000);
  EXPECT_LE(reset_at - started, 102'000);
  const auto csr = rsp::parse_le32(*c.ask("m40023874,4"));
  ASSERT_TRUE(csr);
  EXPECT_TRUE(*csr & (1u << 29)) << "IWDGRSTF";
  EXPECT_EQ(c.ask("me0042008,4"), "00180000");
  c.send_raw(rsp::frame("k"));
  EXPECT_EQ(server.child.wait(), 0);
}

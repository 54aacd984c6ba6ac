// The requests IDE debug configurations send besides GDB's own, over a raw socket: OpenOCD's
// monitor words (reset, reset halt, reset init, halt), the memory map, flash programming
// (vFlashErase, vFlashWrite, vFlashDone) and the extended protocol's kill and run.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "core/elf.h"
#include "debug/memory_map.h"
#include "gdb_session.h"

using bench_test::address_of;
using bench_test::hex_number;
using bench_test::image;
using bench_test::monitor;
using bench_test::RawClient;
using bench_test::Server;
using bench_test::virtual_time;
namespace rsp = sim::debug::rsp;

namespace {

std::uint32_t le32(const std::string& bytes) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

// A word of memory as the debugger reads it.
std::uint32_t word(RawClient& c, std::uint32_t address) {
  const auto bytes = rsp::unhex(c.ask("m" + hex_number(address) + ",4").value_or(""));
  if (!bytes || bytes->size() != 4) throw std::runtime_error("no word at " + hex_number(address));
  return le32(*bytes);
}

// `length` bytes of memory, read in pieces a reply can carry.
std::string memory(RawClient& c, std::uint32_t address, std::uint32_t length) {
  std::string out;
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t n = std::min<std::uint32_t>(length - done, 0x400);
    const auto bytes = rsp::unhex(c.ask("m" + hex_number(address + done) + "," + hex_number(n)).value_or(""));
    if (!bytes || bytes->size() != n) throw std::runtime_error("no memory at " + hex_number(address + done));
    out += *bytes;
    done += n;
  }
  return out;
}

// The flash as the image leaves it: its segments in erased flash.
std::string image_flash(std::uint32_t length) {
  std::string flash(length, '\xff');
  for (const auto& seg : image().segments())
    if (seg.paddr >= 0x08000000 && seg.paddr - 0x08000000 < length)
      std::memcpy(flash.data() + (seg.paddr - 0x08000000), seg.data.data(),
                  std::min<std::size_t>(seg.data.size(), length - (seg.paddr - 0x08000000)));
  return flash;
}

std::uint32_t pc(RawClient& c) { return *rsp::parse_le32(c.ask("g")->substr(15 * 8, 8)); }
std::uint32_t reg(RawClient& c, std::uint32_t n) { return *rsp::parse_le32(*c.ask("p" + hex_number(n))); }

std::string le_hex(std::uint32_t v) { return rsp::hex_le32(v); }

// Registers of the chip that a system reset brings back to their reset values.
constexpr std::uint32_t kRccCfgr = 0x40023808, kRccAhb1enr = 0x40023830, kRccCsr = 0x40023874;
constexpr std::uint32_t kSysTickCtrl = 0xE000E010;
constexpr std::uint32_t kCsrPinrstf = 1u << 26, kCsrSftrstf = 1u << 28;
constexpr std::uint32_t kAhb1enrReset = 0x00100000;  // the DTCM RAM's clock only

}  // namespace

// reset halt and reset init: the board as a system reset leaves it (clock tree, SysTick, the
// reset flags of a software reset), the core at the reset vector with the vector table's
// stack, time standing still; continuing boots the image again.
TEST(MonitorWords, ResetHaltAndResetInitAreASystemResetWithTheCoreHalted) {
  for (const char* words : {"reset halt", "reset init"}) {
    SCOPED_TRACE(words);
    Server server;
    RawClient c(server.port);
    const std::string transmit = hex_number(address_of("HAL_UART_Transmit"));
    ASSERT_EQ(c.ask("Z1," + transmit + ",2"), "OK");
    ASSERT_EQ(c.ask("c")->substr(0, 3), "T05");
    ASSERT_EQ(pc(c), address_of("HAL_UART_Transmit"));
    // the firmware has set the chip up: PLL as the system clock, SysTick on
    ASSERT_NE(word(c, kRccCfgr) & 0xC, 0u);
    ASSERT_NE(word(c, kSysTickCtrl), 0u);
    ASSERT_NE(word(c, kRccAhb1enr), kAhb1enrReset);
    ASSERT_EQ(word(c, kRccCsr) & kCsrSftrstf, 0u);

    const std::string said = monitor(c, words);
    EXPECT_NE(said.find("system reset; halted at pc " + std::string("0x0") + hex_number(address_of("Reset_Handler"))),
              std::string::npos)
        << said;
    EXPECT_EQ(pc(c), address_of("Reset_Handler"));
    EXPECT_EQ(reg(c, 17), word(c, 0x08000000));  // msp from the vector table
    EXPECT_EQ(word(c, kRccCfgr), 0u);
    EXPECT_EQ(word(c, kSysTickCtrl), 0u);
    EXPECT_EQ(word(c, kRccAhb1enr), kAhb1enrReset);
    EXPECT_EQ(word(c, kRccCsr) & (kCsrSftrstf | kCsrPinrstf), kCsrSftrstf | kCsrPinrstf);
    EXPECT_EQ(c.ask("?")->substr(0, 3), "T05");
    const std::string t = virtual_time(c);
    EXPECT_EQ(virtual_time(c), t);
    // from the reset vector through the whole set-up again, to the breakpoint
    EXPECT_EQ(c.ask("c")->substr(0, 3), "T05");
    EXPECT_EQ(pc(c), address_of("HAL_UART_Transmit"));
    EXPECT_NE(word(c, kRccCfgr) & 0xC, 0u);
    EXPECT_TRUE(server.child.wait_for_line(std::string("system reset by the debugger (monitor ") + words + ")"));
  }
}

// reset: the board runs while the client believes it halted (GDB sees no stop reply); a
// continue makes it the client's run, and an interrupt stops it with SIGINT. halt, or a step,
// stop the run in the background.
TEST(MonitorWords, ResetLetsTheBoardRunAndTheNextStopIsReported) {
  Server server;
  RawClient c(server.port);
  EXPECT_EQ(monitor(c, "reset"), "system reset; the board runs\n");
  EXPECT_EQ(c.ask("?")->substr(0, 3), "T05");
  const std::string t1 = virtual_time(c);
  EXPECT_NE(virtual_time(c), t1) << "the board must run after reset";
  c.send_raw(rsp::frame("c"));
  ASSERT_EQ(c.byte(), '+');
  c.send_raw("\x03");
  EXPECT_EQ(c.packet()->substr(0, 3), "T02");
  const std::string stopped = virtual_time(c);
  EXPECT_EQ(virtual_time(c), stopped);
  EXPECT_NE(pc(c), address_of("Reset_Handler"));

  // halt stops a run in the background
  EXPECT_EQ(monitor(c, "reset run"), "system reset; the board runs\n");
  const std::string running = virtual_time(c);
  EXPECT_NE(virtual_time(c), running);
  EXPECT_NE(monitor(c, "halt").find("halted at pc 0x"), std::string::npos);
  const std::string halted = virtual_time(c);
  EXPECT_EQ(virtual_time(c), halted);
  EXPECT_EQ(monitor(c, "halt").substr(0, 12), "halted at pc");  // already halted: nothing changes
  EXPECT_EQ(virtual_time(c), halted);

  // a step stops it too, after one instruction
  EXPECT_EQ(monitor(c, "reset"), "system reset; the board runs\n");
  EXPECT_EQ(c.ask("s")->substr(0, 3), "T05");
  const std::string stepped = virtual_time(c);
  EXPECT_EQ(virtual_time(c), stepped);
}

// GDB sends monitor commands only while the board is halted; a client that continued and sends
// one anyway gets the command's output and OK first, then the stop of its run.
TEST(MonitorWords, ACommandDuringARunIsAnsweredThenTheRunsStopFollows) {
  struct Case {
    const char* words;
    const char* stop;
    bool at_reset_vector;
  };
  for (const Case& k : {Case{"reset halt", "T05", true}, Case{"halt", "T02", false}}) {
    SCOPED_TRACE(k.words);
    Server server;
    RawClient c(server.port);
    c.send_raw(rsp::frame("c"));
    ASSERT_EQ(c.byte(), '+');
    c.send_raw(rsp::frame("qRcmd," + rsp::hex(k.words)));
    const auto output = c.packet();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->substr(0, 1), "O");
    EXPECT_EQ(c.packet(), "OK");
    EXPECT_EQ(c.packet()->substr(0, 3), k.stop);
    const std::string t = virtual_time(c);
    EXPECT_EQ(virtual_time(c), t);
    if (k.at_reset_vector) {
      EXPECT_EQ(pc(c), address_of("Reset_Handler"));
    }
  }
}

TEST(MonitorWords, AnUnknownWordGetsTheListAndChangesNothing) {
  Server server;
  RawClient c(server.port);
  const auto registers = c.ask("g");
  const std::string t = virtual_time(c);
  for (const char* words : {"frobnicate", "reset sideways", "halt now", "", "  ", "resethalt"}) {
    SCOPED_TRACE(words);
    EXPECT_EQ(monitor(c, words),
              "monitor commands: reset [run|halt|init], halt, time, press [KEY] [hold], release [KEY], type [PORT] "
              "TEXT, leds\n");
  }
  EXPECT_EQ(c.ask("qRcmd,7"), "E01");  // odd hex
  EXPECT_EQ(c.ask("g"), registers);
  EXPECT_EQ(virtual_time(c), t);
  // the words themselves may come with surrounding blanks
  EXPECT_EQ(monitor(c, " reset  halt \n").substr(0, 26), "system reset; halted at pc");
}

// The memory map: each memory with its type, the flash through both interfaces with its
// sectors as block sizes, address ordered, nothing overlapping; read whole or in pieces.
TEST(MemoryMap, NamesEachMemoryAndTheFlashSectors) {
  Server server;
  RawClient c(server.port);
  EXPECT_NE(c.ask("qSupported:multiprocess+;xmlRegisters=arm")->find("qXfer:memory-map:read+"), std::string::npos);
  const auto whole = c.ask("qXfer:memory-map:read::0,fff");
  ASSERT_TRUE(whole && !whole->empty());
  ASSERT_EQ((*whole)[0], 'l');
  const std::string xml = whole->substr(1);
  EXPECT_EQ(xml, sim::debug::memory_map());
  std::string pieces;
  for (std::size_t at = 0;;) {
    const auto part = c.ask("qXfer:memory-map:read::" + hex_number(static_cast<std::uint32_t>(at)) + ",64");
    ASSERT_TRUE(part && !part->empty());
    pieces += part->substr(1);
    at += part->size() - 1;
    if ((*part)[0] == 'l') break;
    ASSERT_EQ((*part)[0], 'm');
  }
  EXPECT_EQ(pieces, xml);

  struct Region {
    std::string type;
    std::uint32_t start, length, blocksize;
    bool operator==(const Region&) const = default;
  };
  std::vector<Region> regions;
  const std::regex memory(R"re(<memory type="(\w+)" start="0x([0-9a-f]+)" length="0x([0-9a-f]+)")re"
                          R"re((/>|>\s*<property name="blocksize">0x([0-9a-f]+)</property>\s*</memory>))re");
  for (std::sregex_iterator it(xml.begin(), xml.end(), memory), end; it != end; ++it) {
    const auto n = [&](int i) { return static_cast<std::uint32_t>(std::stoul((*it)[i].str(), nullptr, 16)); };
    regions.push_back({(*it)[1].str(), n(2), n(3), (*it)[5].matched ? n(5) : 0});
  }
  const std::uint32_t K = 1024;
  const std::vector<Region> expected = {
      {"ram", 0x00000000, 16 * K, 0},           // ITCM RAM
      {"rom", 0x00100000, 62 * K, 0},           // system memory through the ITCM
      {"flash", 0x00200000, 128 * K, 32 * K},   // sectors 0-3, through the ITCM
      {"flash", 0x00220000, 128 * K, 128 * K},  // sector 4
      {"flash", 0x00240000, 768 * K, 256 * K},  // sectors 5-7
      {"flash", 0x08000000, 128 * K, 32 * K},   // the same, through AXIM
      {"flash", 0x08020000, 128 * K, 128 * K}, {"flash", 0x08040000, 768 * K, 256 * K},
      {"rom", 0x1FF00000, 62 * K, 0},      // system memory
      {"ram", 0x20000000, 64 * K, 0},      // DTCM
      {"ram", 0x20010000, 256 * K, 0},     // SRAM1 and SRAM2
      {"ram", 0x40000000, 0x20000000, 0},  // APB1, APB2, AHB1, AHB2
      {"ram", 0xA0000000, 8 * K, 0},       // FMC and QUADSPI registers
      {"ram", 0xE0000000, 1024 * K, 0},    // the core's private peripheral bus
  };
  EXPECT_EQ(regions, expected);
  for (std::size_t i = 1; i < regions.size(); ++i)
    EXPECT_LE(std::uint64_t{regions[i - 1].start} + regions[i - 1].length, regions[i].start) << "region " << i;
}

TEST(MemoryMap, SectorBoundariesAndFlashOffsets) {
  struct Case {
    std::uint32_t offset;
    bool boundary;
  };
  const Case cases[] = {{0, true},        {0x8000, true},   {0x18000, true},  {0x20000, true}, {0x40000, true},
                        {0x80000, true},  {0xC0000, true},  {0x100000, true}, {0x4000, false}, {0x28000, false},
                        {0x60000, false}, {0xFFFFF, false}, {0x100001, false}};
  for (const Case& k : cases) EXPECT_EQ(sim::debug::sector_boundary(k.offset), k.boundary) << std::hex << k.offset;
  EXPECT_EQ(sim::debug::flash_offset(0x08000000, 0x100000), 0u);
  EXPECT_EQ(sim::debug::flash_offset(0x00210000, 4), 0x10000u);
  EXPECT_EQ(sim::debug::flash_offset(0x080ffffc, 4), 0xffffcu);
  EXPECT_FALSE(sim::debug::flash_offset(0x080ffffc, 5));
  EXPECT_FALSE(sim::debug::flash_offset(0x07fffffc, 4));
  EXPECT_FALSE(sim::debug::flash_offset(0x20000000, 4));
  EXPECT_FALSE(sim::debug::flash_offset(0x002ffffc, 8));
}

// Erase and write go into the board at vFlashDone, together; an erased sector keeps nothing
// of what it held; the ITCM interface reads the same flash.
TEST(FlashProgramming, TakesEffectAtDoneAndLeavesNoStaleByte) {
  Server server;
  RawClient c(server.port);
  const std::string before = memory(c, 0x08000000, 0x8000);
  ASSERT_EQ(before, image_flash(0x8000));
  EXPECT_EQ(c.ask("vFlashErase:08000000,8000"), "OK");
  EXPECT_EQ(memory(c, 0x08000000, 0x40), before.substr(0, 0x40)) << "erased before vFlashDone";
  std::string pattern;
  for (int i = 0; i < 0x40; ++i) pattern.push_back(static_cast<char>("$#}*\x03\x01"[i % 6] + i));
  EXPECT_EQ(c.ask("vFlashWrite:8000000:" + pattern), "OK");  // binary: the escapes travel
  EXPECT_EQ(c.ask("vFlashDone"), "OK");
  std::string expected(0x8000, '\xff');
  expected.replace(0, pattern.size(), pattern);
  EXPECT_EQ(memory(c, 0x08000000, 0x8000), expected);
  EXPECT_EQ(memory(c, 0x00200000, 0x8000), expected);
  EXPECT_EQ(memory(c, 0x08008000, 0x40), std::string(0x40, '\xff'));  // the next sector untouched (erased)
  EXPECT_TRUE(server.child.wait_for_line("flash programmed: 0x08000000 to 0x08007fff"));

  // through the ITCM interface, the same sectors
  EXPECT_EQ(c.ask("vFlashErase:00200000,8000"), "OK");
  EXPECT_EQ(c.ask("vFlashDone"), "OK");
  EXPECT_EQ(memory(c, 0x08000000, 0x40), std::string(0x40, '\xff'));
}

TEST(FlashProgramming, RefusedRequestsChangeNothing) {
  Server server;
  RawClient c(server.port);
  const std::string flash = memory(c, 0x08000000, 0x8000);
  ASSERT_EQ(flash, image_flash(0x8000));
  const auto last = static_cast<std::uint32_t>(flash.find_last_not_of('\xff'));  // the image's last byte
  ASSERT_LT(last, 0x7fffu);
  const std::string t = virtual_time(c);
  struct Case {
    const char* what;
    std::string packet;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"erase of part of a sector", "vFlashErase:08000000,100", "E16"},
      {"erase past a sector's end", "vFlashErase:08000000,9000", "E16"},
      {"erase from inside a sector", "vFlashErase:08004000,4000", "E16"},
      {"erase past the flash", "vFlashErase:080c0000,80000", "E0e"},
      {"erase of the RAM", "vFlashErase:20000000,8000", "E0e"},
      {"erase of nothing", "vFlashErase:08000000,0", "E0e"},
      {"erase without a length", "vFlashErase:08000000", "E01"},
      {"write to the RAM", "vFlashWrite:20000000:ab", "E.memtype"},
      {"write past the flash", "vFlashWrite:80ffffe:abcd", "E.memtype"},
      {"write over programmed bytes", "vFlashWrite:8000000:ab", "E05"},
      {"write, half of it over programmed bytes", "vFlashWrite:" + hex_number(0x08000000 + last) + ":ab", "E05"},
      {"write without an address", "vFlashWrite::ab", "E01"},
      {"write with a dangling escape", "vFlashWrite:8010000:ab}", "E01"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.send_raw("$" + k.packet + "#" + [&] {  // as given: no escapes added
      char sum[3];
      std::snprintf(sum, sizeof sum, "%02x", rsp::checksum(k.packet));
      return std::string(sum);
    }());
    EXPECT_EQ(c.packet(), k.reply);
  }
  EXPECT_EQ(c.ask("vFlashDone"), "OK");
  EXPECT_EQ(memory(c, 0x08000000, 0x8000), flash);
  EXPECT_EQ(memory(c, 0x08010000, 4), std::string(4, '\xff'));
  EXPECT_EQ(virtual_time(c), t);

  // not while the board runs (after "monitor reset"), as a probe refuses it
  ASSERT_EQ(monitor(c, "reset"), "system reset; the board runs\n");
  EXPECT_EQ(c.ask("vFlashErase:08010000,8000"), "E10");
  EXPECT_EQ(c.ask("vFlashWrite:8010000:ab"), "E10");
  EXPECT_NE(monitor(c, "halt").find("halted"), std::string::npos);
  EXPECT_EQ(c.ask("vFlashErase:08010000,8000"), "OK");
  EXPECT_EQ(c.ask("vFlashDone"), "OK");
  EXPECT_EQ(memory(c, 0x08000000, 0x8000), flash);
}

TEST(FlashProgramming, ProgrammingLeftUnfinishedWritesNothing) {
  Server server;
  {
    RawClient c(server.port);
    ASSERT_EQ(c.ask("vFlashErase:08000000,8000"), "OK");
  }  // gone without vFlashDone
  ASSERT_TRUE(server.child.wait_for_line("flash programming left unfinished"));
  RawClient next(server.port);
  EXPECT_EQ(memory(next, 0x08000000, 0x8000), image_flash(0x8000));
  EXPECT_EQ(next.ask("vFlashDone"), "OK");  // nothing under way: nothing happens
  EXPECT_EQ(memory(next, 0x08000000, 0x40), image_flash(0x40));
}

// Code the debugger writes into the flash runs from the next instruction on, whichever of the
// flash's two interfaces the core ran the old code through: no translation of the old
// instructions survives. Two instructions, "movs r0, #N" and "b .", with a breakpoint on the
// branch.
TEST(FlashProgramming, NewCodeRunsThroughEitherInterfaceAfterAWrite) {
  struct Case {
    const char* what;
    std::uint32_t write_at;  // where the debugger writes
    std::uint32_t run_at;    // where the core runs it
    bool programmed;         // vFlash packets, not M
  };
  const Case cases[] = {
      {"M through AXIM, run through the ITCM", 0x08010000, 0x00210000, false},
      {"M through the ITCM, run through AXIM", 0x00210000, 0x08010000, false},
      {"M and run through AXIM", 0x08010000, 0x08010000, false},
      {"programmed through AXIM, run through the ITCM", 0x08010000, 0x00210000, true},
      {"programmed through the ITCM, run through AXIM", 0x00210000, 0x08010000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Server server;
    RawClient c(server.port);
    ASSERT_EQ(c.ask("Z1," + hex_number(k.run_at + 2) + ",2"), "OK");
    for (std::uint8_t n = 1; n <= 3; ++n) {
      const std::string code = std::string{static_cast<char>(n), 0x20} + "\xfe\xe7";  // movs r0, #n; b .
      if (k.programmed) {
        ASSERT_EQ(c.ask("vFlashErase:" + hex_number(k.write_at) + ",8000"), "OK");
        ASSERT_EQ(c.ask("vFlashWrite:" + hex_number(k.write_at) + ":" + code), "OK");
        ASSERT_EQ(c.ask("vFlashDone"), "OK");
      } else {
        ASSERT_EQ(c.ask("M" + hex_number(k.write_at) + ",4:" + rsp::hex(code)), "OK");
      }
      ASSERT_EQ(c.ask("P0=00000000"), "OK");
      ASSERT_EQ(c.ask("Pf=" + le_hex(k.run_at | 1)), "OK");
      ASSERT_EQ(c.ask("c")->substr(0, 3), "T05");
      EXPECT_EQ(pc(c), k.run_at + 2);
      EXPECT_EQ(reg(c, 0), n) << "round " << int{n};
    }
  }
}

// The extended protocol (an IDE's "target extended-remote"): a kill leaves the board halted
// where it was and the server serving; a run starts it again from a system reset.
TEST(ExtendedProtocol, KillKeepsTheBoardAndRunResetsIt) {
  Server server;
  {
    RawClient c(server.port);
    EXPECT_EQ(c.ask("!"), "OK");
    ASSERT_EQ(c.ask("Z1," + hex_number(address_of("main")) + ",2"), "OK");
    ASSERT_EQ(c.ask("c")->substr(0, 3), "T05");
    EXPECT_EQ(c.ask("vKill;1"), "OK");
    EXPECT_TRUE(server.child.wait_for_line("the debugger killed the target; the board stays halted at pc"));
    EXPECT_EQ(c.ask("?")->substr(0, 3), "T05");  // the same connection still served
    EXPECT_EQ(pc(c), address_of("main"));
    const auto run = c.ask("vRun;");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->substr(0, 3), "T05");
    EXPECT_EQ(pc(c), address_of("Reset_Handler"));
    EXPECT_EQ(c.ask("c")->substr(0, 3), "T05");  // the breakpoint is still there
    EXPECT_EQ(pc(c), address_of("main"));
  }
  RawClient next(server.port);
  EXPECT_EQ(next.ask("?")->substr(0, 3), "T05");
  EXPECT_EQ(next.ask("vRun;"), "") << "vRun belongs to the extended protocol";
  EXPECT_EQ(pc(next), address_of("main"));
}

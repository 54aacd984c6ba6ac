// gdb-multiarch, as an engineer drives it, on the firmware image running on the board: break at
// main, read the banner buffer, step over the loop's 500 ms delay and see the tick count move.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/elf.h"
#include "process.h"

using bench_test::Child;

namespace {

// The line of the delay call in the polling loop, from the firmware's source.
int delay_line() {
  std::ifstream src(FIRMWARE_MAIN_SOURCE);
  std::string line;
  for (int n = 1; std::getline(src, line); ++n)
    if (line.find("HAL_Delay(500)") != std::string::npos) return n;
  return 0;
}

bool has_line_information(const std::string& elf) { return sim::ElfImage::load(elf).section(".debug_line") != nullptr; }

std::string initial_bytes(const sim::ElfImage& image, const char* name) {
  const auto s = image.symbol(name);
  if (!s) return {};
  for (const auto& seg : image.segments())
    if (s->value >= seg.vaddr && s->value + s->size <= seg.vaddr + seg.data.size())
      return std::string(reinterpret_cast<const char*>(seg.data.data()) + (s->value - seg.vaddr), s->size);
  return {};
}

// "$N = value" lines of the gdb transcript, in order.
std::vector<std::string> values(const std::string& transcript) {
  std::vector<std::string> out;
  const std::regex value(R"(^\$\d+ = (.*)$)");
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, value)) out.push_back(m[1]);
  }
  return out;
}

}  // namespace

TEST(GdbBatch, BreakAtMainReadTheBannerAndStepOverTheDelay) {
  const std::string elf = FIRMWARE_ELF_PATH;
  ASSERT_TRUE(has_line_information(elf)) << elf << " has no line information";
  const int line = delay_line();
  ASSERT_GT(line, 0);

  Child board({F746SIM_PATH, "--gdb", "0", FIRMWARE_ELF_PATH});
  const auto listening = board.wait_for_line("GDB server on");
  ASSERT_TRUE(listening) << board.err();
  const int port = *bench_test::port_of(*listening);

  Child gdb({"gdb-multiarch",
             "-nx",
             "-batch",
             "-ex",
             "set confirm off",
             "-ex",
             "target remote 127.0.0.1:" + std::to_string(port),
             "-ex",
             "break main",
             "-ex",
             "continue",
             "-ex",
             "print/x txBuffer",
             "-ex",
             "break main.cpp:" + std::to_string(line),
             "-ex",
             "continue",
             "-ex",
             "print uwTick",
             "-ex",
             "next",
             "-ex",
             "print uwTick",
             "-ex",
             "info registers msp psp primask basepri faultmask control",
             elf});
  ASSERT_EQ(gdb.wait(), 0) << gdb.out() << gdb.err();
  const std::string& t = gdb.out();
  SCOPED_TRACE(t + gdb.err());

  EXPECT_NE(t.find("Breakpoint 1, main ()"), std::string::npos);

  const auto v = values(t);
  ASSERT_GE(v.size(), 3u);
  // the banner buffer holds the image's initial bytes
  std::string expected = "{";
  for (const char c : initial_bytes(sim::ElfImage::load(FIRMWARE_ELF_PATH), "txBuffer")) {
    char h[8];
    std::snprintf(h, sizeof h, "%s0x%x", expected.size() > 1 ? ", " : "", static_cast<unsigned char>(c));
    expected += h;
  }
  expected += "}";
  EXPECT_EQ(v[0], expected);
  // next over HAL_Delay(500): the tick count moved by exactly the delay
  const unsigned long before = std::stoul(v[1]), after = std::stoul(v[2]);
  EXPECT_EQ(after - before, 500u);

  // the M-profile special registers are there by name
  for (const char* r : {"msp", "psp", "primask", "basepri", "faultmask", "control"})
    EXPECT_TRUE(std::regex_search(t, std::regex(std::string("\\n") + r + "\\s+0x"))) << r;

  // quitting the batch session kills the target: the board's run ends
  EXPECT_EQ(board.wait(), 0);
  EXPECT_NE(board.err().find("killed"), std::string::npos) << board.err();
}

TEST(GdbBatch, CtrlCInGdbInterruptsTheRunningBoard) {
  Child board({F746SIM_PATH, "--gdb", "0", FIRMWARE_ELF_PATH});
  const auto listening = board.wait_for_line("GDB server on");
  ASSERT_TRUE(listening) << board.err();
  Child gdb({"gdb-multiarch", "-nx", "-batch", "-ex",
             "target remote 127.0.0.1:" + std::to_string(*bench_test::port_of(*listening)), "-ex", "continue", "-ex",
             "print (unsigned) uwTick", FIRMWARE_ELF_PATH});
  // the board runs (its blue LED comes on), then the user presses Ctrl-C in GDB
  ASSERT_TRUE(board.wait_for_line("] blue PB7 on")) << board.err();
  gdb.signal(SIGINT);
  ASSERT_EQ(gdb.wait(), 0) << gdb.out() << gdb.err();
  EXPECT_NE(gdb.out().find("Program received signal SIGINT"), std::string::npos) << gdb.out();
  const auto v = values(gdb.out());
  ASSERT_EQ(v.size(), 1u) << gdb.out();
  EXPECT_GT(std::stoul(v[0]), 0u) << "the tick ran before the interrupt";
  EXPECT_EQ(board.wait(), 0);
}

// A write watchpoint on the key flag: the continue ends where the key's interrupt stores 1,
// at the time of the press.
TEST(GdbBatch, WatchTheKeyFlagAndContinueToThePress) {
  Child board({F746SIM_PATH, "--press", "0.7s", "--gdb", "0", FIRMWARE_ELF_PATH});
  const auto listening = board.wait_for_line("GDB server on");
  ASSERT_TRUE(listening) << board.err();
  Child gdb({"gdb-multiarch", "-nx", "-batch", "-ex", "set confirm off", "-ex",
             "target remote 127.0.0.1:" + std::to_string(*bench_test::port_of(*listening)), "-ex", "watch pressed",
             "-ex", "continue", "-ex", "print/d pressed", "-ex", "print uwTick", FIRMWARE_ELF_PATH});
  ASSERT_EQ(gdb.wait(), 0) << gdb.out() << gdb.err();
  const std::string& t = gdb.out();
  SCOPED_TRACE(t + gdb.err());
  // a watchpoint of the target, not one GDB emulates by stepping
  EXPECT_NE(t.find("Hardware watchpoint 1: pressed"), std::string::npos);
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(Old value = 0 '\\000'\nNew value = 1 '\\001')")));
  EXPECT_NE(t.find("HAL_GPIO_EXTI"), std::string::npos);  // in the key's interrupt
  const auto v = values(t);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "1");
  // the press at 0.7 s, on a 1 ms tick
  const unsigned long tick = std::stoul(v[1]);
  EXPECT_GE(tick, 699u);
  EXPECT_LE(tick, 700u);
  EXPECT_EQ(board.wait(), 0);
}

// The FPU's registers as GDB shows them on a probe: s0-s31 as halves of d0-d15, and FPSCR; what
// GDB writes reaches the core (read again after its register cache is dropped) and the halves
// pair as the architecture pairs them (d1 holds s2 in its low word, s3 in its high word).
TEST(GdbBatch, FloatingPointRegistersReadAndWrite) {
  Child board({F746SIM_PATH, "--gdb", "0", FIRMWARE_ELF_PATH});
  const auto listening = board.wait_for_line("GDB server on");
  ASSERT_TRUE(listening) << board.err();
  Child gdb({"gdb-multiarch",
             "-nx",
             "-batch",
             "-ex",
             "set confirm off",
             "-ex",
             "target remote 127.0.0.1:" + std::to_string(*bench_test::port_of(*listening)),
             "-ex",
             "set $s0 = 1.5",
             "-ex",
             "set $s1 = -2",
             "-ex",
             "set $d1 = 3.0",
             "-ex",
             "set $fpscr = 0x03000000",
             "-ex",
             "flushregs",
             "-ex",
             "print $s0",
             "-ex",
             "print $s1",
             "-ex",
             "print $d1",
             "-ex",
             "print/x $s3",
             "-ex",
             "print/x $s2",
             "-ex",
             "print/x $fpscr",
             "-ex",
             "info registers d0",
             FIRMWARE_ELF_PATH});
  ASSERT_EQ(gdb.wait(), 0) << gdb.out() << gdb.err();
  const std::string& t = gdb.out();
  SCOPED_TRACE(t + gdb.err());
  const auto v = values(t);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], "1.5");
  EXPECT_EQ(v[1], "-2");
  EXPECT_EQ(v[2], "3");
  // 3.0 as a double is 0x4008000000000000: s3 (the high word) 0x40080000, s2 (the low word) 0
  EXPECT_EQ(v[3], "0x40080000");
  EXPECT_EQ(v[4], "0x0");
  EXPECT_EQ(v[5], "0x3000000");
  // d0 holds s0 = 1.5 (0x3fc00000) low and s1 = -2 (0xc0000000) high
  EXPECT_NE(t.find("0xc00000003fc00000"), std::string::npos);
  EXPECT_EQ(board.wait(), 0);
}

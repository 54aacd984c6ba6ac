// gdb-multiarch through its machine interface, as an IDE's debug configuration for an external
// GDB server drives it (VS Code's Cortex-Debug with "servertype": "external"): the board runs
// the firmware image, GDB holds a rebuilt one (built by this suite: another banner line, a
// counter of polling rounds) and puts it on the board with "load", then breaks, steps, reads
// registers and variables, and sees the rebuilt image's behaviour on the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/elf.h"
#include "gdb_session.h"
#include "mi.h"

using bench_test::mi_field;
using bench_test::MiGdb;
using bench_test::RawClient;
using bench_test::Server;
namespace rsp = sim::debug::rsp;

namespace {

// The line of `text` in a source file (0 if absent).
int line_of(const std::string& path, const std::string& text) {
  std::ifstream src(path);
  std::string line;
  for (int n = 1; std::getline(src, line); ++n)
    if (line.find(text) != std::string::npos) return n;
  return 0;
}

std::uint32_t symbol(const sim::ElfImage& image, const char* name) {
  const auto s = image.symbol(name);
  if (!s) throw std::runtime_error(std::string("the image has no ") + name);
  return s->value & ~1u;
}

// The flash as an image leaves it: its segments in erased flash, and where its bytes end.
std::string flash_of(const sim::ElfImage& image, std::uint32_t& end) {
  std::string flash(0x100000, '\xff');
  end = 0;
  for (const auto& seg : image.segments()) {
    if (seg.data.empty() || seg.paddr < 0x08000000 || seg.paddr - 0x08000000 >= flash.size()) continue;
    const std::uint32_t offset = seg.paddr - 0x08000000;
    std::memcpy(flash.data() + offset, seg.data.data(), seg.data.size());
    end = std::max(end, offset + static_cast<std::uint32_t>(seg.data.size()));
  }
  return flash;
}

std::string read_flash(RawClient& c) {
  std::string out;
  for (std::uint32_t at = 0; at < 0x100000; at += 0x400) {
    char request[32];
    std::snprintf(request, sizeof request, "m%x,400", 0x08000000 + at);
    const auto bytes = rsp::unhex(c.ask(request).value_or(""));
    if (!bytes || bytes->size() != 0x400) throw std::runtime_error(std::string("no flash at ") + request);
    out += *bytes;
  }
  return out;
}

// A number as GDB prints it ("0x0800053e", "17"); none for anything else.
std::optional<std::uint32_t> number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text->c_str(), &end, 0);
  if (*end != '\0') return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

TEST(IdeSession, ResetHaltLoadARebuiltImageBreakStepAndSeeItRun) {
  const std::string rebuilt_elf = REBUILT_ELF_PATH;
  ASSERT_FALSE(rebuilt_elf.empty()) << "the rebuilt image was not built: its edits no longer apply to "
                                       "firmware/Src/main.cpp (see tests/debug/CMakeLists.txt)";
  const auto original = sim::ElfImage::load(FIRMWARE_ELF_PATH);
  const auto rebuilt = sim::ElfImage::load(rebuilt_elf);
  std::uint32_t original_end = 0, rebuilt_end = 0;
  const std::string original_flash = flash_of(original, original_end);
  (void)flash_of(rebuilt, rebuilt_end);
  ASSERT_NE(rebuilt_end, original_end) << "the two images should differ in size";
  const int main_line = line_of(REBUILT_MAIN_SOURCE, "HAL_Init();");
  const int polls_line = line_of(REBUILT_MAIN_SOURCE, "polls = polls + 1;");
  ASSERT_GT(main_line, 0);
  ASSERT_GT(polls_line, 0);

  Server server;  // the board holds the firmware image
  MiGdb gdb(rebuilt_elf);
  const auto ok = [&](const std::string& command, const char* result = "^done") {
    const auto r = gdb.command(command);
    EXPECT_TRUE(r && r->rfind(result, 0) == 0) << command << " -> " << r.value_or("(nothing)") << "\n"
                                               << gdb.transcript();
    return r.value_or("");
  };
  const auto stopped = [&] {
    const auto s = gdb.stopped();
    EXPECT_TRUE(s) << gdb.transcript();
    return s.value_or("");
  };

  // the start of Cortex-Debug's session with an external server
  ok("-gdb-set mi-async on");
  ok("-enable-pretty-printing");
  ok("-target-select extended-remote 127.0.0.1:" + std::to_string(server.port), "^connected");
  ok("-interpreter-exec console \"monitor reset halt\"");
  EXPECT_NE(gdb.target_output().find("system reset; halted at pc"), std::string::npos) << gdb.transcript();
  const std::string download = ok("-target-download");
  EXPECT_EQ(number(mi_field(download, "address")), symbol(rebuilt, "Reset_Handler")) << download;
  ok("-interpreter-exec console \"monitor reset halt\"");

  // to main: a temporary breakpoint, as "runToEntryPoint" sets
  ok("-break-insert -t main");
  ok("-exec-continue", "^running");
  std::string s = stopped();
  EXPECT_EQ(mi_field(s, "reason"), "breakpoint-hit") << s;
  EXPECT_EQ(mi_field(s, "func"), "main") << s;
  EXPECT_EQ(mi_field(s, "line"), std::to_string(main_line)) << s;
  const std::string pc = ok("-data-list-register-values x 15");
  EXPECT_EQ(number(mi_field(pc, "value")), symbol(rebuilt, "main")) << pc;
  // the rebuilt image's data, copied to RAM by its start-up from the flash just written
  EXPECT_NE(mi_field(ok("-data-evaluate-expression txBuffer"), "value").value_or("").find("This is the rebuilt one!"),
            std::string::npos);
  EXPECT_EQ(mi_field(ok("-data-evaluate-expression polls"), "value"), "0");

  // step over HAL_Init, then into the clock set-up
  ok("-exec-next", "^running");
  s = stopped();
  EXPECT_EQ(mi_field(s, "reason"), "end-stepping-range") << s;
  EXPECT_EQ(mi_field(s, "line"), std::to_string(main_line + 1)) << s;
  ok("-exec-step", "^running");
  s = stopped();
  EXPECT_EQ(mi_field(s, "reason"), "end-stepping-range") << s;
  EXPECT_EQ(mi_field(s, "func"), "SystemClock_Config") << s;

  // the rebuilt polling loop: its counter moves once per round
  ok("-break-insert " + std::string(REBUILT_MAIN_SOURCE) + ":" + std::to_string(polls_line));
  for (const char* value : {"0", "1", "2"}) {
    ok("-exec-continue", "^running");
    s = stopped();
    EXPECT_EQ(mi_field(s, "reason"), "breakpoint-hit") << s;
    EXPECT_EQ(mi_field(s, "line"), std::to_string(polls_line)) << s;
    EXPECT_EQ(mi_field(ok("-data-evaluate-expression polls"), "value"), value);
  }
  const std::string registers = ok("-data-list-register-values x 13 15");  // sp, pc
  EXPECT_NE(registers.find("{number=\"13\",value=\"0x200"), std::string::npos) << registers;
  EXPECT_NE(registers.find("{number=\"15\",value=\"0x80002"), std::string::npos) << registers;
  // in thread mode, sp is msp
  EXPECT_EQ(mi_field(ok("-data-evaluate-expression $msp"), "value"), mi_field(registers, "value"));

  // run free and interrupt, as the IDE's pause button does
  ok("-break-delete");
  ok("-exec-continue", "^running");
  ok("-exec-interrupt");
  s = stopped();
  EXPECT_EQ(mi_field(s, "reason"), "signal-received") << s;
  EXPECT_EQ(mi_field(s, "signal-name"), "SIGINT") << s;

  // the IDE's restart: reset halt, and the registers read again
  ok("-interpreter-exec console \"monitor reset halt\"");
  ok("-interpreter-exec console \"maintenance flush register-cache\"");
  EXPECT_EQ(number(mi_field(ok("-data-list-register-values x 15"), "value")), symbol(rebuilt, "Reset_Handler"));

  // the first image again: smaller, so the rebuilt one's last bytes must go with the erase
  ok(std::string("-interpreter-exec console \"load ") + FIRMWARE_ELF_PATH + "\"");
  ok("-gdb-exit", "^exit");
  EXPECT_EQ(gdb.wait(), 0) << gdb.transcript();

  // the board outlives the session (extended protocol): halted, serving the next debugger
  ASSERT_TRUE(server.child.wait_for_line("the debugger killed the target; the board stays halted") ||
              server.child.wait_for_line("debugger gone"));
  {
    RawClient c(server.port);
    EXPECT_EQ(c.ask("?")->substr(0, 3), "T05");
    const std::string flash = read_flash(c);
    EXPECT_EQ(flash, original_flash) << "the flash differs from the first image from offset " << [&] {
      std::size_t i = 0;
      while (i < flash.size() && flash[i] == original_flash[i]) ++i;
      return i;
    }();
  }
  server.child.signal(SIGTERM);
  server.child.wait();
  // on the serial line: the rebuilt banner, from the rebuilt image's one start-up
  const std::string& serial = server.child.out();
  EXPECT_NE(serial.find("This is the rebuilt one!"), std::string::npos) << serial;
  EXPECT_EQ(serial.find("This is the rebuilt one!"), serial.rfind("This is the rebuilt one!")) << serial;
  EXPECT_EQ(serial.find("This is a test program!"), std::string::npos) << serial;
}

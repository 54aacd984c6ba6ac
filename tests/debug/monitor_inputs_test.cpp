// The board's inputs from the debugger: monitor press, release, type and leds, on our firmware
// (a press is reported at the next poll and swaps the blue and red LEDs) and on our echo
// program (what is typed on the console comes back).
#include <gtest/gtest.h>

#include <string>

#include "gdb_session.h"

using bench_test::monitor;
using bench_test::RawClient;
using bench_test::Server;
namespace rsp = sim::debug::rsp;

namespace {

// Lets the board run until its stderr has `line` (an LED change), then interrupts it.
void run_until_told(Server& server, RawClient& c, const std::string& line) {
  c.send_raw(rsp::frame("c"));
  ASSERT_EQ(c.byte(), '+');
  ASSERT_TRUE(server.child.wait_for_line(line)) << server.child.err();
  c.send_raw("\x03");
  ASSERT_EQ(c.packet()->substr(0, 3), "T02");
}

TEST(MonitorInputs, APressFromTheDebuggerIsReportedAndTheLedsShowIt) {
  Server server;
  RawClient c(server.port);
  EXPECT_EQ(monitor(c, "leds"), "green PB0 off\nblue PB7 off\nred PB14 off\nkey key PC13 released\n");
  run_until_told(server, c, "blue PB7 on");  // the banner's LED: the key's interrupt is set up
  EXPECT_EQ(monitor(c, "press"), "key key (PC13) pressed for 100 ms\n");
  run_until_told(server, c, "red PB14 on");  // the next poll's report swaps the LEDs
  // The key's line is left out here: where the poll falls after the press depends on when the
  // interrupt above halted the board (the client's wall time), so the 100 ms press may or may
  // not have ended when the LEDs swap.
  EXPECT_EQ(monitor(c, "leds").substr(0, 39), "green PB0 off\nblue PB7 off\nred PB14 on\n");

  // held until released
  EXPECT_EQ(monitor(c, "press key hold"), "key key (PC13) pressed until released\n");
  EXPECT_EQ(monitor(c, "leds").substr(39), "key key PC13 pressed\n");
  EXPECT_EQ(monitor(c, "release"), "key key released\n");
  EXPECT_EQ(monitor(c, "press mode"), "no key 'mode' on the board (its keys: key)\n");
  EXPECT_EQ(monitor(c, "press key hold twice").substr(0, 17), "monitor commands:");
}

TEST(MonitorInputs, WhatIsTypedReachesThePortsReceiveLine) {
  Server server({}, std::string(CHIP_PROGRAM_DIR) + "/usart3_echo.elf");
  RawClient c(server.port);
  c.send_raw(rsp::frame("c"));
  ASSERT_EQ(c.byte(), '+');
  // the prompt first, then the typed line echoed (the server answers between slices)
  for (int i = 0; i < 50 && server.child.out().find("> ") == std::string::npos; ++i)
    server.child.wait_for_line("(nothing)", 20);
  ASSERT_EQ(server.child.out(), "> ");
  EXPECT_EQ(monitor(c, "type hi there\\r\\n"), "10 bytes to USART3's receive line\n");
  for (int i = 0; i < 100 && server.child.out().find('\n') == std::string::npos; ++i)
    server.child.wait_for_line("(nothing)", 20);
  EXPECT_EQ(server.child.out(), "> hi there\r\n");
  EXPECT_EQ(monitor(c, "type USART9 x"), "8 bytes to USART3's receive line\n");  // not a port: text
  EXPECT_EQ(monitor(c, "type USART1 \\x41"), "1 byte to USART1's receive line\n");
}

}  // namespace

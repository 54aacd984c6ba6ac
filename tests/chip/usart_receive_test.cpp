// The U(S)ART receivers as independent firmware uses them (RM0385 USART chapter: "USART
// receiver", "Overrun error", the ISR, RDR, ICR descriptions; the datasheet's alternate-function
// table): words typed on the board's console line (PD9) echoed back, polled and through the
// receive interrupt; a reader too slow for its line; every port on each of its RX pins.
#include <gtest/gtest.h>

#include <string>

#include "chip_program.h"
#include "programs/usart_rx_pins.h"
#include "usart_line.h"

namespace chip_test {
namespace {

// One 8N1 frame at the line's 115200 baud.
constexpr Time kFrame = 10 * kS / 115200;

TEST(UsartReceive, PolledEchoSendsBackEveryWordTyped) {
  ChipProgram p("usart3_echo");
  const std::string typed = "hello, board\r\n";
  const Time at = 2 * kMs;
  p.board().send_serial(at, typed);
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  EXPECT_EQ(p.board().serial_text(), "> " + typed);
  const auto results = p.results();
  ASSERT_EQ(results.size(), typed.size() + 1);
  for (std::size_t i = 0; i < typed.size(); ++i) EXPECT_EQ(results[i], 0u) << "no error flag with word " << i;
  EXPECT_EQ(results.back(), typed.size());
  EXPECT_EQ(p.board().serial_input_sent(), typed.size());
  // Each word goes back out once it is in RDR: after the middle of its stop bit, and well before
  // the next word's.
  const auto& frames = p.board().serial_frames();
  ASSERT_EQ(frames.size(), typed.size() + 2);
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const Time received = at + i * kFrame + kFrame * 95 / 100;
    EXPECT_GT(frames[i + 2].start, received) << i;
    EXPECT_LT(frames[i + 2].start, received + kFrame / 2) << i;
  }
}

TEST(UsartReceive, InterruptEchoTakesOneInterruptPerWord) {
  ChipProgram p("usart3_echo_irq");
  const std::string typed = "interrupt-driven echo\n";
  p.board().send_serial(1 * kMs, typed.substr(0, 9));
  p.board().send_serial(5 * kMs, typed.substr(9));  // a pause in the typing
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  EXPECT_EQ(p.board().serial_text(), typed);
  const auto results = p.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], typed.size()) << "one interrupt per word: the handler empties RDR each time";
  EXPECT_EQ(results[1], typed.size());
}

// The spins on RXNE and TXE are skipped up to the next event; the result is the same, edge for
// edge, as with every instruction executed.
TEST(UsartReceive, SkippingTheWaitForAWordChangesNothing) {
  std::vector<sim::PinChange> tx[2];
  std::uint64_t instructions[2] = {};
  std::uint64_t skipped = 0;
  for (const bool skip : {true, false}) {
    ChipProgram p("usart3_echo");
    p.machine().skip_ahead = skip;
    p.board().send_serial(3 * kMs, "ab");
    p.board().send_serial(7 * kMs, "c\n");
    ASSERT_TRUE(p.run_to_done(20 * kMs));
    EXPECT_EQ(p.board().serial_text(), "> abc\n");
    tx[skip] = p.board().pin_changes('D', 8);
    instructions[skip] = p.machine().instructions();
    if (skip) skipped = p.machine().skipped_instructions();
  }
  ASSERT_FALSE(tx[0].empty());
  EXPECT_EQ(tx[0].size(), tx[1].size());
  for (std::size_t i = 0; i < std::min(tx[0].size(), tx[1].size()); ++i) {
    EXPECT_EQ(tx[0][i].time, tx[1][i].time) << i;
    EXPECT_EQ(tx[0][i].high, tx[1][i].high) << i;
  }
  EXPECT_EQ(instructions[0], instructions[1]) << "the same instructions, executed or skipped";
  EXPECT_GT(skipped * 10, instructions[1] * 9) << "most of the run is the waits, skipped";
}

TEST(UsartReceive, SlowReaderGetsOverrunAndKeepsTheFirstWord) {
  ChipProgram p("usart3_overrun");
  p.board().send_serial(1 * kMs, "ABC");
  ASSERT_TRUE(p.run_to_done(20 * kMs));
  const auto results = p.results();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], 0x28u) << "RXNE and ORE once 'B' completed";
  EXPECT_EQ(results[1], std::uint32_t{'A'}) << "RDR kept the first word; 'B' was lost";
  EXPECT_EQ(results[2], 0x08u) << "reading RDR clears RXNE, not ORE";
  EXPECT_EQ(results[3], 0x00u) << "ORECF clears ORE";
  EXPECT_EQ(results[4], std::uint32_t{'C'}) << "the receiver goes on after the overrun";
}

TEST(UsartReceive, EveryPortReceivesOnItsRxPinsInTheirAlternateFunctionOnly) {
  using namespace usart_rx_pins;
  ChipProgram p("usart_receive_pins");
  Time at = 2 * kMs;
  for (unsigned i = 0; i < kRxPinCount; ++i) {
    const RxPin& pin = kRxPins[i];
    drive_frames(p.board(), pin.port, pin.pin, at, std::string(1, static_cast<char>('a' + i)));
    at += 200 * kUs;
  }
  // And a frame on PC11 while it carries UART4: USART3, whose RX pin it also is in AF7, sees
  // nothing of it (the test counts one word per routed pin, UART4's from PC11 included).
  ASSERT_TRUE(p.run_to_done(at + 1 * kMs));
  const auto results = p.results();
  ASSERT_EQ(results.size(), kRoutedCount + 1);
  EXPECT_EQ(results[0], 0xFFFFu);
  std::size_t r = 1;
  for (unsigned i = 0; i < kRxPinCount; ++i) {
    const RxPin& pin = kRxPins[i];
    if (!pin.routed) continue;
    SCOPED_TRACE(std::string("P") + pin.port + std::to_string(pin.pin));
    EXPECT_EQ(results[r++], (unsigned{pin.usart} << 8) | ('a' + i));
  }
}

}  // namespace
}  // namespace chip_test

// Words typed on the console's input line (PD9, USART3 RX) while the firmware runs: the
// firmware never reads its line, so it behaves exactly as without input (the same banner and
// reports at the same times, the same LED changes, no fault), while the receiver holds what the
// chip would: the first word after RE in RDR, RXNE, and ORE from the next one on.
#include <string>

#include "board_fixture.h"

namespace board_test {
namespace {

constexpr std::uint32_t kRxne = 1u << 5, kOre = 1u << 3, kFe = 1u << 1, kPe = 1u << 0, kNf = 1u << 2;

struct Seen {
  std::vector<sim::SerialFrame> frames;
  std::vector<sim::LedChange> leds;
  std::vector<Time> handler_entries;
  std::uint32_t isr = 0;
  std::uint32_t rdr = 0;
  std::size_t sent = 0;
  std::uint64_t instructions = 0;  // executed or skipped
};

Seen run_with(const std::function<void(sim::Board&)>& input, bool skip = true) {
  Firmware fw;
  fw.machine().skip_ahead = skip;
  Watch watch(fw);
  watch.watch("HardFault_Handler");
  watch.watch("USART3_IRQHandler");
  fw.board().press(700 * kMs);
  fw.board().press(1300 * kMs);
  input(fw.board());
  watch.run_until(1800 * kMs);
  Seen s;
  s.frames = fw.board().serial_frames();
  s.leds = fw.board().led_changes();
  s.handler_entries = watch.entries("HardFault_Handler");
  const auto& irq = watch.entries("USART3_IRQHandler");
  s.handler_entries.insert(s.handler_entries.end(), irq.begin(), irq.end());
  s.isr = fw.board().chip().usart(3).isr();
  s.rdr = fw.board().chip().usart(3).read(0x24);  // RDR (the read clears RXNE: taken last)
  s.sent = fw.board().serial_input_sent();
  s.instructions = fw.machine().instructions();
  return s;
}

TEST_F(BoardTest, TypedInputChangesNothingTheFirmwareDoes) {
  const Seen quiet = run_with([](sim::Board&) {});
  ASSERT_FALSE(quiet.frames.empty());
  const Seen typed = run_with([](sim::Board& b) {
    b.send_serial(0, "lost");  // before the console is set up: no receiver yet
    b.send_serial(400 * kMs, "hello\r\n");
    b.send_serial(701 * kMs, "during a report");
    b.send_serial(1310 * kMs, std::string(200, 'x'));  // a long burst across the next report
  });
  EXPECT_EQ(typed.sent, 4u + 7u + 15u + 200u);
  ASSERT_EQ(typed.frames.size(), quiet.frames.size());
  for (std::size_t i = 0; i < quiet.frames.size(); ++i) {
    EXPECT_EQ(typed.frames[i].byte, quiet.frames[i].byte) << i;
    EXPECT_EQ(typed.frames[i].start, quiet.frames[i].start) << i;
  }
  ASSERT_EQ(typed.leds.size(), quiet.leds.size());
  for (std::size_t i = 0; i < quiet.leds.size(); ++i) {
    EXPECT_EQ(typed.leds[i].time, quiet.leds[i].time) << i;
    EXPECT_EQ(typed.leds[i].on, quiet.leds[i].on) << i;
  }
  EXPECT_TRUE(typed.handler_entries.empty()) << "no fault, no USART3 interrupt";
  EXPECT_EQ(typed.isr & (kRxne | kOre), kRxne | kOre) << "received, never read, overrun";
  EXPECT_EQ(typed.isr & (kFe | kPe | kNf), 0u) << "the line's 8N1 is the receiver's";
  EXPECT_EQ(typed.rdr, std::uint32_t{'h'}) << "the first word after the receiver was enabled";
  EXPECT_EQ(quiet.isr & (kRxne | kOre), 0u);
}

// The waits of the poll are skipped up to each edge of the input line and each sample of the
// receiver: the same run, edge for edge, as with every instruction executed.
TEST_F(BoardTest, TypedInputIsSkippedOverExactly) {
  const auto input = [](sim::Board& b) { b.send_serial(650 * kMs, "typed while the loop waits\r\n"); };
  const Seen skipped = run_with(input, true);
  const Seen executed = run_with(input, false);
  ASSERT_EQ(skipped.frames.size(), executed.frames.size());
  for (std::size_t i = 0; i < skipped.frames.size(); ++i)
    EXPECT_EQ(skipped.frames[i].start, executed.frames[i].start) << i;
  ASSERT_EQ(skipped.leds.size(), executed.leds.size());
  for (std::size_t i = 0; i < skipped.leds.size(); ++i) EXPECT_EQ(skipped.leds[i].time, executed.leds[i].time) << i;
  EXPECT_EQ(skipped.isr, executed.isr);
  EXPECT_EQ(skipped.rdr, executed.rdr);
  EXPECT_EQ(skipped.instructions, executed.instructions);
  EXPECT_EQ(skipped.rdr, std::uint32_t{'t'});
}

// A terminal set to another rate: the receiver samples at its own 115200 and reads garbage with
// framing errors, and the firmware still goes on as before.
TEST_F(BoardTest, InputAtAnotherBaudRateGivesFramingErrorsAndNothingElse) {
  const Seen quiet = run_with([](sim::Board&) {});
  const Seen slow = run_with([](sim::Board& b) {
    b.set_serial_line({9600, 8, 'N', 1});
    b.send_serial(400 * kMs, std::string(1, '\x80'));  // the start bit and seven low bits: 830 us low
  });
  ASSERT_EQ(slow.frames.size(), quiet.frames.size());
  EXPECT_EQ(slow.frames.back().start, quiet.frames.back().start);
  EXPECT_EQ(slow.isr & (kRxne | kFe | kOre), kRxne | kFe) << "one frame of zeros, no stop bit";
  EXPECT_EQ(slow.rdr, 0u);
}

}  // namespace
}  // namespace board_test

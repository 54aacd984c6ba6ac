// The U(S)ARTs as independent firmware drives them (RM0385 USART chapter: "USART transmitter",
// "USART baud rate generation", "USART parity control", the ISR description; RCC DCKCFGR2; the
// datasheet's alternate-function table): frames decoded from the TX pins' level changes, each
// edge on a bit boundary of BRR / f_kernel, the words and the stop bits, TC at the end of the
// last stop bit, and the board's usart_frames(n).
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "chip_program.h"
#include "programs/usart_cases.h"
#include "usart_line.h"

namespace chip_test {
namespace {

using namespace usart_cases;

// One bit of a case in ps, from the manual: USARTDIV / f_ck, or USARTDIV / (2 f_ck) with
// OVER8, USARTDIV read back from BRR (BRR[2:0] = USARTDIV[3:0] >> 1 with OVER8).
double bit_ps(const Case& c, std::uint32_t brr_read) {
  const double f = kernel_hz(c);
  if (!c.format.over8) return static_cast<double>(brr_read) * 1e12 / f;
  const std::uint32_t div = (brr_read & 0xFFF0u) | ((brr_read & 0x7u) << 1);
  return static_cast<double>(div) * 1e12 / (2 * f);
}

TEST(UsartFormats, EveryPortEveryFormatOnEveryTxPin) {
  ChipProgram p("usart_formats");
  ASSERT_TRUE(p.run_to_done(2 * kS));
  const auto results = p.results();
  ASSERT_EQ(results.size(), 2 * kCaseCount);

  std::map<std::pair<char, unsigned>, SerialLine> lines;
  for (const Pin& pin : kPins)
    lines.emplace(std::make_pair(pin.port, pin.pin), SerialLine(p.board().pin_changes(pin.port, pin.pin)));
  const auto tc_marks = p.board().pin_changes('B', 0);
  ASSERT_EQ(tc_marks.size(), kCaseCount) << "PB0 toggles once per case, at TC";
  std::array<std::vector<sim::SerialFrame>, 9> expected_frames;

  for (unsigned i = 0; i < kCaseCount; ++i) {
    const Case c = case_at(i);
    const Format& f = c.format;
    SCOPED_TRACE("case " + std::to_string(i) + ": U(S)ART" + std::to_string(c.usart) + ", " +
                 std::to_string(f.word_bits) + " bits, parity " + std::to_string(f.parity) + ", " +
                 std::to_string(f.stop_bits) + " stop, OVER8 " + std::to_string(f.over8) + ", source " +
                 std::to_string(f.source) + ", " + std::to_string(f.baud) + " baud");
    const std::uint32_t brr_read = results[2 * i];
    EXPECT_EQ(brr_read, brr(c));
    EXPECT_EQ(results[2 * i + 1], 0x002000C0u | (kPorts[c.usart].smartcard ? 0x02000000u : 0u))
        << "ISR at TC: TEACK, TXE, TC (and TCBGT on a USART)";
    const double bit = bit_ps(c, brr_read);
    const double frame = bit * (1 + f.word_bits + f.stop_bits);
    const std::uint16_t want[2] = {line_word(f.words[0], f.word_bits, f.parity != kNone, f.parity == kOdd),
                                   line_word(f.words[1], f.word_bits, f.parity != kNone, f.parity == kOdd)};
    std::optional<sim::Time> first_start;
    for (const Pin& pin : kPins) {
      if (pin.usart != c.usart) continue;
      SCOPED_TRACE(std::string("P") + pin.port + std::to_string(pin.pin));
      SerialLine& line = lines.at({pin.port, pin.pin});
      const auto a = line.next(f.word_bits, f.stop_bits, bit);
      const auto b = line.next(f.word_bits, f.stop_bits, bit);
      ASSERT_TRUE(a && b) << "two frames";
      EXPECT_EQ(a->word, want[0]);
      EXPECT_EQ(b->word, want[1]);
      EXPECT_TRUE(a->edges_on_bit_boundaries && b->edges_on_bit_boundaries) << "bit time " << bit << " ps";
      EXPECT_TRUE(a->stop_bits_high && b->stop_bits_high);
      EXPECT_NEAR(static_cast<double>(b->start - a->start), frame, 3.0) << "back to back: start, word, stop bits";
      if (first_start) {
        EXPECT_EQ(a->start, *first_start) << "every pin of the port carries the same frames";
      } else {
        first_start = a->start;
        const sim::Time end = b->start + static_cast<sim::Time>(frame);
        EXPECT_GE(tc_marks[i].time + 3, end) << "TC not before the end of the last stop bit";
        EXPECT_LE(tc_marks[i].time, end + 10 * kUs) << "TC seen right after the last stop bit";
        expected_frames[c.usart].push_back({static_cast<std::uint8_t>(want[0]), a->start, static_cast<Time>(bit)});
        expected_frames[c.usart].push_back({static_cast<std::uint8_t>(want[1]), b->start, static_cast<Time>(bit)});
      }
    }
  }
  for (const auto& [where, line] : lines)
    EXPECT_EQ(line.falling_edges_left(), 0u)
        << "P" << where.first << where.second << ": the line idles high between frames";

  for (unsigned n = 1; n <= 8; ++n) {
    SCOPED_TRACE("usart_frames(" + std::to_string(n) + ")");
    const auto& got = p.board().usart_frames(n);
    ASSERT_EQ(got.size(), expected_frames[n].size()) << "data frames only, each listed once";
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].byte, expected_frames[n][k].byte) << k;
      EXPECT_EQ(got[k].start, expected_frames[n][k].start) << k;
      EXPECT_NEAR(static_cast<double>(got[k].bit_time), static_cast<double>(expected_frames[n][k].bit_time), 1.0) << k;
    }
  }
}

// PC10 carries USART3 in AF7 and UART4 in AF8, never both; a TX pin whose transmitter is off
// is left to its pull resistor; a frame no pin carries is in no usart_frames(n).
TEST(UsartPins, ThePinsAlternateFunctionSaysWhoseFramesItCarries) {
  ChipProgram p("usart_pins");
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  const auto marks = p.board().pin_changes('B', 0);
  ASSERT_EQ(marks.size(), 7u);
  const double usart3_bit = 139 * 1e12 / 16e6;  // 8687.5 ns
  const double uart4_bit = 278 * 1e12 / 16e6;   // 17375 ns

  SerialLine pc10(p.board().pin_changes('C', 10));
  const auto u = pc10.next(8, 1, uart4_bit);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->word, 'U') << "AF8: UART4";
  EXPECT_TRUE(u->edges_on_bit_boundaries) << "at UART4's bit time";
  EXPECT_LT(u->start, marks[0].time);
  const auto four = pc10.next(8, 1, usart3_bit);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->word, '4') << "AF7: USART3";
  EXPECT_TRUE(four->edges_on_bit_boundaries) << "at USART3's bit time";
  EXPECT_GT(four->start, marks[0].time);
  EXPECT_LT(four->start, marks[1].time);
  EXPECT_EQ(pc10.remaining(), 0u) << "'3' and 'V' are not on PC10";

  ASSERT_EQ(p.board().usart_frames(4).size(), 1u) << "'V' went to no pin (PA0 is not in AF8)";
  EXPECT_EQ(p.board().usart_frames(4)[0].byte, 'U');
  EXPECT_EQ(p.board().usart_frames(4)[0].port, 'C');
  ASSERT_EQ(p.board().usart_frames(3).size(), 1u) << "'3' went to no pin (PB10, PD8 not in AF7)";
  EXPECT_EQ(p.board().usart_frames(3)[0].byte, '4');
  EXPECT_TRUE(p.board().serial_frames().empty()) << "PD8 carried nothing";

  // PA9, pulled down: low until TE is taken, then high, the frame, and low again once TE = 0 is
  // taken (marks 2..5: UE only, TEACK, TC, TEACK clear).
  const auto pa9 = p.board().pin_changes('A', 9);
  ASSERT_GE(pa9.size(), 3u);
  EXPECT_TRUE(pa9.front().high);
  EXPECT_GT(pa9.front().time, marks[2].time) << "not driven while TE = 0";
  EXPECT_LE(pa9.front().time, marks[3].time) << "driven high from TEACK on";
  EXPECT_FALSE(pa9.back().high);
  EXPECT_GT(pa9.back().time, marks[4].time) << "released after the frame";
  EXPECT_LE(pa9.back().time, marks[5].time) << "released once TE = 0 is taken";
  SerialLine pa9_line(pa9);
  const auto x = pa9_line.next(8, 1, usart3_bit);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->word, 'x');
  EXPECT_TRUE(x->edges_on_bit_boundaries && x->stop_bits_high);
  ASSERT_EQ(p.board().usart_frames(1).size(), 1u);
  EXPECT_EQ(p.board().usart_frames(1)[0].start, x->start);

  EXPECT_TRUE(p.board().usart_frames(2).empty()) << "no pin in USART2's alternate function";
  ASSERT_EQ(p.results().size(), 2u);
  EXPECT_EQ(p.results()[0], 0u) << "no TEACK with UE alone";
  EXPECT_EQ(p.results()[1] & 0x002000C0u, 0x002000C0u) << "USART2 sent all the same: TEACK, TXE, TC";
}

// The kernel clock changed (DCKCFGR2) and stopped (HSION cleared) in the middle of a frame of
// 0x55 (an edge at every bit boundary, 100 us per bit): the shift register counts kernel clock
// cycles, so the rest of the frame goes at the new rate, and the line holds while the clock is
// away.
TEST(UsartKernelClock, ChangedOrStoppedMidFrame) {
  ChipProgram p("usart_kernel_clock");
  ASSERT_TRUE(p.run_to_done(1 * kS));
  const auto marks = p.board().pin_changes('B', 0);
  ASSERT_EQ(marks.size(), 6u);
  std::vector<Time> edges;
  for (const auto& c : p.board().pin_changes('A', 9)) edges.push_back(c.time);
  ASSERT_EQ(edges.size(), 1u + 10 + 10) << "the pull-up's rise, then two frames of ten edges";
  constexpr Time kBit = 100 * kUs;

  // 1. Until the switch, 100 us per bit; after it, 50 us. The edge across the switch at T lies
  // at s + j * 50 us + (T - s) / 2: T is just before the mark.
  const std::vector<Time> a(edges.begin() + 1, edges.begin() + 11);
  const Time s = a[0];
  std::size_t j = 0;
  while (j < a.size() && a[j] < marks[0].time) {
    EXPECT_NEAR(static_cast<double>(a[j] - s), static_cast<double>(j * kBit), 2.0) << "edge " << j;
    ++j;
  }
  ASSERT_GE(j, 4u);
  ASSERT_LE(j, 6u) << "the switch came about 4.5 bits in";
  const Time t_switch = 2 * a[j] - s - j * kBit;
  EXPECT_LE(t_switch, marks[0].time);
  EXPECT_GE(t_switch + 5 * kUs, marks[0].time) << "the rest of bit " << j - 1 << " went at twice the rate";
  for (std::size_t k = j + 1; k < a.size(); ++k)
    EXPECT_NEAR(static_cast<double>(a[k] - a[j]), static_cast<double>((k - j) * kBit / 2), 2.0) << "edge " << k;
  EXPECT_GE(marks[1].time, a[9] + kBit / 2) << "TC after the stop bit, at the new rate";

  // 2. No edge while the HSI is away (marks 2..4: HSIRDY low seen, HSION set, HSIRDY high seen);
  // the frame is 1 ms (and the HSI's restart) longer, its other bits 100 us each.
  const std::vector<Time> b(edges.begin() + 11, edges.end());
  std::size_t gap = 0;
  for (std::size_t k = 1; k < b.size(); ++k) {
    if (b[k] > marks[2].time && b[k - 1] < marks[2].time) {
      gap = k;
      continue;
    }
    EXPECT_NEAR(static_cast<double>(b[k] - b[k - 1]), static_cast<double>(kBit), 2.0) << "edge " << k;
  }
  ASSERT_GE(gap, 4u);
  EXPECT_GT(b[gap], marks[4].time) << "the line held until the HSI ran again";
  const Time away = b[gap] - b[gap - 1] - kBit;
  EXPECT_GE(away + 10 * kUs, marks[4].time - marks[2].time);
  EXPECT_LE(away, marks[4].time - marks[2].time + 10 * kUs);
  EXPECT_GE(marks[5].time, b[9] + kBit);
  EXPECT_EQ(p.board().usart_frames(1).size(), 2u);
}

TEST(UsartInterrupts, EachPortOnItsOwnNvicLine) {
  ChipProgram p("usart_interrupts");
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  std::vector<std::uint32_t> want;
  for (std::uint32_t n = 1; n <= 8; ++n) want.insert(want.end(), {n, 1u << 6});
  EXPECT_EQ(p.results(), want) << "each handler once, in turn, with TC set";
}

}  // namespace
}  // namespace chip_test

namespace chip_test {
namespace {

// The RCC enable bit gates a U(S)ART's kernel clock with its bus clock: USART1's frame stands
// still while APB2ENR USART1EN is clear, and goes on when it is set again.
TEST(UsartClockGate, AFrameStandsStillWhileTheEnableBitIsClear) {
  ChipProgram p("gpio_output");
  sim::Machine& m = p.machine();
  constexpr std::uint32_t kAhb1enr = 0x40023830, kApb2enr = 0x40023844;
  constexpr std::uint32_t kGpioaModer = 0x40020000, kGpioaAfrh = 0x40020024, kUsart1 = 0x40011000;
  m.write32(kAhb1enr, m.read32(kAhb1enr) | 1u);                                // GPIOA
  m.write32(kApb2enr, m.read32(kApb2enr) | (1u << 4));                         // USART1
  m.write32(kGpioaModer, (m.read32(kGpioaModer) & ~(3u << 18)) | (2u << 18));  // PA9 alternate
  m.write32(kGpioaAfrh, (m.read32(kGpioaAfrh) & ~0xF0u) | (7u << 4));          // AF7
  m.write32(kUsart1 + 0x0C, 139);                                              // BRR: 16 MHz / 115200
  m.write32(kUsart1 + 0x00, (1u << 3) | 1u);                                   // TE, UE
  p.board().run_until(p.board().now() + 2 * kMs);                              // TEACK, the idle frame
  m.write32(kUsart1 + 0x28, 0x00);                                             // a frame of zeros: low for 9 bits
  const Time frame_start = p.board().now();
  p.board().run_until(frame_start + 20 * kUs);           // into the data bits
  m.write32(kApb2enr, m.read32(kApb2enr) & ~(1u << 4));  // the clock stops
  const Time stopped = p.board().now();
  p.board().run_until(stopped + 5 * kMs);
  const auto changes_while_stopped = p.board().pin_changes('A', 9);
  ASSERT_FALSE(changes_while_stopped.empty());
  EXPECT_FALSE(changes_while_stopped.back().high) << "the line stays low, mid-frame";
  EXPECT_LT(changes_while_stopped.back().time, stopped);
  m.write32(kApb2enr, m.read32(kApb2enr) | (1u << 4));  // and runs again
  const Time resumed = p.board().now();
  p.board().run_until(resumed + 2 * kMs);
  const auto changes = p.board().pin_changes('A', 9);
  ASSERT_FALSE(changes.empty());
  EXPECT_TRUE(changes.back().high) << "the stop bit came";
  EXPECT_GT(changes.back().time, resumed) << "after the clock came back";
  EXPECT_TRUE(m.read32(kUsart1 + 0x1C) & (1u << 6)) << "TC";
}

}  // namespace
}  // namespace chip_test

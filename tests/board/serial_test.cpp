// The serial line as a terminal sees it: the banner's 42 bytes and each report's 23 bytes,
// frame by frame, at the port's real rate of 54 MHz / 468 = 115,384.6 baud, each byte ten bit
// times (start, 8 data, stop), back to back within a message; characters received on PD9
// change nothing.
#include <gtest/gtest.h>

#include <cmath>

#include "board_fixture.h"
#include "loop_run.h"

namespace board_test {
namespace {

namespace d = design;

// Every frame of the message at `bit_ps` per bit, one directly after the other.
void expect_frames_at_rate(const Message& m, double bit_ps) {
  ASSERT_FALSE(m.frames.empty());
  for (std::size_t i = 0; i < m.frames.size(); ++i) {
    const auto& f = m.frames[i];
    EXPECT_LE(std::fabs(static_cast<double>(f.bit_time) - bit_ps), 1.0)
        << "bit time of frame " << i << ": " << f.bit_time << " ps";
    if (i == 0) continue;
    // Back to back: each start bit follows the previous stop bit at once (10 bit times, up to
    // the rounding of each frame to whole picoseconds).
    const double gap = static_cast<double>(f.start - m.frames[i - 1].start);
    EXPECT_LE(std::fabs(gap - d::kBitsPerFrame * bit_ps), 10.0)
        << "frame " << i << " starts " << gap << " ps after frame " << i - 1;
  }
  const double total = static_cast<double>(m.end() - m.start());
  EXPECT_LE(std::fabs(total - m.frames.size() * d::kBitsPerFrame * bit_ps), 10.0 * m.frames.size());
}

TEST_F(BoardTest, BannerIs42BytesIn420BitTimesAt115384Baud) {
  Firmware fw;
  LoopRun loop(fw);
  loop.run(1);
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 1u) << "the banner only";
  const Message& banner = msgs[0];
  ASSERT_EQ(banner.bytes.size(), 42u);
  EXPECT_EQ(banner.bytes, d::kBanner);
  EXPECT_EQ(banner.bytes[23], ' ') << "a space before CR LF";
  EXPECT_EQ(banner.bytes.substr(24, 4), "\r\n\t\t");
  EXPECT_EQ(banner.bytes.substr(39), std::string("\r\n\0", 3));

  const double bit_ps = d::bit_time_ps(d::brr(d::kPclk1_216), d::kPclk1_216);
  EXPECT_NEAR(1e12 / bit_ps, 115384.6, 0.1) << "baud";
  expect_frames_at_rate(banner, bit_ps);
  // 420 bit times: about 3.64 ms.
  EXPECT_NEAR(static_cast<double>(banner.end() - banner.start()), 420 * bit_ps, 420.0);
  EXPECT_NEAR(static_cast<double>(banner.end() - banner.start()) / static_cast<double>(kMs), 3.64, 0.005);

  // The send began after the set-up, and returned only once the last stop bit had left the
  // pin: the first poll and its delay come after the end of the banner, at once.
  EXPECT_GE(banner.start(), loop.send_start(0));
  EXPECT_GE(loop.delay_start(0), banner.end());
  EXPECT_LE(loop.delay_start(0), banner.end() + d::kSlack);
  EXPECT_EQ(fw.board().frames_lost(), 0u);
}

TEST_F(BoardTest, EachReportIs23BytesIn230BitTimesAt115384Baud) {
  Firmware fw;
  LoopRun loop(fw);
  loop.add(press(Anchor::Delay, 0, 100 * kMs));
  loop.add(press(Anchor::Delay, 2, 100 * kMs));
  loop.run(4);
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 3u) << "the banner and two reports";
  const double bit_ps = d::bit_time_ps(d::brr(d::kPclk1_216), d::kPclk1_216);
  for (std::size_t r = 1; r < msgs.size(); ++r) {
    SCOPED_TRACE("report " + std::to_string(r));
    ASSERT_EQ(msgs[r].bytes.size(), 23u);
    EXPECT_EQ(msgs[r].bytes, d::kReport);
    EXPECT_EQ(msgs[r].bytes.substr(20), std::string("\r\n\0", 3));
    expect_frames_at_rate(msgs[r], bit_ps);
    EXPECT_NEAR(static_cast<double>(msgs[r].end() - msgs[r].start()) / static_cast<double>(kMs), 1.99, 0.005);
    // The send returns after the last stop bit; the pass's delay follows at once.
    const Time send = loop.send_start(r);
    EXPECT_GE(msgs[r].start(), send);
    EXPECT_LE(msgs[r].start(), send + d::kSlack);
  }
  EXPECT_GE(loop.delay_start(1), msgs[1].end());
  EXPECT_LE(loop.delay_start(1), msgs[1].end() + d::kSlack);
  EXPECT_GE(loop.delay_start(3), msgs[2].end());
  EXPECT_LE(loop.delay_start(3), msgs[2].end() + d::kSlack);
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

// Characters arriving on PD9: the receiver takes them, but no receive interrupt is enabled,
// so nothing in the system changes and the line carries on as before.
TEST_F(BoardTest, CharactersReceivedChangeNothing) {
  Firmware fw;
  LoopRun loop(fw);
  loop.watch().watch("USART3_IRQHandler");
  loop.add(press(Anchor::Delay, 0, 100 * kMs));
  loop.run(2);  // the banner and one report are out
  const auto handle = fw.read_bytes(fw.sym("huart3"), d::huart::kSize);
  // Three characters, one every 10 ms, while the loop waits.
  bool first_taken = false;
  for (unsigned i = 0; i < 3; ++i)
    fw.board().scheduler().at(fw.now() + (i + 1) * 10 * kMs, [&fw, &first_taken, i] {
      const bool taken = fw.board().chip().usart(3).receive(static_cast<std::uint16_t>('a' + i));
      if (i == 0) first_taken = taken;
    });
  loop.run(5);
  EXPECT_TRUE(first_taken) << "the receiver is on";
  EXPECT_TRUE(fw.read32(chip::USART_ISR) & (1u << 5)) << "RXNE: received, never read";
  EXPECT_EQ(loop.watch().count("USART3_IRQHandler"), 0u) << "no USART3 interrupt";
  EXPECT_EQ(fw.read_bytes(fw.sym("huart3"), d::huart::kSize), handle) << "huart3 untouched by reception";
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 2u) << "the banner and the one report, nothing else";
  EXPECT_EQ(msgs[1].bytes, d::kReport);
}

}  // namespace
}  // namespace board_test

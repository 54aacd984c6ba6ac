// The DMA controllers as programs of our own use them on the board (RM0385 DMA chapter; the
// USART chapter's "Continuous communication using DMA"): memory to memory with its packing, its
// time and its errors; USART3's console line sent by DMA1 in direct and FIFO modes; and
// received into a circular ring. The programs run at the 16 MHz HSI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_program.h"

namespace chip_test {
namespace {

constexpr Time kCycle = 62'500;  // one HCLK cycle at 16 MHz, ps
constexpr std::uint32_t kHt = 0x10, kTc = 0x20, kTe = 0x08;

TEST(Dma, MemoryToMemoryCopiesPacksAndFailsWhereItMust) {
  ChipProgram p("dma_m2m");
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  const std::vector<std::uint32_t> expected = {
      0, 0,         kHt | kTc, 0,  // 1 KB from the flash: NDTR 0, EN 0, HTIF and TCIF, every word right
      1, kHt | kTc, 0,             // bytes packed into words: one interrupt, little-endian words
      8, 0,         kTe,           // nothing at the source: TEIF before any item moved
      4, 0,         kTe,           // DMA1 memory to memory: TEIF at its first read
  };
  EXPECT_EQ(p.results(), expected);
  // 256 words in INCR4 bursts with the threshold full: 64 rounds of a burst read and a burst
  // write, each 2 + 4 HCLK cycles (the model's transaction costs), between the marks at EN and
  // at TCIF, which the program makes within a few cycles of each.
  const std::vector<sim::PinChange> pb0 = p.board().pin_changes('B', 0);
  ASSERT_EQ(pb0.size(), 2u);
  const Time transfer = 64 * 12 * kCycle;
  EXPECT_GT(pb0[1].time - pb0[0].time, transfer - 10 * kCycle);
  EXPECT_LT(pb0[1].time - pb0[0].time, transfer + 10 * kCycle);
}

TEST(Dma, Usart3SendsItsLineByDmaFrameAfterFrame) {
  ChipProgram p("dma_usart3_tx");
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  const std::string first = "DMA1 stream 3 sends this line\r\n", second = "and stream 4 this one, in words.\r\n";
  EXPECT_EQ(p.board().serial_text(), first + second);
  // One interrupt, as the last byte went into TDR: USART TC still 0, NDTR 0, EN 0. Stream 4
  // (FIFO mode, no interrupt) the same; TC 0 at its TCIF.
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{1, 0, 0, 0, 0, 0, kHt | kTc, 1}));
  // The DMA refills TDR as each word moves to the shift register: the frames of a line follow
  // each other without a gap.
  const auto& frames = p.board().serial_frames();
  ASSERT_EQ(frames.size(), first.size() + second.size());
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (i == first.size()) continue;  // between the two lines the program sets up stream 4
    const Time gap = frames[i].start - frames[i - 1].start;
    EXPECT_NEAR(static_cast<double>(gap), 10.0 * static_cast<double>(frames[i - 1].bit_time), 20.0) << i;
  }
  // TCIF when the last byte is written to TDR: as the second-to-last frame starts (a few cycles
  // of the DMA, then the handler's first instructions).
  const std::vector<sim::PinChange> pb0 = p.board().pin_changes('B', 0);
  ASSERT_EQ(pb0.size(), 1u);
  const Time second_to_last = frames[first.size() - 2].start;
  EXPECT_GT(pb0[0].time, second_to_last);
  EXPECT_LT(pb0[0].time, second_to_last + 40 * kCycle);
}

TEST(Dma, Usart3ReceivesIntoACircularRing) {
  ChipProgram p("dma_usart3_rx_circular");
  std::string typed;
  for (int i = 0; i < 48; ++i) typed.push_back(static_cast<char>('0' + i % 75));
  p.board().send_serial(2 * kMs, typed);
  ASSERT_TRUE(p.run_to_done(200 * kMs));
  const std::vector<std::uint32_t> r = p.results();
  ASSERT_EQ(r.size(), 5 + typed.size());
  EXPECT_EQ(r[0], 3u) << "HTIF once a pass";
  EXPECT_EQ(r[1], 3u) << "TCIF once a pass";
  EXPECT_EQ(r[2], typed.size());
  EXPECT_EQ(r[3], 16u) << "NDTR reloaded";
  EXPECT_EQ(r[4], 1u) << "EN stays set";
  std::string kept;
  for (std::size_t i = 5; i < r.size(); ++i) kept.push_back(static_cast<char>(r[i]));
  EXPECT_EQ(kept, typed);
}

TEST(Dma, Tim8UpdatesDrivePb0ThroughDma2) {
  // One BSRR word per update, 100 us apart, the first one 100 us after CEN (and the DMA's 2 + 2
  // cycles on AHB1, within the program's own few cycles between CEN and its PB7 mark); the
  // updates after the sixth find the stream off.
  ChipProgram p("dma_tim8_gpio");
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{0, 0, kHt | kTc}));
  const std::vector<sim::PinChange> pb0 = p.board().pin_changes('B', 0), pb7 = p.board().pin_changes('B', 7);
  ASSERT_EQ(pb7.size(), 1u);
  ASSERT_EQ(pb0.size(), 6u);
  for (std::size_t i = 0; i < pb0.size(); ++i) EXPECT_EQ(pb0[i].high, i % 2 == 0) << i;
  EXPECT_GT(pb0[0].time, pb7[0].time + 100 * kUs - 20 * kCycle);
  EXPECT_LT(pb0[0].time, pb7[0].time + 100 * kUs + 20 * kCycle);
  for (std::size_t i = 1; i < pb0.size(); ++i) EXPECT_EQ(pb0[i].time - pb0[i - 1].time, 100 * kUs) << i;
}

TEST(Dma, Adc1FillsItsBufferByDma2) {
  // Eight conversions of VREFINT (1.18-1.24 V of the 3.3 V supply: 1464..1540 of 4095), each one
  // request; NDTR 0, EN 0, HTIF and TCIF.
  ChipProgram p("dma_adc1");
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  const std::vector<std::uint32_t> r = p.results();
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[0], 0u);
  EXPECT_EQ(r[1], 0u);
  EXPECT_EQ(r[2], kHt | kTc);
  for (std::size_t i = 3; i < r.size(); ++i) {
    EXPECT_GE(r[i], 1464u) << i;
    EXPECT_LE(r[i], 1540u) << i;
  }
}

// CRC-8 over `bytes` with SPI_CRCPR's reset polynomial 0x07, from 0, MSB first (RM0385, "CRC
// calculation").
std::uint8_t crc8(std::initializer_list<std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

TEST(Dma, Spi1ExchangesBytesByDma2) {
  // The TX stream feeds DR, the RX stream empties it: four frames out on MOSI, MSB first, and
  // four 0xFF in from the pulled-up MISO; both streams end with HTIF and TCIF. With CRCEN the
  // CRC of the four bytes follows them without CRCNEXT; the frame received in its place (0xFF)
  // is not the CRC of four 0xFF, so CRCERR; it waits in the RX FIFO (SR: RXNE, TXE, CRCERR,
  // FRLVL a quarter), and a DR read takes it (SR: TXE, CRCERR).
  ChipProgram p("dma_spi1");
  ASSERT_TRUE(p.run_to_done(100 * kMs));
  ASSERT_NE(crc8({0xFF, 0xFF, 0xFF, 0xFF}), 0xFF);
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{0, 0, kHt | kTc, kHt | kTc, 0xFF, 0xFF, 0xFF, 0xFF,
                                                     crc8({0xA5, 0x3C, 0x01, 0x80}), 0x0213, 0xFF, 0x0012}));
  // MOSI read at each rising edge of SCK (mode 0: the master changes MOSI on the falling edge).
  const std::vector<sim::PinChange> sck = p.board().pin_changes('A', 5), mosi = p.board().pin_changes('A', 7);
  std::vector<std::uint8_t> bytes;
  unsigned bits = 0, value = 0;
  for (const sim::PinChange& edge : sck) {
    if (!edge.high) continue;
    bool level = false;
    for (const sim::PinChange& m : mosi)
      if (m.time <= edge.time) level = m.high;
    value = (value << 1) | (level ? 1u : 0u);
    if (++bits % 8 == 0) bytes.push_back(static_cast<std::uint8_t>(value));
  }
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xA5, 0x3C, 0x01, 0x80, 0xA5, 0x3C, 0x01, 0x80,
                                              crc8({0xA5, 0x3C, 0x01, 0x80})}));
}

}  // namespace
}  // namespace chip_test

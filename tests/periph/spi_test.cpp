// SPI against RM0385 section 32 (by the manual's titles): the register map and reset values
// ("SPI registers"), the baud rate and the clock phase and polarity ("Communication formats"),
// data packing, the FIFOs and their flags ("Data transmission and reception procedures",
// "SPI status flags"), NSS management and the mode fault ("Slave select (NSS) pin
// management", "Mode fault (MODF)"), overrun ("Overrun flag (OVR)"), simplex and bidirectional
// modes ("Communication modes"), the TI mode and its frame error ("TI mode"), CRC ("CRC
// calculation"), the interrupt and DMA requests, and a master and a slave wired together.
#include "periph/spi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::spi;
using periph_test::read16;
using periph_test::read8;
using periph_test::write16;
using periph_test::write32;
using periph_test::write8;

constexpr std::uint64_t kPclk = 16'000'000;
// BR 7: f_PCLK / 256 = 62.5 kHz, a 16 us bit, 8 us between SCK edges.
constexpr std::uint32_t kBr256 = kCr1Br.put(7);
constexpr Time kHalf256 = 8 * kUs;
// BR 0: f_PCLK / 2 = 8 MHz, 62.5 ns between SCK edges.
constexpr Time kHalf2 = 62'500;

constexpr std::uint32_t ds(unsigned bits) { return kCr2Ds.put(bits - 1); }

struct Edge {
  Time at;
  bool level;
  bool operator==(const Edge&) const = default;
};

// The levels a line took, with their times.
struct Trace {
  void follow(Line& line, Scheduler& s) {
    line.subscribe([this, &s](bool level) { edges.push_back({s.now(), level}); });
  }
  std::vector<Edge> edges;
};

class SpiTest : public ::testing::Test {
 protected:
  SpiTest() {
    spi.clock.set(kPclk);
    sck.follow(spi.sck.out, sched);
    mosi.follow(spi.mosi.out, sched);
    nss.follow(spi.nss.out, sched);
    spi.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40013000);
  }
  void run_to(Time t) { sched.run_until(t); }
  void run_for(Time t) { sched.run_until(sched.now() + t); }
  bool flag(std::uint32_t f) const { return (spi.sr() & f) != 0; }
  // A master with software NSS (SSM, SSI: no mode fault), enabled.
  void master(std::uint32_t cr1 = kBr256, std::uint32_t cr2 = ds(8) | kCr2Frxth) {
    write32(spi, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | cr1);
    write32(spi, kCr2, cr2);
    write32(spi, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | cr1 | kCr1Spe);
  }

  Scheduler sched;
  Spi spi{sched, "SPI1", SpiVariant::WithI2s};
  Trace sck, mosi, nss;
  std::vector<std::string> notices;
};

TEST_F(SpiTest, ResetValuesAndRegisterNames) {
  // RM0385, SPI register map: CR2 0x0700 (DS 8 bits), SR 0x0002 (TXE), CRCPR 0x0007, I2SPR 0x0002.
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t value;
  } cases[] = {
      {kCr1, "CR1", 0},       {kCr2, "CR2", 0x0700},    {kSr, "SR", 0x0002},
      {kDr, "DR", 0},         {kCrcpr, "CRCPR", 0x7},   {kRxcrcr, "RXCRCR", 0},
      {kTxcrcr, "TXCRCR", 0}, {kI2scfgr, "I2SCFGR", 0}, {kI2spr, "I2SPR", 0x2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spi.read(c.offset), c.value) << c.name;
    EXPECT_EQ(spi.register_name(c.offset), c.name);
  }
  // SPI4..6 have no I2S: those two offsets are reserved there.
  Spi spi4{sched, "SPI4", SpiVariant::SpiOnly};
  write32(spi4, kI2spr, 0x1FF);
  EXPECT_EQ(spi4.read(kI2spr), 0u);
  EXPECT_EQ(spi4.register_name(kI2scfgr), "");
}

TEST_F(SpiTest, UnusedDataSizesAreForcedToEightBits) {
  // SPI_CR2 DS: 0000..0010 "not used", forced to 0111.
  for (std::uint32_t code : {0u, 1u, 2u}) {
    write32(spi, kCr2, kCr2Ds.put(code));
    EXPECT_EQ(kCr2Ds.get(spi.read(kCr2)), 7u) << code;
  }
  write32(spi, kCr2, kCr2Ds.put(3));
  EXPECT_EQ(kCr2Ds.get(spi.read(kCr2)), 3u) << "4 bits is the smallest frame";
}

TEST_F(SpiTest, MasterFrameIsTimedByTheBaudRatePrescaler) {
  // BR 7 at f_PCLK 16 MHz: 62.5 kHz. CPOL 0, CPHA 0: SCK rises at each bit's middle; MOSI
  // holds each bit from half a period before its rising edge; the frame lasts 8 periods; the
  // received frame is in the RX FIFO at its last sampling edge, 7.5 periods after the start.
  master();
  spi.miso.in.set(true);  // a pulled-up MISO: every bit received is 1
  EXPECT_TRUE(flag(kSrTxe));
  write8(spi, kDr, 0xA5);
  EXPECT_TRUE(flag(kSrBsy)) << "BSY from the frame's start";
  std::vector<Edge> expected_sck;
  for (unsigned k = 1; k <= 16; ++k) expected_sck.push_back({k * kHalf256, k % 2 == 1});
  run_to(15 * kHalf256 - 1);
  EXPECT_FALSE(flag(kSrRxne));
  run_to(15 * kHalf256);
  EXPECT_TRUE(flag(kSrRxne)) << "RXNE at the last sampling edge";
  EXPECT_EQ(kSrFrlvl.get(spi.sr()), 1u) << "a quarter of the RX FIFO";
  EXPECT_TRUE(flag(kSrBsy));
  run_to(16 * kHalf256);
  EXPECT_FALSE(flag(kSrBsy)) << "BSY clears at the frame's end";
  EXPECT_EQ(sck.edges, expected_sck);
  // MOSI: the bits of A5 MSB first, each put out at a falling edge (the first at the start)
  std::vector<Edge> expected_mosi = {{0, true},
                                     {2 * kHalf256, false},
                                     {4 * kHalf256, true},
                                     {6 * kHalf256, false},
                                     {10 * kHalf256, true},
                                     {12 * kHalf256, false},
                                     {14 * kHalf256, true}};
  EXPECT_EQ(mosi.edges, expected_mosi);
  EXPECT_EQ(read8(spi, kDr), 0xFF);
  EXPECT_EQ(spi.sr() & 0xFFFF, 0x0002u);
}

TEST_F(SpiTest, EveryBaudRateCode) {
  for (unsigned br = 0; br < 8; ++br) {
    SCOPED_TRACE(br);
    Spi s{sched, "SPI2", SpiVariant::WithI2s};
    s.clock.set(kPclk);
    write32(s, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | kCr1Br.put(br) | kCr1Spe);
    write32(s, kCr2, ds(8) | kCr2Frxth);
    const Time start = sched.now();
    write8(s, kDr, 0);
    const Time bit = cycles_to_time(2u << br, kPclk);  // f_PCLK / 2^(BR+1)
    ASSERT_EQ(s.bit_time(), bit);
    sched.run_until(start + 8 * bit - 1);
    EXPECT_TRUE(s.sr() & kSrBsy);
    sched.run_until(start + 8 * bit);
    EXPECT_FALSE(s.sr() & kSrBsy);
  }
}

// Each of the four modes (RM0385, "Data frame format" and the CPHA/CPOL figure): SCK idles at
// CPOL; with CPHA 0 data is sampled on the first (leading) edge and changes on the second,
// with CPHA 1 it changes on the first and is sampled on the second.
TEST_F(SpiTest, ClockPolarityAndPhase) {
  for (unsigned mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    Scheduler s;
    Spi m{s, "SPI1", SpiVariant::WithI2s};
    m.clock.set(kPclk);
    const bool cpol = mode & 2, cpha = mode & 1;
    const std::uint32_t cr1 = kCr1Mstr | kCr1Ssm | kCr1Ssi | (cpol ? kCr1Cpol : 0u) | (cpha ? kCr1Cpha : 0u);
    write32(m, kCr1, cr1);
    write32(m, kCr2, ds(8) | kCr2Frxth);
    write32(m, kCr1, cr1 | kCr1Spe);
    EXPECT_TRUE(m.sck.drive.level());
    EXPECT_EQ(m.sck.out.level(), cpol) << "SCK idles at CPOL";
    // MISO follows a pattern the test drives from MOSI's own edges: the sampled bits must be
    // those on MISO at each sampling edge.
    const std::uint8_t miso_byte = 0x3C;
    std::vector<bool> mosi_at_sample;
    unsigned sck_edges = 0;
    m.sck.out.subscribe([&](bool level) {
      ++sck_edges;
      const bool leading = level != cpol;
      const bool sampling = cpha ? !leading : leading;
      if (sampling) mosi_at_sample.push_back(m.mosi.out.level());
      // a device shifts its next bit out on the other edge
      const unsigned sampled = static_cast<unsigned>(mosi_at_sample.size());
      if (!sampling && sampled < 8) m.miso.in.set((miso_byte >> (7 - sampled)) & 1);
    });
    if (!cpha) m.miso.in.set(miso_byte >> 7);  // CPHA 0: the first bit before the first edge
    write8(m, kDr, 0x96);
    s.run_until(1 * kMs);
    EXPECT_EQ(sck_edges, 16u);
    EXPECT_EQ(m.sck.out.level(), cpol) << "back to idle";
    std::uint8_t sent = 0;
    for (bool b : mosi_at_sample) sent = static_cast<std::uint8_t>((sent << 1) | b);
    EXPECT_EQ(sent, 0x96);
    EXPECT_EQ(read8(m, kDr), miso_byte);
  }
}

TEST_F(SpiTest, LsbFirst) {
  master(kBr256 | kCr1Lsbfirst);
  std::vector<bool> bits;
  spi.sck.out.subscribe([&](bool level) {
    if (level) bits.push_back(spi.mosi.out.level());
  });
  write8(spi, kDr, 0x01);
  run_for(1 * kMs);
  const std::vector<bool> expected = {true, false, false, false, false, false, false, false};
  EXPECT_EQ(bits, expected);
}

TEST_F(SpiTest, DataSizesFromFourToSixteenBits) {
  // DS + 1 bits a frame; up to 8 bits a frame is one FIFO byte, above two, right-aligned.
  for (unsigned bits : {4u, 7u, 9u, 12u, 16u}) {
    SCOPED_TRACE(bits);
    Scheduler s;
    Spi m{s, "SPI1", SpiVariant::WithI2s};
    m.clock.set(kPclk);
    write32(m, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | kCr1Spe);
    write32(m, kCr2, ds(bits) | (bits <= 8 ? kCr2Frxth : 0u));
    m.miso.in.set(true);
    unsigned rising = 0;
    m.sck.out.subscribe([&](bool level) { rising += level; });
    write16(m, kDr, 0xFFFF);
    if (bits <= 8) s.run_until(2 * bits * kHalf2 - 1);  // two packed frames: wait for the first
    s.run_until(1 * kMs);
    EXPECT_EQ(rising, bits <= 8 ? 2 * bits : bits);
    const std::uint16_t all = static_cast<std::uint16_t>((1u << bits) - 1);
    if (bits <= 8) {
      EXPECT_EQ(m.rx_level(), 2u);
      EXPECT_EQ(read8(m, kDr), all);
      EXPECT_EQ(read8(m, kDr), all);
    } else {
      EXPECT_EQ(m.rx_level(), 2u);
      EXPECT_EQ(read16(m, kDr), all);
    }
  }
}

TEST_F(SpiTest, PackedFramesAndTheRxThreshold) {
  // "Data packing": a half-word write with DS 8 sends two frames, the low byte first; FRXTH 0
  // raises RXNE only when 16 bits are in, and a half-word read takes both.
  master(kBr256, ds(8));
  std::vector<bool> bits;
  spi.sck.out.subscribe([&](bool level) {
    if (level) bits.push_back(spi.mosi.out.level());
  });
  spi.miso.in.set(true);
  write16(spi, kDr, 0x0F01);
  EXPECT_EQ(kSrFtlvl.get(spi.sr()), 1u) << "the first frame went into the shift register";
  run_to(15 * kHalf256);
  EXPECT_FALSE(flag(kSrRxne)) << "8 bits: under the threshold";
  run_to(31 * kHalf256);
  EXPECT_TRUE(flag(kSrRxne));
  EXPECT_EQ(kSrFrlvl.get(spi.sr()), 2u);
  EXPECT_EQ(read16(spi, kDr), 0xFFFF);
  EXPECT_FALSE(flag(kSrRxne));
  std::vector<bool> expected;
  for (std::uint8_t b : {0x01, 0x0F})
    for (int i = 7; i >= 0; --i) expected.push_back((b >> i) & 1);
  EXPECT_EQ(bits, expected);
}

TEST_F(SpiTest, TxFifoLevelsAndTxe) {
  // "TXE flag": set while the TX FIFO holds at most half its capacity. With SPE 0 the FIFO
  // fills and waits.
  write32(spi, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi);
  write32(spi, kCr2, ds(8));
  const struct {
    unsigned level;
    bool txe;
  } steps[] = {{1, true}, {2, true}, {3, false}, {3, false}};
  for (const auto& st : steps) {
    write8(spi, kDr, 0x55);
    EXPECT_EQ(kSrFtlvl.get(spi.sr()), st.level);
    EXPECT_EQ(flag(kSrTxe), st.txe);
  }
  EXPECT_EQ(spi.tx_level(), 4u);
  write8(spi, kDr, 0x66);  // full: lost
  EXPECT_EQ(spi.tx_level(), 4u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("TX FIFO is full"), std::string::npos);
  write32(spi, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | kCr1Spe);
  run_for(10 * kMs);
  EXPECT_EQ(spi.tx_level(), 0u);
  EXPECT_TRUE(flag(kSrTxe));
}

TEST_F(SpiTest, OverrunKeepsTheFifoAndClearsWithDrThenSr) {
  // "Overrun flag (OVR)": the frame that finds the RX FIFO full is lost, and so is every one
  // after it until OVR is cleared by a DR read followed by an SR read.
  master(kCr1Br.put(0));
  for (std::uint8_t b = 1; b <= 6; ++b) {
    while (!flag(kSrTxe)) run_for(kHalf2);
    write8(spi, kDr, b);
  }
  run_for(1 * kMs);
  EXPECT_TRUE(flag(kSrOvr));
  EXPECT_EQ(kSrFrlvl.get(spi.sr()), 3u);
  EXPECT_EQ(spi.rx_level(), 4u);
  (void)spi.read(kSr);
  EXPECT_TRUE(flag(kSrOvr)) << "an SR read alone does not clear it";
  EXPECT_EQ(read8(spi, kDr), 0x00) << "the first four frames, received with MISO low, are kept";
  EXPECT_TRUE(flag(kSrOvr));
  EXPECT_TRUE(spi.read(kSr) & kSrOvr) << "the clearing read still shows it";
  EXPECT_FALSE(flag(kSrOvr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read8(spi, kDr), 0x00);
  EXPECT_EQ(spi.rx_level(), 0u);
  EXPECT_EQ(spi.sr() & 0xFFFF, 0x0002u);
  // and frames are received again
  spi.miso.in.set(true);
  write8(spi, kDr, 0);
  run_for(1 * kMs);
  EXPECT_EQ(read8(spi, kDr), 0xFF);
}

TEST_F(SpiTest, NssOutputWhileEnabledAndNsspPulses) {
  // SSM 0, SSOE 1: the master drives NSS low while SPE is set. NSSP (CPHA 0): NSS high between
  // frames for one SCK period, and after the last.
  write32(spi, kCr2, ds(8) | kCr2Ssoe);
  write32(spi, kCr1, kCr1Mstr | kCr1Br.put(0) | kCr1Spe);
  EXPECT_TRUE(spi.nss.drive.level());
  EXPECT_FALSE(spi.nss.out.level());
  write32(spi, kCr1, kCr1Mstr | kCr1Br.put(0));
  EXPECT_FALSE(spi.nss.drive.level()) << "released with SPE 0";

  write32(spi, kCr2, ds(8) | kCr2Ssoe | kCr2Nssp);
  write32(spi, kCr1, kCr1Mstr | kCr1Br.put(0) | kCr1Spe);
  EXPECT_TRUE(spi.nss.out.level()) << "NSSP: high while idle";
  nss.edges.clear();
  const Time t0 = sched.now();
  write16(spi, kDr, 0x1234);  // two frames
  run_for(1 * kMs);
  const std::vector<Edge> expected = {
      {t0, false}, {t0 + 16 * kHalf2, true}, {t0 + 18 * kHalf2, false}, {t0 + 34 * kHalf2, true}};
  EXPECT_EQ(nss.edges, expected);
}

TEST_F(SpiTest, ModeFaultFromSoftwareNssAndItsClearingSequence) {
  // "Mode fault (MODF)": a master whose internal NSS is low (SSM 1, SSI 0) sets MODF, loses SPE
  // and MSTR; they cannot be set again until an SR access then a CR1 write clear MODF.
  write32(spi, kCr2, ds(8) | kCr2Errie);
  write32(spi, kCr1, kCr1Mstr | kCr1Ssm | kCr1Spe);
  EXPECT_TRUE(flag(kSrModf));
  EXPECT_EQ(spi.read(kCr1) & (kCr1Spe | kCr1Mstr), 0u);
  EXPECT_TRUE(spi.irq.level()) << "ERRIE";
  EXPECT_FALSE(spi.sck.drive.level());
  write32(spi, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | kCr1Spe);
  EXPECT_EQ(spi.read(kCr1) & (kCr1Spe | kCr1Mstr), 0u) << "locked while MODF";
  // that write came before any SR access: MODF stays
  EXPECT_TRUE(spi.read(kSr) & kSrModf);
  write32(spi, kCr1, kCr1Ssm | kCr1Ssi);
  EXPECT_FALSE(flag(kSrModf));
  EXPECT_FALSE(spi.irq.level());
  write32(spi, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | kCr1Spe);
  EXPECT_EQ(spi.read(kCr1) & (kCr1Spe | kCr1Mstr), kCr1Spe | kCr1Mstr);
}

TEST_F(SpiTest, ModeFaultFromTheNssPinStopsTheTransfer) {
  // SSM 0, SSOE 0: NSS is an input; pulled low under a master, it stops the frame.
  spi.nss.in.set(true);
  write32(spi, kCr2, ds(8));
  write32(spi, kCr1, kCr1Mstr | kBr256 | kCr1Spe);
  EXPECT_FALSE(flag(kSrModf));
  write8(spi, kDr, 0xFF);
  run_for(3 * kHalf256);
  EXPECT_TRUE(flag(kSrBsy));
  spi.nss.in.set(false);
  EXPECT_TRUE(flag(kSrModf));
  EXPECT_FALSE(flag(kSrBsy));
  const auto edges = sck.edges.size();
  run_for(1 * kMs);
  EXPECT_EQ(sck.edges.size(), edges) << "no SCK edge after the fault";
}

// A master and a slave wired as on a board: SCK, MOSI, MISO, NSS.
class SpiPairTest : public SpiTest {
 protected:
  SpiPairTest() {
    slave.clock.set(kPclk);
    wire(spi.sck, slave.sck.in, false);
    wire(spi.mosi, slave.mosi.in, false);
    wire(spi.nss, slave.nss.in, true);
    wire(slave.miso, spi.miso.in, true);
  }
  // `in` takes the level `from` drives, or the pull resistor's while it drives nothing.
  static void wire(PinSignal& from, Line& in, bool pull_up) {
    const auto follow = [&from, &in, pull_up](bool) { in.set(from.drive.level() ? from.out.level() : pull_up); };
    from.out.subscribe(follow);
    from.drive.subscribe(follow);
    follow(false);
  }

  Spi slave{sched, "SPI2", SpiVariant::WithI2s};
};

TEST_F(SpiPairTest, FullDuplexExchangeInEveryMode) {
  for (unsigned mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    const std::uint32_t fmt = (mode & 2 ? kCr1Cpol : 0u) | (mode & 1 ? kCr1Cpha : 0u);
    write32(slave, kCr1, fmt);
    write32(slave, kCr2, ds(8) | kCr2Frxth);
    write32(slave, kCr1, fmt | kCr1Spe);
    EXPECT_FALSE(slave.miso.drive.level()) << "not selected: MISO released";
    write8(slave, kDr, 0xC3);
    write8(slave, kDr, 0x5A);
    write32(spi, kCr2, ds(8) | kCr2Frxth | kCr2Ssoe);
    write32(spi, kCr1, kCr1Mstr | kCr1Br.put(2) | fmt | kCr1Spe);
    EXPECT_TRUE(slave.miso.drive.level()) << "selected by the master's NSS";
    write8(spi, kDr, 0x81);
    write8(spi, kDr, 0x7E);
    run_for(1 * kMs);
    EXPECT_EQ(read8(slave, kDr), 0x81);
    EXPECT_EQ(read8(slave, kDr), 0x7E);
    EXPECT_EQ(read8(spi, kDr), 0xC3);
    EXPECT_EQ(read8(spi, kDr), 0x5A);
    write32(spi, kCr1, 0);
    EXPECT_FALSE(slave.miso.drive.level());
    write32(slave, kCr1, 0);
  }
}

TEST_F(SpiPairTest, SixteenBitFramesLsbFirst) {
  write32(slave, kCr2, ds(16));
  write32(slave, kCr1, kCr1Lsbfirst | kCr1Spe);
  write16(slave, kDr, 0xBEEF);
  write32(spi, kCr2, ds(16) | kCr2Ssoe);
  write32(spi, kCr1, kCr1Mstr | kCr1Lsbfirst | kCr1Spe);
  write16(spi, kDr, 0x1234);
  run_for(1 * kMs);
  EXPECT_EQ(read16(slave, kDr), 0x1234);
  EXPECT_EQ(read16(spi, kDr), 0xBEEF);
}

TEST_F(SpiPairTest, SlaveWithAnEmptyFifoSendsItsLastFrameAgain) {
  write32(slave, kCr1, kCr1Spe);
  write8(slave, kDr, 0x42);
  write32(spi, kCr2, ds(8) | kCr2Frxth | kCr2Ssoe);
  write32(spi, kCr1, kCr1Mstr | kCr1Spe);
  write16(spi, kDr, 0);
  run_for(1 * kMs);
  EXPECT_EQ(read8(spi, kDr), 0x42);
  EXPECT_EQ(read8(spi, kDr), 0x42);
}

// CRC-8 with the reset polynomial 0x07 (x^8 + x^2 + x + 1), from 0, MSB first: the check value
// of "123456789" is 0xF4 (the CRC-8/SMBUS catalogue entry). CRC-16 with 0x8005 from 0, MSB
// first, no reflection: 0xFEE8 (CRC-16/UMTS).
TEST_F(SpiPairTest, CrcIsSentAfterTheDataAndChecked) {
  const std::string data = "123456789";
  for (bool crc16 : {false, true}) {
    SCOPED_TRACE(crc16);
    const std::uint32_t crcl = crc16 ? kCr1Crcl : 0u;
    write32(spi, kCrcpr, crc16 ? 0x8005 : 0x07);
    write32(slave, kCrcpr, crc16 ? 0x8005 : 0x07);
    write32(slave, kCr2, ds(8) | kCr2Frxth);
    write32(slave, kCr1, kCr1Crcen | crcl | kCr1Spe);
    // the slave's first frame must be in its FIFO when it is selected: it runs one ahead
    write8(slave, kDr, static_cast<std::uint8_t>(data[0]));
    write32(spi, kCr2, ds(8) | kCr2Frxth | kCr2Ssoe);
    write32(spi, kCr1, kCr1Mstr | kCr1Crcen | crcl | kCr1Spe);
    std::string got;
    for (std::size_t i = 0; i < data.size(); ++i) {
      while (!(spi.sr() & kSrTxe)) run_for(kHalf2);
      write8(spi, kDr, static_cast<std::uint8_t>(data[i]));
      if (i + 1 < data.size()) write8(slave, kDr, static_cast<std::uint8_t>(data[i + 1]));
      if (i + 2 == data.size()) write32(slave, kCr1, kCr1Crcen | crcl | kCr1Spe | kCr1Crcnext);
      if (i + 1 == data.size()) write32(spi, kCr1, kCr1Mstr | kCr1Crcen | crcl | kCr1Spe | kCr1Crcnext);
      run_for(2 * kHalf2);
      while (slave.rx_level() > 0) got.push_back(static_cast<char>(read8(slave, kDr)));
      while (spi.rx_level() > 0) (void)read8(spi, kDr);
    }
    for (int k = 0; k < 100; ++k) {
      run_for(2 * kHalf2);
      while (slave.rx_level() > 0) got.push_back(static_cast<char>(read8(slave, kDr)));
      while (spi.rx_level() > 0) (void)read8(spi, kDr);
    }
    EXPECT_EQ(spi.read(kTxcrcr), crc16 ? 0xFEE8u : 0xF4u);
    EXPECT_EQ(slave.read(kRxcrcr), crc16 ? 0xFEE8u : 0xF4u);
    ASSERT_EQ(got.size(), data.size() + (crc16 ? 2 : 1)) << "the CRC goes into the RX FIFO too";
    EXPECT_EQ(got.substr(0, data.size()), data);
    EXPECT_FALSE(slave.sr() & kSrCrcerr);
    EXPECT_FALSE(spi.sr() & kSrCrcerr) << "the slave's CRC of the same data";
    EXPECT_FALSE(spi.read(kCr1) & kCr1Crcnext) << "cleared once the CRC went";
    write32(spi, kCr1, 0);
    write32(slave, kCr1, 0);
    while (spi.rx_level() > 0) (void)read8(spi, kDr);
  }
}

TEST_F(SpiPairTest, CrcMismatchSetsCrcerr) {
  write32(slave, kCrcpr, 0x31);  // another polynomial
  write32(slave, kCr1, kCr1Crcen | kCr1Spe);
  write32(slave, kCr2, ds(8) | kCr2Frxth | kCr2Errie);
  write32(spi, kCr2, ds(8) | kCr2Frxth | kCr2Ssoe);
  write32(spi, kCr1, kCr1Mstr | kCr1Crcen | kCr1Spe);
  write8(spi, kDr, 0xA5);
  write32(spi, kCr1, kCr1Mstr | kCr1Crcen | kCr1Spe | kCr1Crcnext);
  write32(slave, kCr1, kCr1Crcen | kCr1Spe | kCr1Crcnext);
  run_for(1 * kMs);
  EXPECT_TRUE(slave.sr() & kSrCrcerr);
  EXPECT_TRUE(slave.irq.level());
  write32(slave, kSr, ~kSrCrcerr.mask());  // rc_w0
  EXPECT_FALSE(slave.sr() & kSrCrcerr);
  EXPECT_FALSE(slave.irq.level());
}

TEST_F(SpiPairTest, WithDmaTheCrcFollowsTheTxStreamsLastFrame) {
  // "CRC transfer managed by DMA": with CRCEN and TXDMAEN the CRC goes after the last frame of
  // the TX stream, which the DMA's end of transfer tells the block, without CRCNEXT; the receiver
  // compares it with RXCRCR and keeps it in its RX FIFO. Here each side's TX requests are served
  // as a stream of the nine bytes of "123456789" would serve them, the last write followed by
  // the end-of-transfer pulse: CRC-8 0xF4 follows on both lines. Without TXDMAEN (the bytes
  // written by software) the pulse sends nothing.
  const std::string data = "123456789";
  for (bool dma : {true, false}) {
    SCOPED_TRACE(dma);
    const std::uint32_t dmaen = dma ? kCr2Txdmaen.mask() : 0u;
    write32(slave, kCr2, ds(8) | kCr2Frxth | dmaen);
    write32(slave, kCr1, kCr1Crcen | kCr1Spe);
    // the slave's first frame must be in its FIFO when it is selected: it runs one ahead
    write8(slave, kDr, static_cast<std::uint8_t>(data[0]));
    write32(spi, kCr2, ds(8) | kCr2Frxth | kCr2Ssoe | dmaen);
    write32(spi, kCr1, kCr1Mstr | kCr1Crcen | kCr1Spe);
    std::size_t sent[2] = {1, 0};
    std::string got[2];
    Spi* side[2] = {&slave, &spi};
    for (int step = 0; step < 400; ++step) {
      for (unsigned k = 0; k < 2; ++k) {
        Spi& b = *side[k];
        if (sent[k] < data.size() && (b.sr() & kSrTxe)) {
          write8(b, kDr, static_cast<std::uint8_t>(data[sent[k]++]));
          if (sent[k] == data.size()) {
            b.tx_dma_last.raise();
            b.tx_dma_last.lower();
          }
        }
        while (b.rx_level() > 0) got[k].push_back(static_cast<char>(read8(b, kDr)));
      }
      run_for(kHalf2);
    }
    for (unsigned k = 0; k < 2; ++k) {
      SCOPED_TRACE(k == 0 ? "slave" : "master");
      if (dma) {
        EXPECT_EQ(got[k], data + '\xF4');
        EXPECT_EQ(side[k]->read(kTxcrcr), 0xF4u);
        EXPECT_FALSE(side[k]->sr() & kSrCrcerr);
      } else {
        EXPECT_EQ(got[k], data) << "no CRC frame";
      }
      EXPECT_FALSE(side[k]->read(kCr1) & kCr1Crcnext);
    }
    write32(spi, kCr1, 0);
    write32(slave, kCr1, 0);
  }
}

TEST_F(SpiTest, ReceiveOnlyMasterClocksUntilSpeIsCleared) {
  // "Receive-only mode" (RXONLY) and bidirectional receive (BIDIMODE, BIDIOE 0): the clock runs
  // while SPE is set; clearing SPE lets the frame in progress finish, then it stops.
  for (std::uint32_t mode : {kCr1Rxonly.mask(), kCr1Bidimode.mask()}) {
    SCOPED_TRACE(mode);
    Scheduler s;
    Spi m{s, "SPI1", SpiVariant::WithI2s};
    m.clock.set(kPclk);
    m.mosi.in.set(true);
    m.miso.in.set(true);
    write32(m, kCr2, ds(8) | kCr2Frxth);
    write32(m, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | mode | kCr1Br.put(0) | kCr1Spe);
    EXPECT_FALSE(m.mosi.drive.level()) << "MOSI is not an output";
    s.run_until(5 * 16 * kHalf2 + 4 * kHalf2);  // 5 frames and a quarter
    EXPECT_EQ(m.rx_level(), 4u);
    EXPECT_TRUE(m.sr() & kSrOvr) << "the fifth found the FIFO full";
    write32(m, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | mode | kCr1Br.put(0));
    EXPECT_TRUE(m.sck.drive.level()) << "the frame in progress goes on";
    s.run_until(6 * 16 * kHalf2);
    EXPECT_FALSE(m.sck.drive.level());
    const Time stopped = s.now();
    unsigned edges = 0;
    m.sck.out.subscribe([&](bool) { ++edges; });
    s.run_until(stopped + 1 * kMs);
    EXPECT_EQ(edges, 0u);
    EXPECT_EQ(read8(m, kDr), 0xFF) << (mode == kCr1Bidimode ? "read on MOSI" : "read on MISO");
  }
}

TEST_F(SpiTest, BidirectionalTransmitReceivesNothing) {
  master(kCr1Bidimode | kCr1Bidioe | kCr1Br.put(0));
  EXPECT_TRUE(spi.mosi.drive.level());
  write8(spi, kDr, 0x11);
  run_for(1 * kMs);
  EXPECT_EQ(spi.rx_level(), 0u);
  EXPECT_FALSE(flag(kSrOvr));
}

TEST_F(SpiPairTest, TiModeFramePulsesAndTheFrameFormatError) {
  // "TI mode": the master pulses NSS high for the SCK period before each frame's first bit;
  // data changes on SCK's rising edge and is sampled on the falling one.
  write32(slave, kCr2, ds(8) | kCr2Frxth | kCr2Frf | kCr2Errie);
  write32(slave, kCr1, kCr1Spe);
  write8(slave, kDr, 0x99);
  write32(spi, kCr2, ds(8) | kCr2Frxth | kCr2Frf);
  write32(spi, kCr1, kCr1Mstr | kCr1Spe);
  EXPECT_TRUE(spi.nss.drive.level()) << "SSM and SSOE ignored: NSS driven";
  EXPECT_FALSE(spi.nss.out.level());
  nss.edges.clear();
  const Time t0 = sched.now();
  write8(spi, kDr, 0x3C);
  write8(spi, kDr, 0xC3);
  run_for(1 * kMs);
  // pulse before the first frame (one period), during the last bit of the first
  const std::vector<Edge> expected = {
      {t0, true}, {t0 + 2 * kHalf2, false}, {t0 + 16 * kHalf2, true}, {t0 + 18 * kHalf2, false}};
  EXPECT_EQ(nss.edges, expected);
  EXPECT_EQ(read8(slave, kDr), 0x3C);
  EXPECT_EQ(read8(slave, kDr), 0xC3);
  EXPECT_EQ(read8(spi, kDr), 0x99);
  EXPECT_FALSE(slave.sr() & kSrFre);

  // A pulse in the middle of a frame: FRE, and the slave starts again at the pulse.
  write32(spi, kCr1, 0);  // the test drives the slave's pins itself
  Line& clk = slave.sck.in;
  Line& fs = slave.nss.in;
  clk.set(true);
  fs.set(true);
  clk.set(false);  // the pulse is sampled
  clk.set(true);   // the first bit
  fs.set(false);
  for (int i = 0; i < 3; ++i) {
    clk.set(false);
    clk.set(true);
  }
  EXPECT_FALSE(slave.sr() & kSrFre);
  fs.set(true);
  clk.set(false);  // sampled with NSS high at the fourth of 8 bits
  EXPECT_TRUE(slave.sr() & kSrFre);
  EXPECT_TRUE(slave.irq.level());
}

TEST_F(SpiTest, InterruptAndDmaRequests) {
  write32(spi, kCr2, ds(8) | kCr2Frxth | kCr2Txeie);
  EXPECT_TRUE(spi.irq.level()) << "TXEIE with TXE";
  write32(spi, kCr2, ds(8) | kCr2Frxth | kCr2Rxneie | kCr2Txdmaen | kCr2Rxdmaen);
  EXPECT_FALSE(spi.irq.level());
  EXPECT_TRUE(spi.tx_dma.level());
  EXPECT_FALSE(spi.rx_dma.level());
  write32(spi, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | kCr1Spe);
  for (int i = 0; i < 4; ++i) write8(spi, kDr, 0);  // one into the shift register, three queued
  EXPECT_FALSE(spi.tx_dma.level()) << "TX FIFO above half";
  run_for(1 * kMs);
  EXPECT_TRUE(spi.tx_dma.level());
  EXPECT_TRUE(spi.rx_dma.level());
  EXPECT_TRUE(spi.irq.level()) << "RXNEIE with RXNE";
  while (spi.rx_level() > 0) (void)read8(spi, kDr);
  EXPECT_FALSE(spi.rx_dma.level());
  EXPECT_FALSE(spi.irq.level());
}

TEST_F(SpiTest, AStoppedClockFreezesTheFrame) {
  master();
  write8(spi, kDr, 0xF0);
  run_to(3 * kHalf256);
  spi.clock.set(0);
  run_to(1 * kMs);
  EXPECT_EQ(sck.edges.size(), 3u);
  EXPECT_TRUE(flag(kSrBsy));
  spi.clock.set(kPclk);
  run_to(2 * kMs);
  EXPECT_EQ(sck.edges.size(), 16u);
  EXPECT_FALSE(flag(kSrBsy));
  EXPECT_EQ(sck.edges.back().at, 1 * kMs + 13 * kHalf256) << "the rest at the clock's return";
}

TEST_F(SpiTest, TheI2sModeIsReported) {
  write32(spi, kI2scfgr, kI2scfgrI2smod);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("I2SCFGR.I2SMOD"), std::string::npos);
}

TEST_F(SpiTest, ResetEmptiesTheFifosAndReleasesThePins) {
  master();
  write8(spi, kDr, 1);
  write8(spi, kDr, 2);
  run_for(3 * kHalf256);
  spi.reset();
  EXPECT_EQ(spi.sr(), 0x0002u);
  EXPECT_EQ(spi.tx_level(), 0u);
  EXPECT_FALSE(spi.sck.drive.level());
  const auto edges = sck.edges.size();
  run_for(1 * kMs);
  EXPECT_EQ(sck.edges.size(), edges);
}

}  // namespace

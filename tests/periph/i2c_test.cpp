// I2C against RM0385 section 30 (by the manual's titles): the register map and reset values,
// the locks of the register descriptions, "I2C timings" (the SCL period from TIMINGR and the
// input stage), "I2C master mode" (address, NBYTES, RELOAD, AUTOEND, TXIS/RXNE, TC, TCR, the
// repeated START, 10-bit addresses, NACK and the automatic STOP), "I2C slave mode" (OA1, OA2
// with its mask, the general call, ADDR and clock stretching, NOSTRETCH), "Arbitration lost",
// "Bus error", the interrupt and DMA requests, the software reset (PE), and a bus without
// pull-ups. The bus is a wired AND of every block's open-drain outputs and the pull-ups.
#include "periph/i2c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::i2c;
using periph_test::write32;

constexpr std::uint64_t kI2cClk = 16'000'000;
constexpr Time kCycle = 62'500;  // one I2CCLK period, ps
// RM0385's 100 kHz setting for f_I2CCLK 16 MHz: PRESC 3, SCLDEL 4, SDADEL 2, SCLH 0x0F, SCLL 0x13.
constexpr std::uint32_t kTiming100k = 0x30420F13;

struct Edge {
  Time at;
  bool level;
};

// Two open-drain lines with their pull-ups (or none: then a line nobody drives reads low, as
// a floating input reads on the board), every attached block's outputs and the test's own.
class Bus {
 public:
  explicit Bus(Scheduler& s, bool pull_ups = true) : sched_(s), pull_(pull_ups) {}
  void attach(I2c& b) {
    blocks_.push_back(&b);
    for (PinSignal* p : {&b.scl, &b.sda}) {
      p->out.subscribe([this](bool) { settle(); });
      p->drive.subscribe([this](bool) { settle(); });
    }
    settle();
  }
  void hold_scl(bool low) {
    test_scl_low_ = low;
    settle();
  }
  void hold_sda(bool low) {
    test_sda_low_ = low;
    settle();
  }
  bool scl() const { return scl_; }
  bool sda() const { return sda_; }
  std::vector<Edge> scl_edges, sda_edges;

 private:
  static bool pulls_low(const PinSignal& p) { return p.drive.level() && !p.out.level(); }
  void settle() {
    bool scl = pull_ && !test_scl_low_, sda = pull_ && !test_sda_low_;
    for (I2c* b : blocks_) {
      scl = scl && !pulls_low(b->scl);
      sda = sda && !pulls_low(b->sda);
    }
    if (scl != scl_) scl_edges.push_back({sched_.now(), scl});
    if (sda != sda_) sda_edges.push_back({sched_.now(), sda});
    scl_ = scl;
    sda_ = sda;
    for (I2c* b : blocks_) {
      b->scl.in.set(scl);
      b->sda.in.set(sda);
    }
  }
  Scheduler& sched_;
  bool pull_;
  bool test_scl_low_ = false, test_sda_low_ = false;
  bool scl_ = pull_, sda_ = pull_;
  std::vector<I2c*> blocks_;
};

class I2cTest : public ::testing::Test {
 protected:
  I2cTest() {
    for (I2c* b : {&master, &slave}) {
      b->clock.set(kI2cClk);
      bus.attach(*b);
    }
    master.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40005400);
  }
  void run_for(Time t) { sched.run_until(sched.now() + t); }
  // Runs until `done` or `limit` passes, in 1 us steps; true if it held.
  template <class F>
  bool run_until(F done, Time limit = 10 * kMs) {
    const Time end = sched.now() + limit;
    while (sched.now() < end) {
      if (done()) return true;
      run_for(1 * kUs);
    }
    return done();
  }
  static bool has(const I2c& b, std::uint32_t f) { return (b.isr() & f) != 0; }
  void enable(I2c& b, std::uint32_t cr1 = 0, std::uint32_t timing = kTiming100k) {
    write32(b, kTimingr, timing);
    write32(b, kCr1, cr1 | kCr1Pe);
  }
  // The slave at 7-bit address `addr` (OA1).
  void slave_at(unsigned addr, std::uint32_t cr1 = 0) {
    enable(slave, cr1);
    write32(slave, kOar1, kOar1Oa1en | (addr << 1));
  }
  static std::uint32_t transfer(unsigned addr, unsigned nbytes, std::uint32_t flags) {
    return (addr << 1) | kCr2Nbytes.put(nbytes) | flags | kCr2Start;
  }

  Scheduler sched;
  I2c master{sched, "I2C1"};
  I2c slave{sched, "I2C2"};
  Bus bus{sched};
  std::vector<std::string> notices;
};

TEST_F(I2cTest, ResetValuesAndRegisterNames) {
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t value;
  } cases[] = {
      {kCr1, "CR1", 0},         {kCr2, "CR2", 0},           {kOar1, "OAR1", 0}, {kOar2, "OAR2", 0},
      {kTimingr, "TIMINGR", 0}, {kTimeoutr, "TIMEOUTR", 0}, {kIsr, "ISR", 1},   {kIcr, "ICR", 0},
      {kPecr, "PECR", 0},       {kRxdr, "RXDR", 0},         {kTxdr, "TXDR", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(master.read(c.offset), c.value) << c.name;
    EXPECT_EQ(master.register_name(c.offset), c.name);
  }
  EXPECT_FALSE(master.scl.drive.level()) << "PE 0: the lines are let go";
}

TEST_F(I2cTest, FieldsLockedByTheirConditions) {
  // DNF, ANFOFF "can only be programmed when the I2C is disabled"; OA1 and OA1MODE, OA2 and
  // OA2MSK only while their enable is 0; TXDR only while TXE is 1.
  write32(master, kCr1, kCr1Pe);
  write32(master, kCr1, kCr1Pe | kCr1Dnf.put(3) | kCr1Anfoff);
  EXPECT_EQ(master.read(kCr1), kCr1Pe.mask());
  write32(master, kOar1, kOar1Oa1en | 0x20);
  write32(master, kOar1, kOar1Oa1en | 0x40);
  EXPECT_EQ(master.read(kOar1), kOar1Oa1en | 0x20u);
  write32(master, kOar2, kOar2Oa2en | 0x30);
  write32(master, kOar2, kOar2Oa2en | 0x50 | kOar2Oa2msk.put(2));
  EXPECT_EQ(master.read(kOar2), kOar2Oa2en | 0x30u);
  write32(master, kTxdr, 0x11);
  EXPECT_FALSE(has(master, kIsrTxe));
  write32(master, kTxdr, 0x22);
  EXPECT_EQ(master.read(kTxdr), 0x11u);
  write32(master, kIsr, kIsrTxe);  // a 1 flushes TXDR
  EXPECT_TRUE(has(master, kIsrTxe));
}

TEST_F(I2cTest, StartAndStopBitsAreSetOnly) {
  // CR2 START / STOP: "writing '0' to this bit has no effect"; PE 0 clears them.
  write32(master, kCr2, kCr2Start | kCr2Stop);
  EXPECT_EQ(master.read(kCr2) & (kCr2Start | kCr2Stop), 0u) << "PE 0";
  enable(master);
  bus.hold_scl(true);  // the bus is busy: the START waits
  write32(master, kCr2, kCr2Start);
  write32(master, kCr2, 0);
  EXPECT_TRUE(master.read(kCr2) & kCr2Start);
  write32(master, kCr1, 0);
  EXPECT_FALSE(master.read(kCr2) & kCr2Start);
}

TEST_F(I2cTest, NoDeviceAnswersNackfThenStopf) {
  // Master transmitter: the address is not acknowledged (SDA high at the ninth clock): NACKF,
  // the STOP follows, STOPF, BUSY 0, START cleared; ISR = TXE | NACKF | STOPF.
  enable(master, kCr1Nackie | kCr1Stopie);
  write32(master, kCr2, transfer(0x50, 1, kCr2Autoend));
  EXPECT_TRUE(master.read(kCr2) & kCr2Start);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrNackf); }));
  EXPECT_FALSE(has(master, kIsrStopf));
  EXPECT_TRUE(has(master, kIsrBusy));
  EXPECT_TRUE(master.event_irq.level()) << "NACKIE";
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
  EXPECT_EQ(master.isr(), 0x31u);
  EXPECT_FALSE(master.read(kCr2) & kCr2Start);
  write32(master, kIcr, kIsrNackf | kIsrStopf);
  EXPECT_EQ(master.isr(), 0x01u);
  EXPECT_FALSE(master.event_irq.level());
  EXPECT_TRUE(bus.scl() && bus.sda()) << "the bus is idle again";
}

TEST_F(I2cTest, SclPeriodFollowsTimingrAndTheInputStage) {
  // "I2C timings": tSCL = tSYNC1 + tSYNC2 + (SCLL + 1 + SCLH + 1) x (PRESC + 1) x tI2CCLK, where
  // each tSYNC is the input stage's delay on that edge: the analog filter's (unless ANFOFF), the
  // digital filter's DNF x tI2CCLK and the synchronisation to I2CCLK (2 to 3 cycles). The edges
  // lie on I2CCLK edges: without filters the synchronisation is 2 cycles per edge (low 80 + 2,
  // high 64 + 2); the analog filter's 100 ns, rounded up to the next I2CCLK edge, adds 2; DNF n
  // adds n.
  struct Case {
    bool anfoff;
    unsigned dnf;
    unsigned sync_cycles;
  };
  for (const Case c : {Case{true, 0, 2}, Case{false, 0, 4}, Case{true, 15, 17}, Case{false, 3, 7}}) {
    SCOPED_TRACE(testing::Message() << "ANFOFF " << c.anfoff << " DNF " << c.dnf);
    Scheduler s;
    I2c m{s, "I2C1"};
    m.clock.set(kI2cClk);
    Bus b{s};
    b.attach(m);
    write32(m, kTimingr, kTiming100k);
    write32(m, kCr1, kCr1Pe | kCr1Dnf.put(c.dnf) | (c.anfoff ? kCr1Anfoff.mask() : 0u));
    write32(m, kCr2, transfer(0x50, 1, kCr2Autoend));
    s.run_until(1 * kMs);
    ASSERT_GE(b.scl_edges.size(), 18u);  // START's fall, 9 clocks, the STOP's rise
    const Time sync = c.sync_cycles * kCycle;
    for (std::size_t i = 1; i + 1 < 18; ++i) {
      const Time length = b.scl_edges[i].at - b.scl_edges[i - 1].at;
      if (b.scl_edges[i].level)
        EXPECT_EQ(length, 80 * kCycle + sync) << "low period " << i;
      else
        EXPECT_EQ(length, 64 * kCycle + sync) << "high period " << i;
    }
    // START: SDA falls, SCL follows tSCLH later (tHD;STA); the STOP: SDA rises tSCLH after SCL
    ASSERT_GE(b.sda_edges.size(), 2u);
    EXPECT_EQ(b.sda_edges.front().at, 0u);
    EXPECT_EQ(b.scl_edges.front().at, 64 * kCycle);
    EXPECT_EQ(b.sda_edges.back().at - b.scl_edges.back().at, 64 * kCycle + sync);
    EXPECT_TRUE(b.sda_edges.back().level);
  }
}

TEST_F(I2cTest, DataChangesOnlyWhileSclIsLow) {
  // The data hold (SDADEL) and set-up (SCLDEL) times: SDA moves tSDADEL after SCL is seen low
  // and SCL is let go no earlier than tSCLDEL after it.
  slave_at(0x3A);
  enable(master);
  write32(master, kCr2, transfer(0x3A, 1, kCr2Autoend));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrTxis); }));
  write32(master, kTxdr, 0x96);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
  // every SDA edge but the START's and the STOP's lies inside a low period of SCL
  const auto scl_at = [&](Time t) {
    bool level = true;
    for (const Edge& e : bus.scl_edges)
      if (e.at <= t) level = e.level;
    return level;
  };
  ASSERT_GE(bus.sda_edges.size(), 4u);
  for (std::size_t i = 1; i + 1 < bus.sda_edges.size(); ++i)
    EXPECT_FALSE(scl_at(bus.sda_edges[i].at)) << "SDA edge " << i << " at " << bus.sda_edges[i].at;
}

TEST_F(I2cTest, MasterWritesToASlave) {
  // Master transmitter and slave receiver: ADDR with DIR 0 and ADDCODE, SCL held until ADDRCF,
  // TXIS per byte, RXNE per byte, STOPF on both.
  slave_at(0x50, kCr1Addrie | kCr1Rxie);
  enable(master, kCr1Txie);
  write32(master, kCr2, transfer(0x50, 3, kCr2Autoend));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  EXPECT_FALSE(has(slave, kIsrDir));
  EXPECT_EQ(kIsrAddcode.get(slave.isr()), 0x50u);
  EXPECT_TRUE(slave.event_irq.level()) << "ADDRIE";
  EXPECT_FALSE(master.read(kCr2) & kCr2Start) << "the address went out";
  run_for(200 * kUs);
  EXPECT_FALSE(bus.scl()) << "the slave stretches SCL while ADDR is set";
  const auto edges = bus.scl_edges.size();
  write32(slave, kIcr, kIsrAddr);
  std::vector<std::uint8_t> got;
  for (std::uint8_t b : {0x12, 0x34, 0x56}) {
    ASSERT_TRUE(run_until([&] { return has(master, kIsrTxis); }));
    EXPECT_TRUE(master.event_irq.level()) << "TXIE";
    write32(master, kTxdr, b);
    if (b == 0x12) {
      EXPECT_EQ(bus.scl_edges.size(), edges) << "SCL still low: the master waited for TXDR";
    }
    ASSERT_TRUE(run_until([&] { return has(slave, kIsrRxne); }));
    got.push_back(static_cast<std::uint8_t>(slave.read(kRxdr)));
  }
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf) && has(slave, kIsrStopf); }));
  EXPECT_FALSE(has(master, kIsrNackf));
  EXPECT_FALSE(has(master, kIsrBusy));
}

TEST_F(I2cTest, MasterReadsFromASlaveAndNacksTheLastByte) {
  slave_at(0x21);
  enable(master);
  write32(master, kCr2, transfer(0x21, 2, kCr2Autoend | kCr2RdWrn));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  EXPECT_TRUE(has(slave, kIsrDir)) << "the master reads: the slave transmits";
  write32(slave, kTxdr, 0xA5);  // before ADDRCF: TXE 0, no TXIS needed
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrTxis); }));
  write32(slave, kTxdr, 0x5A);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrRxne); }));
  EXPECT_EQ(master.read(kRxdr), 0xA5u);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrRxne); }));
  EXPECT_EQ(master.read(kRxdr), 0x5Au);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
  EXPECT_TRUE(has(slave, kIsrNackf)) << "the master's NACK after the last byte";
  EXPECT_TRUE(has(slave, kIsrStopf));
  EXPECT_FALSE(has(master, kIsrNackf));
}

TEST_F(I2cTest, MasterReceiverStretchesWhileRxdrIsFull) {
  slave_at(0x21);
  enable(master);
  write32(slave, kTxdr, 0x01);
  write32(master, kCr2, transfer(0x21, 3, kCr2Autoend | kCr2RdWrn));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrTxis); }));
  write32(slave, kTxdr, 0x02);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrRxne); }));
  run_for(1 * kMs);  // the second byte waits in the shift register, SCL held low
  EXPECT_FALSE(bus.scl());
  EXPECT_FALSE(has(master, kIsrStopf));
  std::vector<std::uint32_t> got;
  while (got.size() < 3) {
    ASSERT_TRUE(run_until([&] { return has(master, kIsrRxne) || has(slave, kIsrTxis); }));
    if (has(slave, kIsrTxis)) write32(slave, kTxdr, 0x03);
    if (has(master, kIsrRxne)) got.push_back(master.read(kRxdr));
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
}

TEST_F(I2cTest, ReloadAndTcrThenAutoend) {
  // RELOAD 1: TCR after NBYTES, SCL held until NBYTES is written non-zero.
  slave_at(0x50);
  enable(master);
  write32(master, kCr2, transfer(0x50, 2, kCr2Reload));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  write32(slave, kIcr, kIsrAddr);
  unsigned received = 0;
  const auto feed = [&](unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      ASSERT_TRUE(run_until([&] { return has(master, kIsrTxis); }));
      write32(master, kTxdr, 0x40 + received);
      ASSERT_TRUE(run_until([&] { return has(slave, kIsrRxne); }));
      EXPECT_EQ(slave.read(kRxdr), 0x40 + received);
      ++received;
    }
  };
  feed(2);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrTcr); }));
  EXPECT_FALSE(has(master, kIsrTxis)) << "NBYTES reached: no TXIS";
  run_for(500 * kUs);
  EXPECT_FALSE(bus.scl());
  write32(master, kCr2, (0x50 << 1) | kCr2Nbytes.put(1) | kCr2Autoend);
  EXPECT_FALSE(has(master, kIsrTcr));
  feed(1);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
  EXPECT_EQ(received, 3u);
}

TEST_F(I2cTest, TransferCompleteThenRepeatedStart) {
  // AUTOEND 0: TC after NBYTES with SCL held; START then makes a repeated START with the new
  // direction and count, STOP ends it.
  slave_at(0x50);
  enable(master, kCr1Tcie);
  write32(master, kTxdr, 0x07);  // the register pointer, before START
  write32(master, kCr2, transfer(0x50, 1, 0));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrTc); }));
  EXPECT_TRUE(master.event_irq.level()) << "TCIE";
  EXPECT_EQ(slave.read(kRxdr), 0x07u);
  write32(slave, kTxdr, 0xEE);
  write32(master, kCr2, transfer(0x50, 1, kCr2RdWrn));
  EXPECT_FALSE(has(master, kIsrTc));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  EXPECT_TRUE(has(slave, kIsrDir));
  EXPECT_FALSE(has(slave, kIsrStopf)) << "a repeated START, no STOP between";
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrTc); }));
  EXPECT_EQ(master.read(kRxdr), 0xEEu);
  write32(master, kCr2, kCr2Stop);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
  EXPECT_FALSE(master.read(kCr2) & kCr2Stop) << "cleared by the STOP";
}

TEST_F(I2cTest, TenBitAddressWriteAndRead) {
  // ADD10: the header 11110 A9 A8 W, then A7..A0; a read adds a repeated START and the header
  // with the read bit (HEAD10R 0). The slave's OA1 in 10-bit mode.
  enable(slave);
  write32(slave, kOar1, kOar1Oa1en | kOar1Oa1mode | 0x2A5);
  enable(master);
  write32(master, kCr2, 0x2A5 | kCr2Add10 | kCr2Nbytes.put(1) | kCr2Autoend | kCr2Start);
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  EXPECT_EQ(kIsrAddcode.get(slave.isr()), 0x7Au) << "the header 11110 A9 A8 = 1111010";
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrTxis); }));
  write32(master, kTxdr, 0x3C);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
  EXPECT_EQ(slave.read(kRxdr), 0x3Cu);
  write32(master, kIcr, kIsrStopf);
  write32(slave, kIcr, kIsrStopf);

  write32(master, kCr2, 0x2A5 | kCr2Add10 | kCr2RdWrn | kCr2Nbytes.put(1) | kCr2Autoend | kCr2Start);
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  EXPECT_FALSE(has(slave, kIsrDir)) << "the write header and the low byte first";
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  EXPECT_TRUE(has(slave, kIsrDir)) << "then the read header";
  write32(slave, kTxdr, 0xC3);
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
  EXPECT_EQ(master.read(kRxdr), 0xC3u);
  EXPECT_FALSE(has(master, kIsrNackf));
}

TEST_F(I2cTest, OwnAddressTwoMaskAndGeneralCall) {
  // OA2 with OA2MSK: the masked low bits do not matter; reserved addresses are not acknowledged
  // once masked. GCEN: address 0 is acknowledged.
  enable(slave, kCr1Gcen);
  write32(slave, kOar2, kOar2Oa2en | kOar2Oa2msk.put(2) | (0x44 << 1));
  enable(master);
  const struct {
    unsigned addr;
    bool acked;
  } cases[] = {{0x44, true}, {0x47, true}, {0x48, false}, {0x00, true}, {0x05, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    write32(master, kCr2, transfer(c.addr, 0, kCr2Autoend));
    ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf) || has(slave, kIsrAddr); }));
    EXPECT_EQ(has(slave, kIsrAddr), c.acked);
    write32(slave, kIcr, kIsrAddr);
    ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf); }));
    EXPECT_EQ(has(master, kIsrNackf), !c.acked);
    write32(master, kIcr, kIsrStopf | kIsrNackf);
    write32(slave, kIcr, kIsrStopf);
  }
}

TEST_F(I2cTest, NoStretchSlaveLosesAByteToOverrun) {
  slave_at(0x50, kCr1Nostretch | kCr1Errie);
  enable(master);
  write32(master, kCr2, transfer(0x50, 2, kCr2Autoend));
  for (std::uint8_t b : {0x01, 0x02}) {
    ASSERT_TRUE(run_until([&] { return has(master, kIsrTxis); }));
    write32(master, kTxdr, b);
  }
  ASSERT_TRUE(run_until([&] { return has(master, kIsrStopf) || has(master, kIsrNackf); }));
  run_for(200 * kUs);
  EXPECT_TRUE(has(slave, kIsrOvr)) << "the second byte found RXDR full";
  EXPECT_TRUE(slave.error_irq.level());
  EXPECT_EQ(slave.read(kRxdr), 0x01u);
  EXPECT_TRUE(has(master, kIsrNackf)) << "a lost byte is not acknowledged";
}

TEST_F(I2cTest, ArbitrationLostToAnotherMaster) {
  // Two masters start together; at the first address bit where one lets SDA go and the other
  // holds it low, the first loses: ARLO, it lets go of both lines; the other goes on.
  enable(master, kCr1Errie);
  enable(slave, kCr1Errie);
  write32(master, kCr2, transfer(0x51, 0, kCr2Autoend));  // 1010001
  write32(slave, kCr2, transfer(0x50, 0, kCr2Autoend));   // 1010000: wins at the 7th bit
  ASSERT_TRUE(run_until([&] { return has(master, kIsrArlo) || has(slave, kIsrArlo); }));
  EXPECT_TRUE(has(master, kIsrArlo));
  EXPECT_FALSE(has(slave, kIsrArlo));
  EXPECT_TRUE(master.error_irq.level());
  EXPECT_FALSE(master.read(kCr2) & kCr2Start);
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrStopf); }));
  EXPECT_TRUE(has(slave, kIsrNackf)) << "nobody at 0x50";
  EXPECT_FALSE(has(master, kIsrStopf)) << "the loser took no part in the STOP";
}

TEST_F(I2cTest, MisplacedStopIsABusError) {
  // A STOP in the middle of a data byte a slave receives: BERR.
  slave_at(0x50, kCr1Errie);
  enable(master);
  write32(master, kCr2, transfer(0x50, 1, kCr2Autoend));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return has(master, kIsrTxis); }));
  write32(master, kCr1, 0);  // the master goes away; the test drives the bus
  run_for(100 * kUs);
  bus.hold_scl(true);
  bus.hold_sda(true);
  run_for(5 * kUs);
  bus.hold_scl(false);  // one data bit (0)
  run_for(5 * kUs);
  bus.hold_scl(true);
  run_for(5 * kUs);
  bus.hold_scl(false);
  run_for(5 * kUs);
  bus.hold_sda(false);  // SDA rises with SCL high: a STOP after one bit
  run_for(5 * kUs);
  EXPECT_TRUE(has(slave, kIsrBerr));
  EXPECT_TRUE(slave.error_irq.level());
}

TEST_F(I2cTest, WithoutPullUpsTheBusStaysLowAndStartWaits) {
  Scheduler s;
  I2c m{s, "I2C1"};
  m.clock.set(kI2cClk);
  Bus b{s, false};
  b.attach(m);
  write32(m, kTimingr, kTiming100k);
  write32(m, kCr1, kCr1Pe);
  write32(m, kCr2, transfer(0x50, 1, kCr2Autoend));
  s.run_until(100 * kMs);
  EXPECT_FALSE(b.scl());
  EXPECT_FALSE(b.sda());
  EXPECT_TRUE(m.read(kCr2) & kCr2Start) << "the START never went out";
  EXPECT_EQ(m.isr(), 0x01u) << "no flag, BUSY 0";
  EXPECT_TRUE(b.scl_edges.empty());
}

TEST_F(I2cTest, DmaRequestsFollowTxisAndRxne) {
  slave_at(0x50);
  enable(master, kCr1Txdmaen);
  write32(master, kCr2, transfer(0x50, 1, kCr2Autoend));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  write32(slave, kCr1, kCr1Pe | kCr1Rxdmaen);
  write32(slave, kIcr, kIsrAddr);
  ASSERT_TRUE(run_until([&] { return master.tx_dma.level(); }));
  EXPECT_TRUE(has(master, kIsrTxis));
  write32(master, kTxdr, 0x99);
  EXPECT_FALSE(master.tx_dma.level());
  ASSERT_TRUE(run_until([&] { return slave.rx_dma.level(); }));
  (void)slave.read(kRxdr);
  EXPECT_FALSE(slave.rx_dma.level());
}

TEST_F(I2cTest, PeClearedIsASoftwareReset) {
  slave_at(0x50);
  enable(master);
  write32(master, kCr2, transfer(0x50, 1, kCr2Autoend));
  ASSERT_TRUE(run_until([&] { return has(slave, kIsrAddr); }));
  write32(slave, kCr1, 0);
  EXPECT_EQ(slave.isr(), 0x01u);
  EXPECT_FALSE(slave.scl.drive.level());
  EXPECT_EQ(slave.read(kOar1), kOar1Oa1en | (0x50u << 1)) << "OAR1 is not touched";
  ASSERT_TRUE(run_until([&] { return has(master, kIsrTxis); })) << "the stretch ended with the slave";
}

TEST_F(I2cTest, RulesOfUseAndSmbusAreReported) {
  enable(master);
  write32(master, kTimingr, 0x10420F13);
  write32(master, kCr1, kCr1Pe | (1u << 20));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find("TIMINGR written while PE is 1"), std::string::npos);
  EXPECT_NE(notices[1].find("CR1.SMBHEN"), std::string::npos);
}

}  // namespace

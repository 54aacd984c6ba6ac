// The DMA controller through its registers (RM0385 section 8), on a bus of its own: RAM, a
// read-only memory, one register block on APB1 standing for a peripheral, and nothing
// elsewhere. Times come from the model's cost of a transaction (dma.cpp): 2 HCLK cycles for
// the arbitration and the address computation, then per beat 1 cycle in memory, or on APB one
// bridge cycle and 2 PCLK cycles.
#include "periph/dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim::periph::dma;
using periph_test::write32;
using sim::kNs;
using sim::kUs;
using sim::Time;

constexpr std::uint32_t kRam = 0x20000000, kRamSize = 0x20000;
constexpr std::uint32_t kRom = 0x08000000, kRomSize = 0x1000;
constexpr std::uint32_t kDevice = 0x40004800;  // on APB1
constexpr std::uint32_t kRdr = kDevice + 0x24, kTdr = kDevice + 0x28;
constexpr std::uint32_t kNothing = 0x30000000;
constexpr std::uint64_t kHclk = 16'000'000, kPclk1 = 4'000'000;
constexpr Time kCycle = 62'500;  // one HCLK cycle, ps
// The design's numbers (dma.cpp).
constexpr std::uint64_t kTransaction = 2, kMemoryBeat = 1;
constexpr std::uint64_t kApbBeat = 1 + 2 * (kHclk / kPclk1);

// The bus a DMA controller masters in these tests.
class TestBus final : public sim::SystemBus {
 public:
  explicit TestBus(sim::Scheduler& s) : sched(s), ram(kRamSize, 0), rom(kRomSize, 0) {}
  struct Access {
    Time time;
    bool write;
    std::uint32_t address;
    unsigned size;
    std::uint32_t value;
  };

  bool read(std::uint32_t a, unsigned size, std::uint32_t& v) override {
    v = 0;
    if (std::uint8_t* p = at(a, size, false)) {
      std::memcpy(&v, p, size);
      return true;
    }
    if (a - kDevice >= 0x400) return false;
    v = rdr;
    device.push_back({sched.now(), false, a, size, v});
    if (on_read) on_read(a);
    return true;
  }
  bool write(std::uint32_t a, unsigned size, std::uint32_t v) override {
    if (std::uint8_t* p = at(a, size, true)) {
      std::memcpy(p, &v, size);
      return true;
    }
    if (a - kDevice >= 0x400) return false;
    device.push_back({sched.now(), true, a, size, v});
    if (on_write) on_write(a);
    return true;
  }
  bool plain_memory(std::uint32_t a, std::uint32_t length, bool for_write) const override {
    return (a - kRam < kRamSize && kRamSize - (a - kRam) >= length) ||
           (!for_write && a - kRom < kRomSize && kRomSize - (a - kRom) >= length);
  }
  std::uint8_t* memory(std::uint32_t a, std::uint32_t length, bool for_write) override {
    ++direct_copies;
    return at(a, length, for_write);
  }

  std::uint8_t& byte(std::uint32_t a) { return ram.at(a - kRam); }

  sim::Scheduler& sched;
  std::vector<std::uint8_t> ram, rom;
  std::vector<Access> device;
  std::uint32_t rdr = 0;
  std::function<void(std::uint32_t)> on_read, on_write;
  unsigned direct_copies = 0;

 private:
  std::uint8_t* at(std::uint32_t a, std::uint32_t length, bool for_write) {
    if (a - kRam < kRamSize && kRamSize - (a - kRam) >= length) return ram.data() + (a - kRam);
    if (!for_write && a - kRom < kRomSize && kRomSize - (a - kRom) >= length) return rom.data() + (a - kRom);
    return nullptr;
  }
};

sim::periph::DmaPorts dma2_ports() {
  sim::periph::DmaPorts p;
  p.apb1 = {0x40000000, 0x40008000};
  p.apb2 = {0x40010000, 0x40016C00};
  return p;
}
sim::periph::DmaPorts dma1_ports() {
  sim::periph::DmaPorts p = dma2_ports();
  p.peripheral_port = p.apb1;  // wired to APB1 alone
  return p;
}

constexpr std::uint32_t cr(unsigned s) { return stream_base(s) + kSxCr; }
constexpr std::uint32_t ndtr(unsigned s) { return stream_base(s) + kSxNdtr; }
constexpr std::uint32_t par(unsigned s) { return stream_base(s) + kSxPar; }
constexpr std::uint32_t m0ar(unsigned s) { return stream_base(s) + kSxM0ar; }
constexpr std::uint32_t m1ar(unsigned s) { return stream_base(s) + kSxM1ar; }
constexpr std::uint32_t fcr(unsigned s) { return stream_base(s) + kSxFcr; }
constexpr std::uint32_t flag(unsigned s, unsigned f) { return 1u << (flag_shift(s) + f); }

constexpr std::uint32_t kP2M = kCrDir.put(0), kM2P = kCrDir.put(1), kM2M = kCrDir.put(2);
constexpr std::uint32_t psize(unsigned code) { return kCrPsize.put(code); }
constexpr std::uint32_t msize(unsigned code) { return kCrMsize.put(code); }

class DmaTest : public ::testing::Test {
 protected:
  explicit DmaTest(sim::periph::DmaPorts ports = dma2_ports()) : dma(sched, "DMA2", bus, ports) {
    dma.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40026400);
    dma.hclk().set(kHclk);
    dma.pclk1().set(kPclk1);
    dma.pclk2().set(kHclk);
  }

  std::uint32_t get(std::uint32_t offset) { return dma.read(offset); }
  void set(std::uint32_t offset, std::uint32_t v) { write32(dma, offset, v); }
  void run_to(Time t) { sched.run_until(t); }
  void run_for(Time dt) { sched.run_until(sched.now() + dt); }
  std::uint32_t status(unsigned s) { return get(status_register(s)) >> flag_shift(s) & kStreamFlags; }
  bool enabled(unsigned s) { return (get(cr(s)) & kCrEn) != 0; }

  // A memory-to-memory stream from `src` to `dst`, `items` source items, with `config` in CR
  // (sizes, increments, bursts) and FIFO threshold `fth`; enabled now.
  void start_m2m(unsigned s, std::uint32_t src, std::uint32_t dst, std::uint32_t items, std::uint32_t config,
                 std::uint32_t fth = 3) {
    set(par(s), src);
    set(m0ar(s), dst);
    set(ndtr(s), items);
    set(fcr(s), kFcrDmdis | fth);
    set(cr(s), kM2M | config);
    set(cr(s), kM2M | config | kCrEn);
  }

  sim::Scheduler sched;
  TestBus bus{sched};
  sim::periph::Dma dma;
  std::vector<std::string> notices;
};

class Dma1Test : public DmaTest {
 protected:
  Dma1Test() : DmaTest(dma1_ports()) {}
};

// --- memory to memory, data sizes, packing ("Memory-to-memory mode", "Programmable data
// width, packing/unpacking, endianness") ---

struct PackingCase {
  const char* name;
  unsigned psize, msize;  // bytes
  bool pinc, minc;
  std::uint32_t items;  // NDTR, in source items
};

// What the destination holds: the FIFO keeps the bytes in order, little-endian on both sides;
// without PINC every source item is the first one, without MINC every write goes to the first
// destination item, which keeps the last.
std::vector<std::uint8_t> expected_destination(const PackingCase& c, const std::vector<std::uint8_t>& src,
                                               std::size_t length) {
  std::vector<std::uint8_t> stream;
  for (std::uint32_t i = 0; i < c.items; ++i)
    for (unsigned b = 0; b < c.psize; ++b) stream.push_back(src[(c.pinc ? i * c.psize : 0) + b]);
  std::vector<std::uint8_t> dst(length, 0xEE);
  for (std::size_t j = 0; j * c.msize < stream.size(); ++j)
    for (unsigned b = 0; b < c.msize; ++b) dst[(c.minc ? j * c.msize : 0) + b] = stream[j * c.msize + b];
  return dst;
}

TEST_F(DmaTest, MemoryToMemoryCountsSourceItemsAndPacksLittleEndian) {
  const PackingCase cases[] = {
      {"bytes to bytes", 1, 1, true, true, 16},
      {"half-words", 2, 2, true, true, 8},
      {"words", 4, 4, true, true, 4},
      {"bytes packed into words", 1, 4, true, true, 16},
      {"words unpacked into half-words", 4, 2, true, true, 4},
      {"half-words packed into words", 2, 4, true, true, 8},
      {"one source half-word", 2, 2, false, true, 8},
      {"one destination word", 4, 4, true, false, 4},
      {"bytes into one half-word", 1, 2, true, false, 16},
  };
  constexpr std::uint32_t kSrc = kRam + 0x1000, kDst = kRam + 0x2000;
  std::vector<std::uint8_t> src(64);
  for (unsigned i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(7 * i + 3);
  std::memcpy(&bus.byte(kSrc), src.data(), src.size());
  const auto code = [](unsigned bytes) { return bytes == 1 ? 0u : bytes == 2 ? 1u : 2u; };
  for (const PackingCase& c : cases) {
    std::memset(&bus.byte(kDst), 0xEE, 64);
    set(status_register(0) == kLisr ? kLifcr : kHifcr, kStreamFlags);
    start_m2m(0, kSrc, kDst, c.items,
              psize(code(c.psize)) | msize(code(c.msize)) | (c.pinc ? kCrPinc : 0) | (c.minc ? kCrMinc : 0));
    run_for(100 * kUs);
    EXPECT_EQ(std::vector<std::uint8_t>(&bus.byte(kDst), &bus.byte(kDst) + 64), expected_destination(c, src, 64))
        << c.name;
    EXPECT_EQ(get(ndtr(0)), 0u) << c.name;
    EXPECT_FALSE(enabled(0)) << c.name;
    EXPECT_EQ(status(0), (1u << kTcif) | (1u << kHtif)) << c.name;
  }
  EXPECT_TRUE(notices.empty());
}

TEST_F(DmaTest, MemoryToMemoryForcesFifoModeAndNoFlowController) {
  // DMDIS "is set by hardware if the memory-to-memory mode is selected ... and EN is 1"; PFCTRL
  // is "forced to 0 by hardware" memory to memory.
  set(par(0), kRam);
  set(m0ar(0), kRam + 0x100);
  set(ndtr(0), 4);
  set(fcr(0), 1);  // direct mode asked
  set(cr(0), kM2M | kCrPfctrl | kCrPinc | kCrMinc | kCrEn);
  EXPECT_TRUE(get(fcr(0)) & kFcrDmdis);
  EXPECT_FALSE(get(cr(0)) & kCrPfctrl);
  EXPECT_EQ(get(ndtr(0)), 4u);
}

// --- time ("DMA arbiter", "Single and burst transfers") ---

TEST_F(DmaTest, ATransferTakesBusTimeTransactionByTransaction) {
  // 16 words with single transfers, FIFO threshold full: each round fills 4 words and drains
  // 4, each transaction 2 + 1 cycles. Half of the block has reached memory after two rounds.
  const Time round = 8 * (kTransaction + kMemoryBeat) * kCycle;
  start_m2m(0, kRam, kRam + 0x100, 16, psize(2) | msize(2) | kCrPinc | kCrMinc);
  run_to(2 * round - 1);
  EXPECT_EQ(status(0), 0u);
  run_to(2 * round);
  EXPECT_EQ(status(0), 1u << kHtif);
  run_to(4 * round - 1);
  EXPECT_TRUE(enabled(0));
  run_to(4 * round);
  EXPECT_EQ(status(0), (1u << kHtif) | (1u << kTcif));
  EXPECT_FALSE(enabled(0));
}

TEST_F(DmaTest, BurstsTakeOneArbitrationForTheirBeats) {
  // INCR4 on both sides: a round is one fill and one drain of 2 + 4 cycles each.
  const Time round = 2 * (kTransaction + 4 * kMemoryBeat) * kCycle;
  start_m2m(0, kRam, kRam + 0x100, 16, psize(2) | msize(2) | kCrPinc | kCrMinc | kCrPburst.put(1) | kCrMburst.put(1));
  run_to(4 * round - 1);
  EXPECT_TRUE(enabled(0));
  run_to(4 * round);
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(status(0), (1u << kHtif) | (1u << kTcif));
}

TEST_F(DmaTest, ALongTransferIsExactWheneverItIsObserved) {
  // 2048 words, singles, threshold full: round r's fills end at 24r + 3, +6, +9, +12 cycles,
  // its drains at 24r + 15 .. 24r + 24. Whenever NDTR is read, it and the memory written so far
  // are those of that moment, whether the transfer was observed before or not; the end comes
  // at the same time either way.
  constexpr std::uint32_t kItems = 2048, kSrc = kRam, kDst = kRam + 0x8000;
  for (std::uint32_t i = 0; i < kItems * 4; ++i) bus.byte(kSrc + i) = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  const auto items_read = [](std::uint64_t c) {
    const std::uint64_t r = c / 24, in = c % 24;
    return std::min<std::uint64_t>(kItems, 4 * r + std::min<std::uint64_t>(4, in / 3));
  };
  const auto bytes_written = [](std::uint64_t c) {
    const std::uint64_t r = c / 24, in = c % 24;
    return std::min<std::uint64_t>(4 * kItems, 16 * r + (in >= 12 ? 4 * ((in - 12) / 3) : 0));
  };
  const std::uint64_t end = kItems / 4 * 24;
  start_m2m(0, kSrc, kDst, kItems, psize(2) | msize(2) | kCrPinc | kCrMinc);
  for (std::uint64_t c :
       {1ull, 3ull, 5ull, 12ull, 14ull, 15ull, 100ull, 1000ull, 6143ull, 6144ull, 6170ull, 9000ull, 12287ull}) {
    run_to(c * kCycle);
    const std::uint32_t left = get(ndtr(0));
    EXPECT_EQ(left, kItems - items_read(c)) << "cycle " << c;
    const auto written = static_cast<std::uint32_t>(bytes_written(c));
    if (written > 0) {
      EXPECT_EQ(bus.byte(kDst + written - 1), bus.byte(kSrc + written - 1)) << "cycle " << c;
    }
    EXPECT_EQ(bus.byte(kDst + written), 0) << "cycle " << c;
  }
  run_to(end * kCycle - 1);
  EXPECT_TRUE(enabled(0));
  run_to(end * kCycle);
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(0, std::memcmp(&bus.byte(kDst), &bus.byte(kSrc), kItems * 4));

  // The same transfer again, not observed until its end: done with direct copies, not
  // transaction by transaction, ending at the same time.
  std::memset(&bus.byte(kDst), 0, kItems * 4);
  set(kLifcr, kStreamFlags);
  const Time start = sched.now();
  const unsigned copies = bus.direct_copies;
  set(cr(0), kM2M | psize(2) | msize(2) | kCrPinc | kCrMinc | kCrEn);
  run_to(start + end * kCycle - 1);
  EXPECT_TRUE(enabled(0));
  run_to(start + end * kCycle);
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(0, std::memcmp(&bus.byte(kDst), &bus.byte(kSrc), kItems * 4));
  EXPECT_GT(bus.direct_copies, copies);
  EXPECT_EQ(status(0), (1u << kHtif) | (1u << kTcif));
}

TEST_F(DmaTest, ThePeripheralSideOfAnApbBlockTakesItsBusClock) {
  // Peripheral to memory, direct mode: a request moves one byte from the APB1 register (2 + 1
  // + 2 x 4 cycles at HCLK = 4 x PCLK1), then into memory (2 + 1 cycles).
  sim::Line request("USART3_RX");
  sim::connect(request, dma.request(1, 4));
  set(par(1), kRdr);
  set(m0ar(1), kRam + 0x40);
  set(ndtr(1), 2);
  set(cr(1), kCrChsel.put(4) | kP2M | kCrMinc | kCrEn);
  bus.on_read = [&](std::uint32_t) { request.lower(); };  // reading the data clears the request
  run_to(10 * kUs);
  bus.rdr = 0x5A;
  request.raise();
  const Time peripheral = 10 * kUs + (kTransaction + kApbBeat) * kCycle;
  const Time memory = peripheral + (kTransaction + kMemoryBeat) * kCycle;
  run_to(peripheral - 1);
  EXPECT_TRUE(bus.device.empty());
  EXPECT_EQ(get(ndtr(1)), 2u);
  run_to(peripheral);
  ASSERT_EQ(bus.device.size(), 1u);
  EXPECT_EQ(bus.device[0].time, peripheral);
  EXPECT_EQ(bus.device[0].size, 1u);
  EXPECT_EQ(get(ndtr(1)), 1u);
  run_to(memory - 1);
  EXPECT_EQ(bus.byte(kRam + 0x40), 0);
  run_to(memory);
  EXPECT_EQ(bus.byte(kRam + 0x40), 0x5A);
}

TEST_F(DmaTest, AStoppedClockHoldsTheTransfer) {
  dma.hclk().set(0);  // the RCC enable bit cleared
  start_m2m(0, kRam, kRam + 0x100, 4, psize(2) | msize(2) | kCrPinc | kCrMinc);
  run_for(1000 * kUs);
  EXPECT_TRUE(enabled(0));
  EXPECT_EQ(get(ndtr(0)), 4u);
  const Time on = sched.now();
  dma.hclk().set(kHclk);
  run_to(on + 8 * (kTransaction + kMemoryBeat) * kCycle);
  EXPECT_FALSE(enabled(0));
}

// --- priorities ("DMA arbiter") ---

TEST_F(DmaTest, TheHigherPriorityThenTheLowerStreamNumberGoesFirst) {
  // Three memory-to-memory streams, 8 words each (2 rounds, 48 cycles alone), enabled while
  // the controller's clock is stopped so that all three wait from the same cycle: stream 5 at
  // PL high goes first, then stream 2 and stream 6 at PL medium, stream 2 first.
  const Time one = 2 * 8 * (kTransaction + kMemoryBeat) * kCycle;
  const std::uint32_t words = psize(2) | msize(2) | kCrPinc | kCrMinc;
  dma.hclk().set(0);
  start_m2m(6, kRam, kRam + 0x600, 8, words | kCrPl.put(1));
  start_m2m(2, kRam, kRam + 0x200, 8, words | kCrPl.put(1));
  start_m2m(5, kRam, kRam + 0x500, 8, words | kCrPl.put(2));
  dma.hclk().set(kHclk);
  for (const auto& [when, s5, s2, s6] : {std::tuple{one, false, true, true}, std::tuple{2 * one, false, false, true},
                                         std::tuple{3 * one, false, false, false}}) {
    run_to(when - 1);
    EXPECT_TRUE(when == one ? enabled(5) : when == 2 * one ? enabled(2) : enabled(6));
    run_to(when);
    EXPECT_EQ(enabled(5), s5);
    EXPECT_EQ(enabled(2), s2);
    EXPECT_EQ(enabled(6), s6);
  }
}

// --- peripheral to memory, circular and double-buffer modes ---

class DmaReceiveTest : public DmaTest {
 protected:
  // The peripheral's request on stream 1 channel 4; reading its data register withdraws it.
  DmaReceiveTest() {
    sim::connect(request, dma.request(1, 4));
    bus.on_read = [this](std::uint32_t) { request.lower(); };
    set(par(1), kRdr);
  }
  // A byte arrives: the data register holds it and the request rises; 100 us later the next.
  void receive(std::uint8_t b) {
    bus.rdr = b;
    request.raise();
    run_for(100 * kUs);
  }
  sim::Line request{"USART3_RX"};
};

TEST_F(DmaReceiveTest, CircularModeReloadsAndKeepsGoing) {
  // "Circular mode": NDTR reloads after each block and the stream stays enabled; HTIF after 4
  // of the 8 bytes, TCIF after 8.
  set(m0ar(1), kRam + 0x100);
  set(ndtr(1), 8);
  set(cr(1), kCrChsel.put(4) | kP2M | kCrMinc | kCrCirc | kCrHtie | kCrTcie | kCrEn);
  unsigned ht = 0, tc = 0;
  const std::string text = "abcdefghijklmnopqrstuvwx";
  for (std::size_t i = 0; i < text.size(); ++i) {
    receive(static_cast<std::uint8_t>(text[i]));
    EXPECT_EQ(get(ndtr(1)), 8 - (i + 1) % 8) << i;
    if (dma.interrupt(1).level()) {  // the handler: count and clear
      const std::uint32_t f = status(1);
      ht += (f >> kHtif) & 1;
      tc += (f >> kTcif) & 1;
      set(kLifcr, f << flag_shift(1));
    }
  }
  EXPECT_EQ(ht, 3u);
  EXPECT_EQ(tc, 3u);
  EXPECT_TRUE(enabled(1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bus.byte(kRam + 0x100)), 8), "qrstuvwx");
}

TEST_F(DmaReceiveTest, DoubleBufferModeSwapsMemoriesAndGuardsTheOneInUse) {
  // "Double-buffer mode": CIRC is forced; after each block CT swaps the target memory. The
  // register of the memory not in use takes writes; a write to the one in use is a transfer
  // error that disables the stream.
  set(m0ar(1), kRam + 0x100);
  set(m1ar(1), kRam + 0x200);
  set(ndtr(1), 2);
  set(cr(1), kCrChsel.put(4) | kP2M | kCrMinc | kCrDbm | kCrEn);
  EXPECT_TRUE(get(cr(1)) & kCrCirc);
  receive('a');
  receive('b');
  EXPECT_TRUE(get(cr(1)) & kCrCt);
  EXPECT_EQ(status(1), (1u << kHtif) | (1u << kTcif));
  set(kLifcr, kStreamFlags << flag_shift(1));
  set(m0ar(1), kRam + 0x300);  // not in use: taken
  EXPECT_EQ(get(m0ar(1)), kRam + 0x300);
  receive('c');
  receive('d');
  EXPECT_FALSE(get(cr(1)) & kCrCt);
  EXPECT_EQ(bus.byte(kRam + 0x100), 'a');
  EXPECT_EQ(bus.byte(kRam + 0x101), 'b');
  EXPECT_EQ(bus.byte(kRam + 0x200), 'c');
  EXPECT_EQ(bus.byte(kRam + 0x201), 'd');
  receive('e');
  EXPECT_EQ(bus.byte(kRam + 0x300), 'e');  // the new M0AR
  set(kLifcr, kStreamFlags << flag_shift(1));
  set(m0ar(1), kRam + 0x400);  // in use (CT = 0): a transfer error
  EXPECT_EQ(get(m0ar(1)), kRam + 0x300);
  EXPECT_EQ(status(1), 1u << kTeif);
  EXPECT_FALSE(enabled(1));
}

TEST_F(DmaReceiveTest, FifoModeDrainsAtTheThresholdAndFlushesWhenStopped) {
  // FIFO mode, bytes in, words out, threshold 1/4 (4 bytes): memory sees a word per 4 bytes.
  // Clearing EN with 2 bytes in the FIFO writes them to memory first ("DMA transfer
  // suspension": the FIFO is flushed), then EN reads 0, TCIF is set and NDTR tells what is left.
  set(m0ar(1), kRam + 0x100);
  set(ndtr(1), 16);
  set(fcr(1), kFcrDmdis | 0);
  set(cr(1), kCrChsel.put(4) | kP2M | kCrMinc | psize(0) | msize(1) | kCrEn);
  for (char c : std::string("abc")) receive(static_cast<std::uint8_t>(c));
  EXPECT_EQ(bus.byte(kRam + 0x100), 0);
  EXPECT_EQ(kFcrFs.get(get(fcr(1))), 0u);  // below a quarter
  receive('d');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bus.byte(kRam + 0x100)), 4), "abcd");
  EXPECT_EQ(kFcrFs.get(get(fcr(1))), kFsEmpty);
  receive('e');
  receive('f');
  const Time stop = sched.now();
  set(cr(1), get(cr(1)) & ~kCrEn);
  EXPECT_TRUE(enabled(1));  // the flush is a transaction: 2 + 1 cycles
  run_to(stop + (kTransaction + kMemoryBeat) * kCycle);
  EXPECT_FALSE(enabled(1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bus.byte(kRam + 0x100)), 6), "abcdef");
  EXPECT_EQ(status(1), 1u << kTcif);
  EXPECT_EQ(get(ndtr(1)), 10u);
}

TEST_F(DmaReceiveTest, ThePeripheralAsFlowControllerEndsWhenTheStreamIsDisabled) {
  // "Flow controller": with PFCTRL the peripheral decides how many items there are; whatever
  // NDTR was given, it is forced to 0xFFFF as the stream is enabled and counts down with each
  // item. Without a last-transfer signal from the peripheral the transfer ends when software
  // disables the stream ("DMA transfer suspension"): EN reads 0, TCIF is set and NDTR tells
  // 0xFFFF less the items moved, here more than the 3 that NDTR was given.
  set(m0ar(1), kRam + 0x100);
  set(ndtr(1), 3);
  set(cr(1), kCrChsel.put(4) | kP2M | kCrMinc | kCrPfctrl | kCrTcie | kCrEn);
  EXPECT_EQ(get(ndtr(1)), 0xFFFFu);
  const std::string text = "flow!";
  for (std::size_t i = 0; i < text.size(); ++i) {
    receive(static_cast<std::uint8_t>(text[i]));
    EXPECT_EQ(get(ndtr(1)), 0xFFFFu - (i + 1)) << i;
  }
  EXPECT_TRUE(enabled(1));
  EXPECT_EQ(status(1), 0u);
  EXPECT_FALSE(dma.interrupt(1).level());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bus.byte(kRam + 0x100)), text.size()), text);
  set(cr(1), get(cr(1)) & ~kCrEn);  // nothing in flight: the stream stops at once
  EXPECT_FALSE(enabled(1));
  EXPECT_EQ(status(1), 1u << kTcif);
  EXPECT_TRUE(dma.interrupt(1).level());
  EXPECT_EQ(get(ndtr(1)), 0xFFFFu - text.size());
  receive('x');
  EXPECT_EQ(bus.byte(kRam + 0x100 + text.size()), 0) << "a request after the end moves nothing";
}

// --- memory to peripheral ---

class DmaTransmitTest : public DmaTest {
 protected:
  // The peripheral's request on stream 3 channel 4; writing its data register withdraws it.
  DmaTransmitTest() {
    sim::connect(request, dma.request(3, 4));
    bus.on_write = [this](std::uint32_t) { request.lower(); };
    for (unsigned i = 0; i < 32; ++i) bus.byte(kRam + 0x100 + i) = static_cast<std::uint8_t>('A' + i);
    set(par(3), kTdr);
    set(m0ar(3), kRam + 0x100);
  }
  std::string sent() const {
    std::string out;
    for (const auto& a : bus.device)
      if (a.write)
        for (unsigned b = 0; b < a.size; ++b) out.push_back(static_cast<char>(a.value >> (8 * b)));
    return out;
  }
  sim::Line request{"USART3_TX"};
};

TEST_F(DmaTransmitTest, DirectModePreloadsAnItemAndWritesOnePerRequest) {
  // "Memory-to-peripheral mode": the first item is read as the stream is enabled; the request
  // (already up) takes it at once: 2 + 1 cycles of preload, then 2 + 9 for the APB write.
  // Then the next item is preloaded, and a later request is served in 2 + 9 cycles.
  request.raise();
  set(ndtr(3), 3);
  set(cr(3), kCrChsel.put(4) | kM2P | kCrMinc | kCrTcie | kCrEn);
  const Time first = (kTransaction + kMemoryBeat + kTransaction + kApbBeat) * kCycle;
  run_to(first);
  ASSERT_EQ(bus.device.size(), 1u);
  EXPECT_EQ(bus.device[0].time, first);
  EXPECT_EQ(get(ndtr(3)), 2u);
  run_to(50 * kUs);
  request.raise();
  run_to(50 * kUs + (kTransaction + kApbBeat) * kCycle);
  ASSERT_EQ(bus.device.size(), 2u);
  EXPECT_EQ(bus.device[1].time, 50 * kUs + (kTransaction + kApbBeat) * kCycle);
  request.raise();
  run_for(10 * kUs);
  EXPECT_EQ(sent(), "ABC");
  EXPECT_EQ(get(ndtr(3)), 0u);
  EXPECT_FALSE(enabled(3));
  EXPECT_EQ(status(3), (1u << kHtif) | (1u << kTcif));
  EXPECT_TRUE(dma.interrupt(3).level());
  set(kLifcr, flag(3, kTcif));
  EXPECT_FALSE(dma.interrupt(3).level());
}

TEST_F(DmaTransmitTest, FifoModeFillsTheFifoAndRefillsAtTheThreshold) {
  // Words from memory, bytes to the peripheral, threshold 1/2: the FIFO fills up at enable (four
  // word reads), each request takes a byte, and at 8 bytes left it fills again to full.
  set(ndtr(3), 32);
  set(fcr(3), kFcrDmdis | 1);
  set(cr(3), kCrChsel.put(4) | kM2P | kCrMinc | psize(0) | msize(2) | kCrEn);
  run_for(10 * kUs);
  EXPECT_EQ(kFcrFs.get(get(fcr(3))), kFsFull);
  for (int i = 0; i < 7; ++i) {
    request.raise();
    run_for(10 * kUs);
  }
  EXPECT_EQ(kFcrFs.get(get(fcr(3))), 2u);  // 9 bytes: at least half, below three quarters
  request.raise();
  run_for(10 * kUs);
  EXPECT_EQ(kFcrFs.get(get(fcr(3))), kFsFull);  // 8 left: filled again with two words
  EXPECT_EQ(get(ndtr(3)), 24u);
  EXPECT_EQ(sent(), "ABCDEFGH");
}

TEST_F(DmaTransmitTest, StoppingDropsWhatTheFifoHolds) {
  set(ndtr(3), 32);
  set(fcr(3), kFcrDmdis | 1);
  set(cr(3), kCrChsel.put(4) | kM2P | kCrMinc | psize(0) | msize(2) | kCrEn);
  run_for(10 * kUs);
  set(cr(3), get(cr(3)) & ~kCrEn);
  EXPECT_FALSE(enabled(3));  // nothing in flight: at once
  EXPECT_EQ(status(3), 1u << kTcif);
  EXPECT_EQ(get(ndtr(3)), 32u);
  EXPECT_EQ(kFcrFs.get(get(fcr(3))), kFsEmpty);
  request.raise();
  run_for(10 * kUs);
  EXPECT_TRUE(bus.device.empty());
}

TEST_F(DmaTransmitTest, ARequestHeldUntilAcknowledgedIsServedOnce) {
  // A timer's update request stays up until the DMA acknowledges it: one write per request, an
  // acknowledge after each, and the end of transfer with the last.
  bus.on_write = nullptr;
  unsigned acks = 0, lasts = 0;
  dma.acknowledge(3, 4).subscribe([&](bool high) {
    if (!high) return;
    ++acks;
    request.lower();
  });
  dma.last_transfer(3, 4).subscribe([&](bool high) { lasts += high; });
  set(ndtr(3), 3);
  set(cr(3), kCrChsel.put(4) | kM2P | kCrMinc | kCrEn);
  for (int i = 0; i < 3; ++i) {
    run_for(100 * kUs);
    request.raise();
  }
  run_for(100 * kUs);
  EXPECT_EQ(sent(), "ABC");
  EXPECT_EQ(acks, 3u);
  EXPECT_EQ(lasts, 1u);
  EXPECT_FALSE(enabled(3));
}

// --- the stream disable sequence ("DMA transfer suspension") ---

TEST_F(DmaTest, ClearingEnWaitsForTheTransactionInFlightAndFlushesTheFifo) {
  // 64 words, singles, threshold full: at cycle 55 two fills of round 2 are done (51, 54) and
  // the third is in flight (57). EN reads 1 until it ends, then the FIFO's 3 words go to memory
  // (60, 63, 66); EN reads 0 from 66 on, TCIF is set, NDTR holds 64 - 11.
  start_m2m(0, kRam, kRam + 0x1000, 64, psize(2) | msize(2) | kCrPinc | kCrMinc);
  for (std::uint32_t i = 0; i < 256; ++i) bus.byte(kRam + i) = static_cast<std::uint8_t>(i + 1);
  run_to(55 * kCycle);
  set(cr(0), get(cr(0)) & ~kCrEn);
  EXPECT_TRUE(enabled(0));
  run_to(66 * kCycle - 1);
  EXPECT_TRUE(enabled(0));
  EXPECT_EQ(status(0), 0u);
  run_to(66 * kCycle);
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(status(0), 1u << kTcif);
  EXPECT_EQ(get(ndtr(0)), 64u - 11);
  EXPECT_EQ(bus.byte(kRam + 0x1000 + 43), 44);
  EXPECT_EQ(bus.byte(kRam + 0x1000 + 44), 0);
  run_for(100 * kUs);
  EXPECT_EQ(bus.byte(kRam + 0x1000 + 44), 0);
}

TEST_F(DmaTest, AStreamIsNotEnabledWhileFlagsOfItsLastTransferAreSet) {
  start_m2m(0, kRam, kRam + 0x100, 4, psize(2) | msize(2) | kCrPinc | kCrMinc);
  run_for(10 * kUs);
  ASSERT_EQ(status(0), (1u << kHtif) | (1u << kTcif));
  set(cr(0), get(cr(0)) | kCrEn);
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(notices.size(), 1u);
  set(kLifcr, flag(0, kTcif) | flag(0, kHtif));
  EXPECT_EQ(status(0), 0u);
  set(cr(0), get(cr(0)) | kCrEn);
  EXPECT_TRUE(enabled(0));
}

// --- write protection while EN is set ---

TEST_F(DmaTest, TheProtectedFieldsIgnoreWritesWhileTheStreamIsEnabled) {
  // A peripheral-to-memory stream waiting for requests: EN and the interrupt enables take
  // writes; the rest of CR, NDTR, PAR, M0AR (no double buffering), FTH and DMDIS do not.
  set(par(2), kRdr);
  set(m0ar(2), kRam);
  set(ndtr(2), 10);
  set(cr(2), kP2M | kCrMinc | kCrEn);
  const std::uint32_t before = get(cr(2));
  set(cr(2), before | psize(1) | kCrPl.put(3) | kCrTcie | kCrHtie | kCrTeie | kCrDmeie);
  EXPECT_EQ(get(cr(2)), before | kCrTcie | kCrHtie | kCrTeie | kCrDmeie);
  set(ndtr(2), 99);
  set(par(2), kRdr + 4);
  set(m0ar(2), kRam + 8);
  set(m1ar(2), kRam + 16);
  set(fcr(2), kFcrDmdis | 3 | kFcrFeie);
  EXPECT_EQ(get(ndtr(2)), 10u);
  EXPECT_EQ(get(par(2)), kRdr);
  EXPECT_EQ(get(m0ar(2)), kRam);
  EXPECT_EQ(get(m1ar(2)), 0u);
  EXPECT_EQ(get(fcr(2)), kFcrFeie | kFcrFs.put(kFsEmpty) | 1);
  EXPECT_EQ(status(2), 0u);  // no error without double buffering
}

TEST_F(DmaTest, EnableForcesTheFieldsTheManualForces) {
  // Direct mode: MSIZE takes PSIZE, the bursts single, PINCOS 0; DBM sets CIRC; the peripheral
  // as flow controller clears CIRC and loads NDTR with 0xFFFF.
  set(par(1), kRdr);
  set(m0ar(1), kRam);
  set(ndtr(1), 5);
  set(cr(1), kP2M | psize(1) | msize(2) | kCrPburst.put(1) | kCrMburst.put(2) | kCrPinc | kCrPincos | kCrDbm | kCrEn);
  EXPECT_EQ(get(cr(1)) & (kCrMsize | kCrPburst | kCrMburst | kCrPincos | kCrCirc), msize(1) | kCrCirc);
  set(cr(2), kP2M | kCrPfctrl | kCrCirc);
  set(ndtr(2), 5);
  set(cr(2), kP2M | kCrPfctrl | kCrCirc | kCrEn);
  EXPECT_FALSE(get(cr(2)) & kCrCirc);
  EXPECT_EQ(get(ndtr(2)), 0xFFFFu);
}

// --- errors ---

struct FifoCase {
  unsigned msize_code, mburst, fth;
  bool allowed;
};

TEST_F(DmaTest, AMemoryBurstThatDoesNotDivideTheThresholdIsAFifoError) {
  // "FIFO threshold configurations": the threshold must be a whole number of memory bursts.
  const FifoCase cases[] = {
      {0, 1, 0, true},  {0, 2, 1, true},  {0, 2, 2, false}, {0, 3, 3, true},  {0, 3, 1, false},
      {1, 1, 0, false}, {1, 1, 1, true},  {1, 2, 3, true},  {1, 3, 3, false}, {2, 1, 3, true},
      {2, 1, 2, false}, {2, 2, 3, false}, {2, 0, 0, true},
  };
  for (const FifoCase& c : cases) {
    set(kLifcr, kStreamFlags);
    set(par(0), kRam);
    set(m0ar(0), kRam + 0x400);
    set(ndtr(0), 64);
    set(fcr(0), kFcrDmdis | c.fth | kFcrFeie);
    set(cr(0), kM2M | psize(c.msize_code) | msize(c.msize_code) | kCrMburst.put(c.mburst) | kCrPinc | kCrMinc | kCrEn);
    EXPECT_EQ(enabled(0) || (status(0) & (1u << kTcif)), c.allowed) << c.msize_code << " " << c.mburst << " " << c.fth;
    EXPECT_EQ((status(0) >> kFeif) & 1, c.allowed ? 0u : 1u);
    EXPECT_EQ(dma.interrupt(0).level(), !c.allowed);
    run_for(100 * kUs);
  }
}

TEST_F(DmaTest, ABusErrorSetsTeifAndDisablesTheStream) {
  // "Error management": a read from an address where nothing is, and a write to memory that
  // takes none (the read-only memory), each end the stream with TEIF; NDTR tells how far it got.
  set(cr(0), kCrTeie);
  start_m2m(0, kNothing, kRam, 8, psize(2) | msize(2) | kCrPinc | kCrMinc | kCrTeie);
  run_for(10 * kUs);
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(status(0), 1u << kTeif);
  EXPECT_EQ(get(ndtr(0)), 8u);
  EXPECT_TRUE(dma.interrupt(0).level());
  set(kLifcr, kStreamFlags);
  start_m2m(0, kRam, kRom, 8, psize(2) | msize(2) | kCrPinc | kCrMinc);
  run_for(10 * kUs);
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(status(0), 1u << kTeif);
  EXPECT_EQ(get(ndtr(0)), 4u);  // the first threshold read, then the write failed
}

TEST_F(Dma1Test, MemoryToMemoryFailsOnDma1sPeripheralPort) {
  // Only DMA2 does memory to memory: DMA1's peripheral port reaches APB1 alone, so its first
  // read from memory is a transfer error.
  start_m2m(0, kRam, kRam + 0x100, 4, psize(2) | msize(2) | kCrPinc | kCrMinc);
  run_for(10 * kUs);
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(status(0), 1u << kTeif);
  EXPECT_EQ(bus.byte(kRam + 0x100), 0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("peripheral port"), std::string::npos);
}

TEST_F(DmaTest, PincosStepsThePeripheralSideByAWord) {
  // PINCOS: the peripheral address moves by 4 whatever PSIZE is (single transfers, FIFO mode).
  for (unsigned i = 0; i < 32; ++i) bus.byte(kRam + i) = static_cast<std::uint8_t>(i);
  start_m2m(0, kRam, kRam + 0x100, 4, psize(0) | msize(0) | kCrPinc | kCrPincos | kCrMinc);
  run_for(10 * kUs);
  EXPECT_EQ(std::vector<std::uint8_t>(&bus.byte(kRam + 0x100), &bus.byte(kRam + 0x104)),
            (std::vector<std::uint8_t>{0, 4, 8, 12}));
}

TEST_F(DmaTest, AResetStopsEveryStream) {
  start_m2m(0, kRam, kRam + 0x1000, 1000, psize(2) | msize(2) | kCrPinc | kCrMinc | kCrTcie);
  run_for(1 * kUs);
  dma.reset();
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(get(ndtr(0)), 0u);
  EXPECT_EQ(get(fcr(0)), kFcrReset);
  const std::uint8_t written = bus.byte(kRam + 0x1000 + 3999);
  run_for(1000 * kUs);
  EXPECT_EQ(bus.byte(kRam + 0x1000 + 3999), written);
  EXPECT_FALSE(dma.interrupt(0).level());
}

}  // namespace

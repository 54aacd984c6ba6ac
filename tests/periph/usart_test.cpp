// USART against RM0385 section 31 (by the manual's titles): enable acknowledgements, the idle
// frame, TXE / TC, frame timing from BRR and the kernel clock ("USART baud rate generation"),
// the TX line ("USART transmitter", "Break characters"), the field set of each instance
// ("USART implementation"), the locks of the register descriptions, ICR write-1-to-clear,
// reception and the faults.
#include "periph/usart.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr unsigned kUsart3Irq = 39;  // USART3 global interrupt

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::usart;
using periph_test::IrqRecorder;
using periph_test::write16;
using periph_test::write32;
using periph_test::write8;
using Kind = UsartFrame::Kind;

class UsartTest : public ::testing::Test {
 protected:
  UsartTest() {
    irqs.watch(kUsart3Irq, uart.irq());
    uart.kernel_clock().set(54'000'000);
    uart.frames().subscribe([this](const UsartFrame& f) { frames.push_back(f); });
    // The TX output at each change of what it drives (its level, or whether it drives at all).
    const auto follow = [this](bool) {
      if (line.empty() || line.back().out != uart.tx_output()) line.push_back({sched.now(), uart.tx_output()});
    };
    uart.tx().out.subscribe(follow);
    uart.tx().drive.subscribe(follow);
  }
  void run_to(Time t) { sched.run_until(t); }
  void run_for(Time t) { sched.run_until(sched.now() + t); }
  std::uint32_t isr() { return uart.read(kIsr); }
  bool flag(std::uint32_t f) { return (isr() & f) != 0; }
  // BRR, then UE with TE and RE, then waits for both acknowledgements.
  void enable(std::uint32_t brr, std::uint32_t extra_cr1 = 0) {
    write32(uart, kBrr, brr);
    write32(uart, kCr1, kCr1Ue | kCr1Te | kCr1Re | extra_cr1);
    run_for(1 * kUs);
    ASSERT_TRUE(flag(kIsrTeack));
  }
  // Sends `byte` and runs until its frame is over.
  void send_and_drain(std::uint8_t byte) {
    write32(uart, kTdr, byte);
    run_for(1 * kMs);
  }

  Scheduler sched;
  IrqRecorder irqs;
  Usart uart{sched, "USART3", UsartVariant::Usart};
  std::vector<UsartFrame> frames;
  // The TX output at each change: a level, or nullopt while the transmitter does not drive it.
  struct Level {
    Time at;
    std::optional<bool> out;
    bool operator==(const Level&) const = default;
  };
  std::vector<Level> line;
};

TEST_F(UsartTest, ResetValues) {
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t value;
  } cases[] = {
      {kCr1, "CR1", 0},   {kCr2, "CR2", 0},   {kCr3, "CR3", 0}, {kBrr, "BRR", 0},
      {kGtpr, "GTPR", 0}, {kRtor, "RTOR", 0}, {kRqr, "RQR", 0}, {kIsr, "ISR", 0x020000C0},
      {kIcr, "ICR", 0},   {kRdr, "RDR", 0},   {kTdr, "TDR", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uart.read(c.offset), c.value) << c.name;
    EXPECT_EQ(uart.register_name(c.offset), c.name);
  }
  EXPECT_EQ(uart.register_name(0x2C), "") << "reserved";
  EXPECT_EQ(uart.register_name(0x29), "TDR") << "a byte inside TDR";
  EXPECT_EQ(uart.register_name(0x400), "") << "outside the block";
  EXPECT_EQ(uart.name(), "USART3");
}

TEST_F(UsartTest, StatusRegisterIsReadOnly) {
  write32(uart, kIsr, 0);
  EXPECT_EQ(isr(), 0x020000C0u);
}

// "USART implementation": UART4/5/7/8 have neither the synchronous nor the smartcard mode, and
// the fields of those modes are reserved there. Every register written with all ones while
// UE = 0 keeps exactly the fields of the instance (USART_CR1 .. USART_RTOR register maps).
TEST(UsartFieldSet, EachVariantKeepsItsOwnFields) {
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t usart, uart;
  } cases[] = {
      {kCr1, "CR1 (bit 1 and 31:29 reserved; EOBIE 27 smartcard)", 0x1FFFFFFC, 0x17FFFFFC},
      {kCr2, "CR2 (3:0, 7 reserved; LBCL CPHA CPOL CLKEN 11:8 synchronous)", 0xFFFFFF70, 0xFFFFF070},
      {kCr3, "CR3 (16, 23:20 reserved; NACK SCEN 5:4, SCARCNT 19:17, TCBGTIE 24 smartcard)", 0x010EFFFF, 0x0000FFCF},
      {kBrr, "BRR", 0x0000FFFF, 0x0000FFFF},
      {kGtpr, "GTPR (GT 15:8 smartcard; PSC also IrDA)", 0x0000FFFF, 0x000000FF},
      {kRtor, "RTOR (BLEN 31:24 smartcard)", 0xFFFFFFFF, 0x00FFFFFF},
  };
  for (const auto variant : {UsartVariant::Usart, UsartVariant::Uart}) {
    Scheduler s;
    Usart u{s, "U", variant};
    u.kernel_clock().set(16'000'000);
    const bool is_usart = variant == UsartVariant::Usart;
    for (const auto& c : cases) {
      // CR1's UE is left clear so that the locks stay open.
      write32(u, c.offset, c.offset == kCr1 ? 0xFFFFFFFE : 0xFFFFFFFF);
      EXPECT_EQ(u.read(c.offset), is_usart ? c.usart : c.uart) << c.name << (is_usart ? " on a USART" : " on a UART");
    }
    EXPECT_EQ(u.read(kIsr), is_usart ? 0x020000C0u : 0x000000C0u) << "TCBGT is a smartcard flag";
  }
}

TEST(UsartFieldSet, SmartcardRequestsAndClearsDoNothingOnAUart) {
  Scheduler s;
  Usart u{s, "UART4", UsartVariant::Uart};
  u.kernel_clock().set(16'000'000);
  write32(u, kBrr, 160);
  write32(u, kCr1, kCr1Ue);  // TE clear: a word written now waits in TDR
  write32(u, kTdr, 'a');
  ASSERT_FALSE(u.read(kIsr) & kIsrTxe);
  write32(u, kRqr, kRqrTxfrq);  // reserved here
  EXPECT_FALSE(u.read(kIsr) & kIsrTxe);
}

// USART_CR1, CR2, CR3, BRR, GTPR: "This bit field can only be written when the USART is
// disabled (UE = 0)"; CR2 ADD: "... when reception is disabled (RE = 0) or the USART is
// disabled"; CR3 SCARCNT: "When the USART is enabled (UE = 1), this bit field may only be
// written to 0x0".
TEST_F(UsartTest, FieldsLockedWhileEnabledAsEachRegisterSays) {
  write32(uart, kCr2, 0xFFFFFF70);
  write32(uart, kCr3, 0x010EFFFF);
  write32(uart, kCr1, kCr1Ue);
  write32(uart, kCr2, 0);
  EXPECT_EQ(uart.read(kCr2), 0x006FFF30u) << "all but LBDIE (6), ABREN (20), RTOEN (23); ADD written with RE = 0";
  write32(uart, kCr3, 0x000E0000);
  EXPECT_EQ(uart.read(kCr3), 0x000EFB3Eu) << "all but EIE, DMAR, DMAT, CTSIE, TCBGTIE; SCARCNT not rewritten to 7";
  write32(uart, kCr3, 0x00020000);
  EXPECT_EQ(uart.read(kCr3) & 0x000E0000, 0x000E0000u) << "SCARCNT: another non-zero count is refused while UE = 1";
  write32(uart, kCr3, 0);
  EXPECT_EQ(uart.read(kCr3), 0x0000FB3Eu) << "SCARCNT: 0 is taken while UE = 1";

  write32(uart, kCr2, 0x34000000);
  EXPECT_EQ(uart.read(kCr2) >> 24, 0x34u) << "ADD open with RE = 0";
  write32(uart, kCr1, kCr1Ue | kCr1Re);
  write32(uart, kCr2, 0x12000000);
  EXPECT_EQ(uart.read(kCr2) >> 24, 0x34u) << "ADD locked while UE and RE are set";
  write32(uart, kCr1, kCr1Ue);
  write32(uart, kCr2, 0x12000000);
  EXPECT_EQ(uart.read(kCr2) >> 24, 0x12u) << "ADD open again with RE = 0";
}

struct TimingCase {
  const char* what;
  std::uint64_t hz;
  std::uint32_t brr;
  Time sync;   // 2 kernel clock cycles
  Time bit;    // BRR / f_ck
  Time frame;  // 10 bits, rounded down once
};

// 468 / 54 MHz = 8.6667 us per bit, 86.667 us per 8N1 frame (115,384.6 baud);
// 138 / 16 MHz = 8.625 us per bit, 86.25 us per frame (115,942 baud).
const TimingCase kTimings[] = {
    {"PCLK1 54 MHz, BRR 468", 54'000'000, 468, 37'037, 8'666'666, 86'666'666},
    {"HSI fallback 16 MHz, BRR 138", 16'000'000, 138, 125'000, 8'625'000, 86'250'000},
};

TEST_F(UsartTest, FrameTimingIdleFrameAndBackToBackBytes) {
  for (const auto& c : kTimings) {
    Scheduler s;
    IrqRecorder irq;
    Usart u{s, "USART3", UsartVariant::Usart};
    irq.watch(kUsart3Irq, u.irq());
    u.kernel_clock().set(c.hz);
    std::vector<UsartFrame> seen;
    u.frames().subscribe([&](const UsartFrame& f) { seen.push_back(f); });
    write32(u, kBrr, c.brr);
    write32(u, kCr1, kCr1Ue | kCr1Te | kCr1Re);
    s.run_until(c.sync - 1);
    EXPECT_FALSE(u.read(kIsr) & kIsrTeack) << c.what;
    s.run_until(c.sync);
    EXPECT_TRUE(u.read(kIsr) & kIsrTeack) << c.what;
    EXPECT_TRUE(u.read(kIsr) & kIsrReack) << c.what;
    // Setting TE sent an idle frame, starting when the transmitter came up.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].kind, Kind::Idle) << c.what;
    EXPECT_EQ(seen[0].start, c.sync) << c.what;
    EXPECT_EQ(seen[0].duration, c.frame) << c.what;

    write32(u, kTdr, 'O');
    EXPECT_EQ(u.read(kIsr) & (kIsrTxe | kIsrTc), 0u) << c.what;
    s.run_until(c.sync + c.frame - 1);
    EXPECT_EQ(seen.size(), 1u) << "the byte waits for the idle frame: " << c.what;
    s.run_until(c.sync + c.frame);
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_EQ(seen[1].kind, Kind::Data);
    EXPECT_EQ(seen[1].word, 'O');
    EXPECT_EQ(seen[1].start, c.sync + c.frame) << c.what;
    EXPECT_EQ(seen[1].bit_time, c.bit) << c.what;
    EXPECT_EQ(seen[1].duration, c.frame) << c.what;
    EXPECT_TRUE(u.read(kIsr) & kIsrTxe) << "the byte moved to the shift register: " << c.what;
    EXPECT_FALSE(u.read(kIsr) & kIsrTc) << c.what;

    write32(u, kTdr, 'K');  // written while 'O' is on the line: goes out right after it
    s.run_until(c.sync + 2 * c.frame);
    ASSERT_EQ(seen.size(), 3u) << c.what;
    EXPECT_EQ(seen[2].word, 'K');
    EXPECT_EQ(seen[2].start, c.sync + 2 * c.frame) << "back to back: " << c.what;
    s.run_until(c.sync + 3 * c.frame - 1);
    EXPECT_FALSE(u.read(kIsr) & kIsrTc) << c.what;
    s.run_until(c.sync + 3 * c.frame);
    EXPECT_TRUE(u.read(kIsr) & kIsrTc) << "TC at the end of the last stop bit: " << c.what;
    EXPECT_EQ(seen.size(), 3u);
  }
}

TEST_F(UsartTest, ByteToAnIdleTransmitterStartsOnTheNextKernelClock) {
  enable(468);
  run_for(1 * kMs);  // the idle frame is over
  frames.clear();
  const Time t = sched.now();
  write32(uart, kTdr, 0x55);
  EXPECT_FALSE(flag(kIsrTxe));
  run_for(18'518);  // one cycle of 54 MHz
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].start, t + 18'518);
  EXPECT_TRUE(flag(kIsrTxe));
}

TEST_F(UsartTest, KernelClockIsSampledWhenEachFrameStarts) {
  enable(138);
  run_for(1 * kMs);
  frames.clear();
  write32(uart, kTdr, 'a');
  run_for(1 * kUs);  // 'a' is in the shift register
  write32(uart, kTdr, 'b');
  const Time change = sched.now();
  uart.kernel_clock().set(16'000'000);  // changes during the first frame
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bit_time, 2'555'555u) << "138 / 54 MHz";
  EXPECT_EQ(frames[1].bit_time, 8'625'000u) << "138 / 16 MHz";
  // The first frame's 10 bits of 138 kernel cycles: those done by the change at 54 MHz, the rest
  // at 16 MHz; the second starts right after it.
  const double done = static_cast<double>(change - frames[0].start) * 54e6 / 1e12;
  const double end = static_cast<double>(change) + (1380 - done) * 1e12 / 16e6;
  EXPECT_NEAR(static_cast<double>(frames[1].start), end, 1000.0);  // within a nanosecond
}

TEST_F(UsartTest, Oversampling8) {
  // USARTDIV 938 at OVER8: BRR[15:4] = 0x3A, BRR[2:0] = 0xA >> 1; bit time = 938 / (2 x 54 MHz).
  enable(0x3A5, kCr1Over8);
  frames.clear();
  send_and_drain('x');
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bit_time, 8'685'185u);
  EXPECT_EQ(frames[0].duration, 86'851'851u);
}

struct FormatCase {
  const char* what;
  std::uint32_t cr1, cr2;
  Time duration;  // at 10 us per bit
  unsigned word_bits;
};

const FormatCase kFormats[] = {
    {"8N1", 0, 0, 100 * kUs, 8},
    {"9 data bits", kCr1M0, 0, 110 * kUs, 9},
    {"7 data bits", kCr1M1, 0, 90 * kUs, 7},
    {"2 stop bits", 0, 2u << 12, 110 * kUs, 8},
    {"0.5 stop bit", 0, 1u << 12, 95 * kUs, 8},
    {"1.5 stop bits", 0, 3u << 12, 105 * kUs, 8},
    {"parity in the 8-bit word", kCr1Pce, 0, 100 * kUs, 8},
};

TEST_F(UsartTest, FrameLengthFollowsWordLengthParityAndStopBits) {
  uart.kernel_clock().set(16'000'000);  // BRR 160: 10 us per bit
  for (const auto& c : kFormats) {
    write32(uart, kCr1, 0);
    write32(uart, kCr2, c.cr2);
    write32(uart, kBrr, 160);
    write32(uart, kCr1, kCr1Ue | kCr1Te | c.cr1);
    run_for(1 * kMs);
    frames.clear();
    send_and_drain(0x41);
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0].duration, c.duration) << c.what;
    EXPECT_EQ(frames[0].word_bits, c.word_bits) << c.what;
    EXPECT_EQ(frames[0].bit_time, 10 * kUs) << c.what;
  }
}

TEST_F(UsartTest, ParityBitIsTheWordsMsb) {
  const struct {
    std::uint32_t ps;
    std::uint8_t data;
    std::uint16_t word;
  } cases[] = {
      {0, 0x41, 0x41},       // two ones: even parity bit 0
      {kCr1Ps, 0x41, 0xC1},  // odd parity bit 1
      {0, 0x43, 0xC3},       // three ones: even parity bit 1
      {0, 0xC1, 0x41},       // the MSB written is replaced by the parity bit
  };
  for (const auto& c : cases) {
    write32(uart, kCr1, 0);
    write32(uart, kBrr, 468);
    write32(uart, kCr1, kCr1Ue | kCr1Te | kCr1Pce | c.ps);
    run_for(1 * kMs);
    frames.clear();
    send_and_drain(c.data);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].parity);
    EXPECT_EQ(frames[0].word, c.word) << std::hex << int(c.data);
  }
}

TEST_F(UsartTest, FrameFormatAndBrrLockedWhileEnabled) {
  enable(468);
  write32(uart, kBrr, 138);
  EXPECT_EQ(uart.read(kBrr), 468u);
  write32(uart, kCr1, kCr1Ue | kCr1Te | kCr1Re | kCr1M0 | kCr1Pce | kCr1Over8 | kCr1Txeie);
  EXPECT_EQ(uart.read(kCr1), kCr1Ue | kCr1Te | kCr1Re | kCr1Txeie);
  write32(uart, kCr2, 2u << 12);
  EXPECT_EQ(uart.read(kCr2), 0u);
  write32(uart, kGtpr, 0x1234);
  EXPECT_EQ(uart.read(kGtpr), 0u);
  write32(uart, kRtor, 0x1234);
  EXPECT_EQ(uart.read(kRtor), 0x1234u) << "RTOR is not locked";
}

TEST_F(UsartTest, TeackRequiresUe) {
  write32(uart, kBrr, 468);
  write32(uart, kCr1, kCr1Te | kCr1Re);
  run_for(1 * kMs);
  EXPECT_FALSE(flag(kIsrTeack));
  EXPECT_FALSE(flag(kIsrReack));
  EXPECT_TRUE(frames.empty());
  write32(uart, kCr1, kCr1Ue | kCr1Re);
  run_for(1 * kMs);
  EXPECT_FALSE(flag(kIsrTeack));
  EXPECT_TRUE(flag(kIsrReack)) << "REACK after UE and RE";
}

TEST_F(UsartTest, TePulseSendsAnotherIdleFrame) {
  enable(468);
  run_for(1 * kMs);
  write32(uart, kCr1, kCr1Ue | kCr1Re);
  run_for(1 * kUs);
  EXPECT_FALSE(flag(kIsrTeack));
  write32(uart, kCr1, kCr1Ue | kCr1Re | kCr1Te);
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].kind, Kind::Idle);
}

TEST_F(UsartTest, WordWrittenBeforeTeGoesOutAfterTheIdleFrame) {
  write32(uart, kBrr, 468);
  write32(uart, kCr1, kCr1Ue);
  write32(uart, kTdr, 'w');
  run_for(1 * kMs);
  EXPECT_TRUE(frames.empty()) << "the transmitter is off";
  EXPECT_FALSE(flag(kIsrTxe));
  write32(uart, kCr1, kCr1Ue | kCr1Te);
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, Kind::Idle);
  EXPECT_EQ(frames[1].kind, Kind::Data);
  EXPECT_EQ(frames[1].start, frames[0].start + frames[0].duration);
}

TEST_F(UsartTest, ClearingTeLetsTheFrameInProgressFinish) {
  enable(468);
  run_for(1 * kMs);
  frames.clear();
  write32(uart, kTdr, '1');
  run_for(1 * kUs);
  write32(uart, kTdr, '2');
  write32(uart, kCr1, kCr1Ue | kCr1Re);  // TE off while '1' is on the line
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].word, '1');
  EXPECT_FALSE(flag(kIsrTeack));
  EXPECT_FALSE(flag(kIsrTxe)) << "'2' waits in TDR";
  write32(uart, kCr1, kCr1Ue | kCr1Re | kCr1Te);
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].kind, Kind::Idle);
  EXPECT_EQ(frames[2].word, '2');
}

TEST_F(UsartTest, InterruptControlRegisterClearsWithOnes) {
  enable(468);
  send_and_drain('a');
  ASSERT_TRUE(flag(kIsrTc));
  ASSERT_TRUE(uart.receive('1'));
  ASSERT_TRUE(uart.receive('2'));  // overrun
  ASSERT_TRUE(flag(kIsrOre));
  write32(uart, kIcr, 0);
  EXPECT_TRUE(flag(kIsrTc) && flag(kIsrOre)) << "writing 0 changes nothing";
  write8(uart, kIcr + 1, 0xFF);  // lane 1 only: LBDCF, CTSCF, RTOCF, EOBCF
  EXPECT_TRUE(flag(kIsrTc) && flag(kIsrOre));
  write32(uart, kIcr, bit(6));  // TCCF
  EXPECT_FALSE(flag(kIsrTc));
  EXPECT_TRUE(flag(kIsrOre));
  write8(uart, kIcr, bit(3));  // ORECF, byte write
  EXPECT_FALSE(flag(kIsrOre));
  EXPECT_EQ(uart.read(kIcr), 0u);
  write32(uart, kIcr, kIcrTcbgtcf);
  EXPECT_FALSE(flag(kIsrTcbgt));
}

TEST_F(UsartTest, Reception) {
  EXPECT_FALSE(uart.receive('x')) << "receiver off";
  enable(468);
  EXPECT_TRUE(uart.receive('A'));
  EXPECT_TRUE(flag(kIsrRxne));
  EXPECT_TRUE(uart.read_is_stable(kIsr));
  EXPECT_FALSE(uart.read_is_stable(kRdr)) << "reading RDR clears RXNE";
  EXPECT_TRUE(uart.receive('B'));
  EXPECT_TRUE(flag(kIsrOre));
  EXPECT_EQ(uart.read(kRdr), std::uint32_t{'A'}) << "the unread word is kept, the new one lost";
  EXPECT_FALSE(flag(kIsrRxne));
  EXPECT_TRUE(uart.receive('C'));
  write32(uart, kRqr, kRqrRxfrq);
  EXPECT_FALSE(flag(kIsrRxne)) << "receive data flush request";
}

TEST_F(UsartTest, IdleLineAfterOneFrameTime) {
  enable(468);
  uart.receive('A');
  run_for(86'666'666 - 1);  // one 8N1 frame at 115,384.6 baud
  EXPECT_FALSE(flag(kIsrIdle));
  uart.receive('B');  // a new frame restarts the detection
  run_for(86'666'666 - 1);
  EXPECT_FALSE(flag(kIsrIdle));
  run_for(1);
  EXPECT_TRUE(flag(kIsrIdle));
  write32(uart, kIcr, kIsrIdle);  // IDLECF
  EXPECT_FALSE(flag(kIsrIdle));
  run_for(1 * kS);
  EXPECT_FALSE(flag(kIsrIdle)) << "set again only after a new frame";
}

TEST_F(UsartTest, ParityAndFramingErrors) {
  write32(uart, kBrr, 468);
  write32(uart, kCr1, kCr1Ue | kCr1Te | kCr1Re | kCr1Pce);  // even parity
  run_for(1 * kUs);
  uart.receive(0x41);  // two ones: parity right
  EXPECT_FALSE(flag(kIsrPe));
  uart.read(kRdr);
  uart.receive(0xC1);  // three ones: wrong
  EXPECT_TRUE(flag(kIsrPe));
  EXPECT_EQ(uart.read(kRdr), 0xC1u) << "RDR keeps the received parity bit";
  write32(uart, kIcr, kIsrPe);  // PECF
  EXPECT_FALSE(flag(kIsrPe));
  uart.receive(0x41, true);
  EXPECT_TRUE(flag(kIsrFe));
}

TEST_F(UsartTest, OverrunDisabledOverwrites) {
  write32(uart, kCr3, kCr3Ovrdis);
  enable(468);
  uart.receive('A');
  uart.receive('B');
  EXPECT_FALSE(flag(kIsrOre));
  EXPECT_EQ(uart.read(kRdr), std::uint32_t{'B'});
}

TEST_F(UsartTest, InterruptLevelFollowsFlagsAndEnables) {
  write32(uart, kCr1, kCr1Txeie);
  EXPECT_TRUE(irqs.asserted(kUsart3Irq)) << "TXE is set at reset";
  write32(uart, kCr1, 0);
  EXPECT_FALSE(irqs.asserted(kUsart3Irq));
  enable(468, kCr1Tcie);
  EXPECT_TRUE(irqs.asserted(kUsart3Irq)) << "TC is set";
  write32(uart, kTdr, 'z');
  EXPECT_FALSE(irqs.asserted(kUsart3Irq)) << "the TDR write clears TC";
  run_for(1 * kMs);
  EXPECT_TRUE(irqs.asserted(kUsart3Irq));
  write32(uart, kIcr, bit(6));
  EXPECT_FALSE(irqs.asserted(kUsart3Irq));
  write32(uart, kCr1, kCr1Ue | kCr1Te | kCr1Re | kCr1Rxneie);
  uart.receive('r');
  EXPECT_TRUE(irqs.asserted(kUsart3Irq));
  uart.read(kRdr);
  EXPECT_FALSE(irqs.asserted(kUsart3Irq));
}

TEST_F(UsartTest, ClearingUeStopsEverythingAndResetsTheFlags) {
  enable(468);
  run_for(1 * kMs);
  write32(uart, kTdr, 'q');
  run_for(20 * kUs);  // 'q' is on the line
  write32(uart, kTdr, 'r');
  write32(uart, kCr1, 0);
  EXPECT_EQ(isr(), 0x020000C0u);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, Kind::Abort);
  EXPECT_EQ(frames.back().start, sched.now());
  const auto n = frames.size();
  run_for(1 * kMs);
  EXPECT_EQ(frames.size(), n) << "'r' was discarded";
}

TEST_F(UsartTest, FaultTransmitterStuck) {
  uart.faults.tx_stuck = true;
  enable(468);
  EXPECT_TRUE(flag(kIsrTxe));
  write32(uart, kTdr, 'h');
  run_for(1 * kS);
  EXPECT_FALSE(flag(kIsrTxe));
  EXPECT_FALSE(flag(kIsrTc));
  for (const auto& f : frames) EXPECT_NE(f.kind, Kind::Data);
}

TEST_F(UsartTest, FaultNoTeack) {
  uart.faults.no_teack = true;
  write32(uart, kBrr, 468);
  write32(uart, kCr1, kCr1Ue | kCr1Te | kCr1Re);
  run_for(1 * kS);
  EXPECT_FALSE(flag(kIsrTeack));
  EXPECT_TRUE(flag(kIsrReack));
}

TEST_F(UsartTest, NoFrameWithoutKernelClockOrWithTooSmallADivisor) {
  write32(uart, kBrr, 15);  // USARTDIV must be at least 16
  write32(uart, kCr1, kCr1Ue | kCr1Te);
  run_for(1 * kMs);
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(uart.bit_time().has_value());
  uart.kernel_clock().set(0);
  EXPECT_FALSE(uart.bit_time().has_value());
}

TEST_F(UsartTest, SendBreak) {
  enable(468);
  run_for(1 * kMs);
  write32(uart, kRqr, kRqrSbkrq);
  EXPECT_TRUE(flag(kIsrSbkf));
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].kind, Kind::Break);
  EXPECT_FALSE(flag(kIsrSbkf));
}

TEST_F(UsartTest, HalfWordWriteToTdr) {
  enable(468);
  run_for(1 * kMs);
  frames.clear();
  write16(uart, kTdr, 0x0141);  // 9 bits written, 8-bit word sent
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].word, 0x41);
  EXPECT_EQ(uart.read(kTdr), 0x141u);
}

TEST_F(UsartTest, PeripheralResetRestoresEveryRegister) {
  enable(468, kCr1Txeie);
  write32(uart, kTdr, 'x');
  uart.reset();
  EXPECT_EQ(uart.read(kCr1), 0u);
  EXPECT_EQ(uart.read(kBrr), 0u);
  EXPECT_EQ(uart.read(kIsr), 0x020000C0u);
  EXPECT_FALSE(irqs.asserted(kUsart3Irq));
  run_for(1 * kMs);
  for (const auto& f : frames) EXPECT_NE(f.kind, Kind::Data);
}

// --- the TX line (RM0385 "USART transmitter", "Break characters"; the signal description:
// "When the transmitter is disabled, the output pin returns to its I/O port configuration.
// When the transmitter is enabled and nothing is to be transmitted, the TX pin is at high
// level") ---

// 16 MHz, BRR 160: 10 us per bit; TE is acknowledged 2 kernel cycles (125 ns) after the write.
constexpr Time kBit = 10 * kUs;
constexpr Time kAck = 125'000;

TEST_F(UsartTest, LineIsDrivenOnlyWhileTheTransmitterIsEnabled) {
  uart.kernel_clock().set(16'000'000);
  write32(uart, kBrr, 160);
  write32(uart, kCr1, kCr1Ue | kCr1Re);
  run_for(1 * kMs);
  EXPECT_TRUE(line.empty()) << "UE without TE: the pin is not driven";
  EXPECT_EQ(uart.tx_output(), std::nullopt);
  const Time t = sched.now();
  write32(uart, kCr1, kCr1Ue | kCr1Re | kCr1Te);
  run_for(1 * kMs);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0], (Level{t + kAck, true})) << "high from TEACK on (the idle frame)";
  write32(uart, kCr1, kCr1Ue | kCr1Re);
  run_for(1 * kMs);
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[1], (Level{t + 1 * kMs + kAck, std::nullopt})) << "released when TE = 0 is taken";
}

TEST_F(UsartTest, DataFrameEdgesFallOnBitBoundaries) {
  uart.kernel_clock().set(16'000'000);
  enable(160);
  run_for(1 * kMs);
  line.clear();
  const Time t = sched.now();
  write32(uart, kTdr, 0x41);  // 0100 0001: start 0, then 1 0 0 0 0 0 1 0, stop 1
  run_for(1 * kMs);
  const Time s = t + 62'500;  // the word enters the shift register on the next kernel cycle
  ASSERT_EQ(frames.back().start, s);
  const std::vector<Level> want = {{s, false},           {s + kBit, true},      {s + 2 * kBit, false},
                                   {s + 7 * kBit, true}, {s + 8 * kBit, false}, {s + 9 * kBit, true}};
  EXPECT_EQ(line, want);
}

TEST_F(UsartTest, TeClearedMidFrameReleasesTheLineAfterTheFrame) {
  uart.kernel_clock().set(16'000'000);
  enable(160);
  run_for(1 * kMs);
  write32(uart, kTdr, 0x00);
  run_for(1 * kUs);
  const Time s = frames.back().start;
  line.clear();
  write32(uart, kCr1, kCr1Ue | kCr1Re);  // TE off during the start bit
  run_for(1 * kMs);
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0], (Level{s + 9 * kBit, true})) << "the frame in progress completes";
  EXPECT_EQ(line[1], (Level{s + 10 * kBit, std::nullopt})) << "then the pin is released";
}

TEST_F(UsartTest, ClearingUeReleasesTheLineAtOnce) {
  uart.kernel_clock().set(16'000'000);
  enable(160);
  run_for(1 * kMs);
  write32(uart, kTdr, 0x00);
  run_for(15 * kUs);
  ASSERT_EQ(uart.tx_output(), std::optional<bool>{false});
  write32(uart, kCr1, 0);
  EXPECT_EQ(uart.tx_output(), std::nullopt);
  EXPECT_EQ(line.back().at, sched.now());
}

// "USART baud rate generation": the bit is USARTDIV kernel clock cycles; a clock that changes
// during a frame (a new DCKCFGR2 selection, a prescaler) changes the rest of the frame.
TEST_F(UsartTest, KernelClockChangedMidFrameStretchesTheRestOfIt) {
  uart.kernel_clock().set(16'000'000);
  enable(160);
  run_for(1 * kMs);
  write32(uart, kTdr, 0x41);
  run_for(1 * kUs);
  const Time s = frames.back().start;
  run_to(s + 35 * kUs);  // 3.5 bits done
  line.clear();
  uart.kernel_clock().set(8'000'000);  // 20 us per bit from now
  run_for(1 * kMs);
  const Time c = s + 35 * kUs;
  const std::vector<Level> want = {{c + 70 * kUs, true}, {c + 90 * kUs, false}, {c + 110 * kUs, true}};  // bits 7, 8, 9
  EXPECT_EQ(line, want);
  EXPECT_TRUE(flag(kIsrTc));
}

TEST_F(UsartTest, KernelClockStoppedMidFrameFreezesTheLine) {
  uart.kernel_clock().set(16'000'000);
  enable(160);
  run_for(1 * kMs);
  write32(uart, kTdr, 0x41);
  run_for(1 * kUs);
  const Time s = frames.back().start;
  run_to(s + 15 * kUs);        // in bit 0 (high)
  uart.kernel_clock().set(0);  // e.g. the HSI selected for it is switched off
  line.clear();
  run_for(1 * kS);
  EXPECT_TRUE(line.empty()) << "the line holds its level";
  EXPECT_EQ(uart.tx_output(), std::optional<bool>{true});
  EXPECT_FALSE(flag(kIsrTc));
  const Time back = sched.now();
  uart.kernel_clock().set(16'000'000);
  run_for(1 * kMs);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.front(), (Level{back + 5 * kUs, false})) << "bit 1 begins where bit 0 stopped";
  EXPECT_EQ(line.back(), (Level{back + 75 * kUs, true})) << "stop bit";
  EXPECT_TRUE(flag(kIsrTc));
}

TEST_F(UsartTest, EnableWaitsForAKernelClock) {
  uart.kernel_clock().set(0);
  write32(uart, kBrr, 160);
  write32(uart, kCr1, kCr1Ue | kCr1Te | kCr1Re);
  run_for(1 * kMs);
  EXPECT_FALSE(flag(kIsrTeack));
  EXPECT_FALSE(flag(kIsrReack));
  const Time t = sched.now();
  uart.kernel_clock().set(16'000'000);
  run_to(t + kAck - 1);
  EXPECT_FALSE(flag(kIsrTeack));
  run_to(t + kAck);
  EXPECT_TRUE(flag(kIsrTeack));
  EXPECT_TRUE(flag(kIsrReack));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, Kind::Idle);
}

// CR1 UE: "When this bit is cleared, the USART prescalers and outputs are stopped immediately,
// and current operations are discarded ... all the status flags, in the USART_ISR are set to
// their default values." The model holds them there while UE stays 0.
TEST_F(UsartTest, StatusFlagsHeldAtResetWhileDisabled) {
  write32(uart, kBrr, 468);
  write32(uart, kCr1, kCr1Te);
  write32(uart, kTdr, 'x');
  EXPECT_EQ(isr(), 0x020000C0u) << "TXE and TC stay set";
  EXPECT_EQ(uart.read(kTdr), std::uint32_t{'x'}) << "TDR keeps the value";
  write32(uart, kIcr, 0xFFFFFFFF);
  EXPECT_EQ(isr(), 0x020000C0u) << "nothing to clear";
  write32(uart, kRqr, kRqrSbkrq);
  EXPECT_EQ(isr(), 0x020000C0u) << "no break request";
  write32(uart, kCr1, kCr1Te | kCr1Ue);
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, Kind::Idle) << "the word written while UE = 0 is not sent";
}

// "Break characters": the break is the frame's length of low bits, then "a logic 1 signal
// (STOP) for the duration of 2 bits"; SBKF falls during those stop bits.
TEST_F(UsartTest, BreakIsAWordOfLowBitsThenTwoStopBits) {
  uart.kernel_clock().set(16'000'000);
  const struct {
    const char* what;
    std::uint32_t cr1, cr2;
    unsigned low_bits;
  } cases[] = {
      {"8 bits, 1 stop bit", 0, 0, 9},
      {"9 bits, 0.5 stop bit", kCr1M0, 1u << 12, 10},
      {"7 bits, 1.5 stop bits", kCr1M1, 3u << 12, 8},
  };
  for (const auto& c : cases) {
    write32(uart, kCr1, 0);
    write32(uart, kCr2, c.cr2);
    write32(uart, kBrr, 160);
    write32(uart, kCr1, kCr1Ue | kCr1Te | c.cr1);
    run_for(1 * kMs);
    line.clear();
    frames.clear();
    write32(uart, kRqr, kRqrSbkrq);
    ASSERT_EQ(frames.size(), 1u) << c.what;
    const Time s = frames[0].start;
    EXPECT_EQ(frames[0].kind, Kind::Break) << c.what;
    EXPECT_EQ(frames[0].duration, (c.low_bits + 2) * kBit) << c.what;
    run_to(s + c.low_bits * kBit - 1);
    EXPECT_TRUE(flag(kIsrSbkf)) << c.what;
    run_to(s + c.low_bits * kBit);
    EXPECT_FALSE(flag(kIsrSbkf)) << c.what;
    EXPECT_EQ(line, (std::vector<Level>{{s, false}, {s + c.low_bits * kBit, true}})) << c.what;
    EXPECT_TRUE(uart.transmitter_busy()) << "the stop bits: " << c.what;
    run_to(s + (c.low_bits + 2) * kBit);
    EXPECT_FALSE(uart.transmitter_busy()) << c.what;
  }
}

TEST_F(UsartTest, BreakGoesBeforeTheWordWaitingInTdrAndWaitsForTe) {
  uart.kernel_clock().set(16'000'000);
  write32(uart, kBrr, 160);
  write32(uart, kCr1, kCr1Ue);
  write32(uart, kTdr, 'w');
  write32(uart, kRqr, kRqrSbkrq);
  EXPECT_TRUE(flag(kIsrSbkf)) << "set by the write, whatever TE";
  run_for(1 * kMs);
  EXPECT_TRUE(frames.empty());
  write32(uart, kCr1, kCr1Ue | kCr1Te);
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, Kind::Idle);
  EXPECT_EQ(frames[1].kind, Kind::Break) << "as soon as the transmit machine is available";
  EXPECT_EQ(frames[2].kind, Kind::Data);
  EXPECT_EQ(frames[2].start, frames[1].start + 11 * kBit);
}

// RQR TXFRQ: "Writing 1 to this bit sets the TXE flag. This allows to discard the transmit data."
TEST_F(UsartTest, TransmitDataFlushDropsTheWaitingWord) {
  uart.kernel_clock().set(16'000'000);
  enable(160);
  run_for(1 * kMs);
  write32(uart, kTdr, '1');
  run_for(1 * kUs);
  write32(uart, kTdr, '2');
  ASSERT_FALSE(flag(kIsrTxe));
  write32(uart, kRqr, kRqrTxfrq);
  EXPECT_TRUE(flag(kIsrTxe));
  run_for(1 * kMs);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].word, '1');
  EXPECT_TRUE(flag(kIsrTc));
}

// BRR with OVER8: "BRR[3] must be kept cleared"; the model ignores it.
TEST_F(UsartTest, Oversampling8IgnoresBrrBit3) {
  enable(0x3AD, kCr1Over8);
  frames.clear();
  send_and_drain('x');
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bit_time, 8'685'185u) << "as BRR 0x3A5: USARTDIV 938 / (2 x 54 MHz)";
}

// "USART interrupts": each receiver flag raises the USART's line through the enables the
// table gives it (ORE: RXNEIE or EIE; FE: EIE; PE: PEIE; IDLE: IDLEIE) and no other, and the
// line falls when the flag is cleared through ICR.
TEST_F(UsartTest, EveryReceiverFlagInterruptsThroughItsOwnEnablesOnly) {
  constexpr std::uint32_t kAllCr1 = kCr1Rxneie | kCr1Peie | kCr1Idleie;
  constexpr std::uint32_t kAllCr3 = kCr3Eie;
  const struct {
    const char* what;
    std::uint32_t flag;
    std::uint32_t cr1, cr3;            // the enable under test
    std::uint32_t pass_cr1, pass_cr3;  // every enable that lets this flag through
    std::function<void(Usart&)> cause;
  } cases[] = {
      {"ORE, RXNEIE", kIsrOre, kCr1Rxneie, 0, kCr1Rxneie, kCr3Eie, [](Usart& u) { u.receive('1'), u.receive('2'); }},
      {"ORE, EIE", kIsrOre, 0, kCr3Eie, kCr1Rxneie, kCr3Eie, [](Usart& u) { u.receive('1'), u.receive('2'); }},
      {"FE, EIE", kIsrFe, 0, kCr3Eie, 0, kCr3Eie, [](Usart& u) { u.receive('1', true); }},
      {"PE, PEIE", kIsrPe, kCr1Peie, 0, kCr1Peie, 0, [](Usart& u) { u.receive(0x01); }},  // even parity, one 1
      {"IDLE, IDLEIE", kIsrIdle, kCr1Idleie, 0, kCr1Idleie, 0, [](Usart& u) { u.receive('i'); }},
  };
  for (const auto& c : cases) {
    for (const bool enabled : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (enabled ? "" : ": every other enable"));
      write32(uart, kCr1, 0);
      write32(uart, kCr3, enabled ? c.cr3 : kAllCr3 & ~c.pass_cr3);
      write32(uart, kBrr, 468);
      const std::uint32_t enables = enabled ? c.cr1 : kAllCr1 & ~c.pass_cr1;
      write32(uart, kCr1, kCr1Ue | kCr1Re | (c.flag == kIsrPe ? kCr1Pce : 0) | enables);
      run_for(1 * kUs);
      c.cause(uart);
      uart.read(kRdr);  // RXNE off: the flag under test is the only one left
      if (c.flag == kIsrIdle) run_for(1 * kMs);
      ASSERT_TRUE(flag(c.flag));
      EXPECT_EQ(irqs.asserted(kUsart3Irq), enabled);
      write32(uart, kIcr, c.flag);  // its clear bit sits at its position
      EXPECT_FALSE(flag(c.flag));
      EXPECT_FALSE(irqs.asserted(kUsart3Irq));
    }
  }
}

// "Continuous communication using DMA": with DMAT the transmitter requests a transfer while TXE
// is set (and the USART enabled), with DMAR the receiver while RXNE is set; a write to TDR and a
// read of RDR end the request.
TEST_F(UsartTest, DmatRequestsWhileTxeIsSet) {
  Line& request = uart.dma_tx_request();
  write32(uart, kCr3, kCr3Dmat);
  EXPECT_FALSE(request.level()) << "UE = 0";
  enable(468);  // 115,385 baud at 54 MHz
  EXPECT_TRUE(request.level());
  run_for(1 * kMs);  // the idle frame
  write32(uart, kTdr, 'A');
  EXPECT_FALSE(request.level());
  run_for(1 * kUs);  // the word moved to the shift register: TDR empty again
  EXPECT_TRUE(request.level());
  write32(uart, kTdr, 'B');
  run_for(50 * kUs);
  EXPECT_FALSE(request.level()) << "B waits in TDR while A is shifted out";
  run_for(50 * kUs);
  EXPECT_TRUE(request.level()) << "B moved as A ended (10 bits of 8.67 us)";
  write32(uart, kCr3, 0);
  EXPECT_FALSE(request.level());
}

TEST_F(UsartTest, DmarRequestsWhileRxneIsSet) {
  Line& request = uart.dma_rx_request();
  enable(468);
  ASSERT_TRUE(uart.receive('x'));
  EXPECT_FALSE(request.level()) << "DMAR clear";
  uart.read(kRdr);
  write32(uart, kCr3, kCr3Dmar);
  ASSERT_TRUE(uart.receive('y'));
  EXPECT_TRUE(request.level());
  EXPECT_EQ(uart.read(kRdr), std::uint32_t{'y'});
  EXPECT_FALSE(request.level());
  EXPECT_FALSE(uart.dma_tx_request().level()) << "DMAT clear";
}

}  // namespace

// --- the receiver on its RX input ("USART receiver") ---

// The far end of a line: frames put on the receiver's RX input at their own baud and format,
// edge by edge as scheduler events, as the chip's pin routing gives them.
class RxLine {
 public:
  RxLine(Scheduler& s, Usart& u) : sched_(s), uart_(u) {}
  // One frame from `at`: start bit, `data_bits` of `data` LSB first, the parity bit if `parity`
  // is 'E' or 'O', `stop_bits` high; `baud` bits per second. Returns the end of its stop bits.
  Time frame(Time at, unsigned data, unsigned data_bits = 8, char parity = 'N', unsigned stop_bits = 1,
             std::uint64_t baud = 115200) {
    std::vector<bool> bits{false};
    unsigned ones = 0;
    for (unsigned i = 0; i < data_bits; ++i) {
      bits.push_back((data >> i) & 1u);
      ones += (data >> i) & 1u;
    }
    if (parity != 'N') bits.push_back(((ones & 1u) != 0) != (parity == 'O'));
    for (unsigned i = 0; i < stop_bits; ++i) bits.push_back(true);
    for (std::size_t k = 0; k < bits.size(); ++k) level(at + static_cast<Time>(k * kS / baud), bits[k]);
    return at + static_cast<Time>(bits.size() * kS / baud);
  }
  void level(Time at, bool high) {
    sched_.at(at, [this, high] { uart_.rx().in.set(high); });
  }

 private:
  Scheduler& sched_;
  Usart& uart_;
};

// 54 MHz kernel clock, BRR 468: 115,384.6 baud, one bit 8.666 us, one sample clock 29.25 cycles.
TEST_F(UsartTest, ReceivedFramesAsTheReceiverSamplesThem) {
  const struct Case {
    const char* name;
    std::uint32_t cr1;  // format bits (M1, M0, PCE, PS, OVER8)
    std::uint32_t cr2;  // STOP
    std::uint32_t brr;
    // the sender
    unsigned data;
    unsigned data_bits;
    char parity;
    unsigned stop_bits;
    std::uint64_t baud;
    // what the receiver makes of it
    std::uint32_t rdr;
    std::uint32_t errors;  // PE, FE, NF
  } cases[] = {
      {"8N1 into 8N1", 0, 0, 468, 'A', 8, 'N', 1, 115200, 'A', 0},
      {"8N1 into 8N1, OVER8", kCr1Over8, 0, 0x3A2, 'z', 8, 'N', 1, 115200, 'z', 0},  // USARTDIV 936 / 2
      {"8N1 into 8N1, 2 stop bits", 0, 2u << 12, 468, 0x5A, 8, 'N', 1, 115200, 0x5A, 0},
      {"8N2 into 8N1", 0, 0, 468, 0xC3, 8, 'N', 2, 115200, 0xC3, 0},
      {"8N1 into 0.5 stop bit", 0, 1u << 12, 468, 'Q', 8, 'N', 1, 115200, 'Q', 0},
      {"8N1 into 7 bits, 0.5 stop bit: the stop bit is not sampled, no FE", kCr1M1, 1u << 12, 468, 0x41, 8, 'N', 1,
       115200, 0x41, 0},
      {"8N1 into 1.5 stop bits", 0, 3u << 12, 468, 0x96, 8, 'N', 1, 115200, 0x96, 0},
      {"9N1 into M = 01", kCr1M0, 0, 468, 0x1A5, 9, 'N', 1, 115200, 0x1A5, 0},
      {"7N1 into M = 10", kCr1M1, 0, 468, 0x55, 7, 'N', 1, 115200, 0x55, 0},
      {"7E1 into 8 bits with even parity", kCr1Pce, 0, 468, 0x41, 7, 'E', 1, 115200, 0x41, 0},
      {"7O1 into 8 bits with even parity", kCr1Pce, 0, 468, 0x41, 7, 'O', 1, 115200, 0xC1, kIsrPe},
      {"7O1 into 8 bits with odd parity", kCr1Pce | kCr1Ps, 0, 468, 0x41, 7, 'O', 1, 115200, 0xC1, 0},
      {"8E1 into 9 bits with even parity", kCr1M0 | kCr1Pce, 0, 468, 0x03, 8, 'E', 1, 115200, 0x03, 0},
      // A sender in another format: the receiver reads what its own sampling gives.
      {"8N1 into 7 bits: the 8th data bit low where the stop bit should be", kCr1M1, 0, 468, 0x41, 8, 'N', 1, 115200,
       0x41, kIsrFe},
      {"8N1 into 7 bits, 8th bit high", kCr1M1, 0, 468, 0xC1, 8, 'N', 1, 115200, 0x41, 0},
      {"9600 baud into 115200: every sample in the start bit and the low bits after it", 0, 0, 468, 0xF0, 8, 'N', 1,
       9600, 0x00, kIsrFe},
      {"8N1 into 9 bits: the stop bit read as the 9th bit, the idle line as the stop bit", kCr1M0, 0, 468, 0x81, 8, 'N',
       1, 115200, 0x181, 0},
  };
  for (const Case& c : cases) {
    Scheduler s;
    Usart u{s, "USART3", UsartVariant::Usart};
    u.kernel_clock().set(54'000'000);
    RxLine sender{s, u};
    write32(u, kBrr, c.brr);
    write32(u, kCr2, c.cr2);
    write32(u, kCr1, kCr1Ue | kCr1Re | c.cr1);
    s.run_until(1 * kUs);
    ASSERT_TRUE(u.read(kIsr) & kIsrReack) << c.name;
    const Time end = sender.frame(10 * kUs, c.data, c.data_bits, c.parity, c.stop_bits, c.baud);
    s.run_until(end + 20 * kUs);
    const std::uint32_t isr = u.read(kIsr);
    EXPECT_TRUE(isr & kIsrRxne) << c.name;
    EXPECT_EQ(isr & (kIsrPe | kIsrFe | kIsrNf | kIsrOre), c.errors) << c.name;
    EXPECT_EQ(u.read(kRdr), c.rdr) << c.name;
    EXPECT_FALSE(u.read(kIsr) & kIsrRxne) << c.name << ": reading RDR clears RXNE";
    EXPECT_FALSE(u.receiving()) << c.name;
  }
}

// RXNE rises with the third sample of the stop bit: 9.5 bits and one sample clock after the
// falling edge (8N1: 9 * 1872 + 936 + 117 quarter cycles of 54 MHz = 82.875 us); with 2 stop
// bits at the end of the first stop bit (10 bits, 86.666 us).
TEST_F(UsartTest, RxneRisesAtTheStopBitsSample) {
  for (const bool two : {false, true}) {
    Scheduler s;
    Usart u{s, "USART3", UsartVariant::Usart};
    u.kernel_clock().set(54'000'000);
    RxLine sender{s, u};
    write32(u, kBrr, 468);
    write32(u, kCr2, two ? 2u << 12 : 0u);
    write32(u, kCr1, kCr1Ue | kCr1Re);
    s.run_until(1 * kUs);
    const Time edge = 10 * kUs;
    sender.frame(edge, 'k', 8, 'N', 2);
    const Time due = edge + (two ? 86'666'666 : 82'875'000);
    s.run_until(due - 1);
    EXPECT_FALSE(u.read(kIsr) & kIsrRxne) << (two ? "2 stop bits" : "1 stop bit");
    s.run_until(due);
    EXPECT_TRUE(u.read(kIsr) & kIsrRxne) << (two ? "2 stop bits" : "1 stop bit");
    EXPECT_EQ(u.read(kRdr), std::uint32_t{'k'});
  }
}

// Back to back frames, read or not: overrun keeps the first word, the clear paths.
TEST_F(UsartTest, OverrunAndItsClearPathsOnTheLine) {
  const struct Case {
    const char* name;
    std::uint32_t cr3;
    std::function<void(Usart&)> between;  // after the first frame, before the second
    std::uint32_t rdr;                    // RDR after the second frame
    bool ore;
    bool rxne;
  } cases[] = {
      {"unread: ORE, RDR keeps the first word", 0, [](Usart&) {}, '1', true, true},
      {"read in between: no overrun", 0, [](Usart& u) { u.read(kRdr); }, '2', false, true},
      {"OVRDIS: the new word overwrites", kCr3Ovrdis, [](Usart&) {}, '2', false, true},
      {"RXFRQ in between: RXNE flushed, the next word taken", 0, [](Usart& u) { write32(u, kRqr, kRqrRxfrq); }, '2',
       false, true},
  };
  for (const Case& c : cases) {
    Scheduler s;
    Usart u{s, "USART3", UsartVariant::Usart};
    u.kernel_clock().set(54'000'000);
    RxLine sender{s, u};
    write32(u, kBrr, 468);
    write32(u, kCr3, c.cr3);
    write32(u, kCr1, kCr1Ue | kCr1Re);
    s.run_until(1 * kUs);
    const Time first_end = sender.frame(10 * kUs, '1');
    s.run_until(first_end);
    ASSERT_TRUE(u.read(kIsr) & kIsrRxne) << c.name;
    c.between(u);
    const Time second_end = sender.frame(first_end, '2');
    s.run_until(second_end);
    EXPECT_EQ((u.read(kIsr) & kIsrOre) != 0, c.ore) << c.name;
    EXPECT_EQ((u.read(kIsr) & kIsrRxne) != 0, c.rxne) << c.name;
    EXPECT_EQ(u.read(kRdr), c.rdr) << c.name;
    if (c.ore) {
      EXPECT_TRUE(u.read(kIsr) & kIsrOre) << c.name << ": reading RDR leaves ORE";
      write32(u, kIcr, kIsrOre);  // ORECF
      EXPECT_FALSE(u.read(kIsr) & kIsrOre) << c.name;
      // After the overrun the receiver goes on: the next word arrives.
      s.run_until(sender.frame(s.now(), '3'));
      EXPECT_EQ(u.read(kRdr), std::uint32_t{'3'}) << c.name;
    }
  }
}

// With 2 stop bits the word moves at the end of the first one; a start bit that comes before
// that (a sender with 1 stop bit, the receiver a little slower) is not missed.
TEST_F(UsartTest, TwoStopBitsTakeAStartBitBeforeTheWordMoved) {
  RxLine sender{sched, uart};
  write32(uart, kBrr, 470);  // 114,893 baud: the first stop bit ends 87.04 us after the edge
  write32(uart, kCr2, 2u << 12);
  write32(uart, kCr3, kCr3Ovrdis);
  write32(uart, kCr1, kCr1Ue | kCr1Re);
  run_for(1 * kUs);
  const Time first = 10 * kUs;
  const Time second = sender.frame(first, 'A');  // the next start bit at 86.8 us
  const Time end = sender.frame(second, 'B');
  run_to(second + 100 * kNs);
  ASSERT_TRUE(uart.receiving());
  EXPECT_FALSE(flag(kIsrRxne)) << "'A' still in the shift register";
  run_to(first + 87'100'000);
  ASSERT_TRUE(flag(kIsrRxne));
  EXPECT_EQ(uart.read(kRdr), std::uint32_t{'A'});
  EXPECT_TRUE(uart.receiving()) << "'B' is being received already";
  run_to(end + 10 * kUs);
  ASSERT_TRUE(flag(kIsrRxne));
  EXPECT_EQ(isr() & (kIsrFe | kIsrNf), 0u);
  EXPECT_EQ(uart.read(kRdr), std::uint32_t{'B'});
}

TEST_F(UsartTest, ReceiverTakesFramesOnlyWhileEnabledAndClocked) {
  RxLine sender{sched, uart};
  write32(uart, kBrr, 468);
  write32(uart, kCr1, kCr1Ue | kCr1Te);  // RE clear
  run_for(1 * kUs);
  run_to(sender.frame(sched.now(), 'a'));
  EXPECT_FALSE(flag(kIsrRxne)) << "RE clear";
  write32(uart, kCr1, kCr1Ue | kCr1Te | kCr1Re);
  run_for(1 * kUs);
  run_to(sender.frame(sched.now(), 'b'));
  ASSERT_TRUE(flag(kIsrRxne));
  EXPECT_EQ(uart.read(kRdr), std::uint32_t{'b'});

  // The kernel clock stops during a frame: the sampling stands still and goes on with the clock,
  // reading the line as it is by then (idle: the rest of the word reads as ones).
  const Time start = sched.now() + 10 * kUs;
  const Time end = sender.frame(start, 0x00);
  run_to(start + 31 * kUs);  // the start bit and data bits 0-2 sampled
  uart.kernel_clock().set(0);
  run_to(end + 1 * kMs);
  EXPECT_FALSE(flag(kIsrRxne));
  EXPECT_TRUE(uart.receiving());
  uart.kernel_clock().set(54'000'000);
  run_for(1 * kMs);
  EXPECT_FALSE(uart.receiving());
  ASSERT_TRUE(flag(kIsrRxne));
  EXPECT_EQ(uart.read(kRdr), 0xF8u) << "bits 0-2 low from the frame, 3-7 from the idle line";

  // UE cleared mid-frame drops it; the rest of the frame (no falling edge) starts nothing.
  const Time s2 = sched.now() + 10 * kUs;
  sender.frame(s2, 0xFF);
  run_to(s2 + 2 * kUs);
  write32(uart, kCr1, 0);
  write32(uart, kCr1, kCr1Ue | kCr1Re);
  run_for(1 * kMs);
  EXPECT_FALSE(flag(kIsrRxne));
  EXPECT_FALSE(uart.receiving());
}

TEST_F(UsartTest, NoiseFalseStartAndBreakOnTheLine) {
  RxLine sender{sched, uart};
  enable(468);
  const Time bit = 8'680'555;  // 115200 baud
  // A glitch of 200 ns across the middle samples of data bit 0 (an 'A' has it high): two samples
  // out of three still read high, NF is set with RXNE.
  Time t = 10 * kUs;
  sender.frame(t, 'A');
  sender.level(t + bit + bit / 2 - 50'000, false);
  sender.level(t + bit + bit / 2 + 150'000, true);
  run_to(t + 12 * bit);
  EXPECT_TRUE(flag(kIsrRxne));
  EXPECT_TRUE(flag(kIsrNf));
  EXPECT_FALSE(flag(kIsrFe));
  EXPECT_EQ(uart.read(kRdr), std::uint32_t{'A'});
  write32(uart, kIcr, kIsrNf);  // NCF
  EXPECT_FALSE(flag(kIsrNf));

  // A low pulse shorter than half a bit: a false start, nothing received, the next frame fine.
  t = sched.now() + 10 * kUs;
  sender.level(t, false);
  sender.level(t + 2 * kUs, true);
  run_to(t + 2 * bit);
  EXPECT_FALSE(uart.receiving());
  EXPECT_FALSE(flag(kIsrRxne));
  run_to(sender.frame(sched.now(), 'B'));
  EXPECT_EQ(uart.read(kRdr), std::uint32_t{'B'});
  EXPECT_EQ(isr() & (kIsrFe | kIsrNf | kIsrPe | kIsrOre), 0u);

  // A break (the line low for 20 bits): one frame of zeros with FE, then nothing until the line
  // goes high and falls again.
  t = sched.now() + 10 * kUs;
  sender.level(t, false);
  sender.level(t + 20 * bit, true);
  run_to(t + 30 * bit);
  EXPECT_TRUE(flag(kIsrFe));
  EXPECT_FALSE(flag(kIsrOre)) << "one frame only";
  EXPECT_EQ(uart.read(kRdr), 0u);
}

TEST_F(UsartTest, IdleAfterALineFrameAndNotBetweenBackToBackFrames) {
  RxLine sender{sched, uart};
  enable(468);
  Time t = 10 * kUs;
  for (int i = 0; i < 5; ++i) t = sender.frame(t, 'a' + i);
  Time seen_idle = 0;
  while (sched.now() < t + 200 * kUs) {
    run_for(1 * kUs);
    if (flag(kIsrIdle) && seen_idle == 0) seen_idle = sched.now();
    if (flag(kIsrRxne)) uart.read(kRdr);
  }
  EXPECT_GT(seen_idle, t) << "no IDLE inside the burst";
  EXPECT_LT(seen_idle, t + 100 * kUs) << "IDLE about one frame after the last stop bit";
}

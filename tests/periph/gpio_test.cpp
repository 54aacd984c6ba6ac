// GPIO ports against RM0385 section 6.
#include "periph/gpio.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::gpio;
using periph_test::write16;
using periph_test::write32;
using periph_test::write8;

struct PortReset {
  unsigned port;
  std::uint32_t moder, ospeedr, pupdr, idr;
};

// RM0385 6.4: ports A and B start with their debug pins (PA13 SWDIO, PA14 SWCLK, PA15 JTDI,
// PB3 JTDO/SWO, PB4 NJTRST) in alternate function; IDR shows the pulled-up pins high.
const PortReset kPortResets[] = {
    {kPortA, 0xA8000000, 0x0C000000, 0x64000000, 0xA000},
    {kPortB, 0x00000280, 0x000000C0, 0x00000100, 0x0010},
    {kPortC, 0, 0, 0, 0},
    {kPortD, 0, 0, 0, 0},
    {kPortE, 0, 0, 0, 0},
    {kPortF, 0, 0, 0, 0},
    {kPortG, 0, 0, 0, 0},
    {kPortH, 0, 0, 0, 0},
    {kPortI, 0, 0, 0, 0},
    {kPortJ, 0, 0, 0, 0},
    {kPortK, 0, 0, 0, 0},
};

TEST(GpioReset, EveryRegisterOfEveryPort) {
  Scheduler s;
  for (const auto& c : kPortResets) {
    Gpio g{s, c.port};
    const std::string n{g.name()};
    EXPECT_EQ(n, std::string("GPIO") + static_cast<char>('A' + c.port));
    EXPECT_EQ(g.read(kModer), c.moder) << n;
    EXPECT_EQ(g.read(kOtyper), 0u) << n;
    EXPECT_EQ(g.read(kOspeedr), c.ospeedr) << n;
    EXPECT_EQ(g.read(kPupdr), c.pupdr) << n;
    EXPECT_EQ(g.read(kIdr), c.idr) << n;
    EXPECT_EQ(g.read(kOdr), 0u) << n;
    EXPECT_EQ(g.read(kBsrr), 0u) << n;
    EXPECT_EQ(g.read(kLckr), 0u) << n;
    EXPECT_EQ(g.read(kAfrl), 0u) << n;
    EXPECT_EQ(g.read(kAfrh), 0u) << n;
  }
  EXPECT_THROW(Gpio(s, 11), std::out_of_range);
}

class GpioTest : public ::testing::Test {
 protected:
  GpioTest() {
    for (unsigned pin = 0; pin < kGpioPinCount; ++pin)
      port.pin(pin).subscribe([this, pin](bool level) { changes.emplace_back(pin, level, sched.now()); });
  }
  void set_mode(unsigned pin, PinMode m) {
    const std::uint32_t moder = port.read(kModer) & ~(3u << (2 * pin));
    write32(port, kModer, moder | (static_cast<std::uint32_t>(m) << (2 * pin)));
  }
  void set_pull(unsigned pin, Pull p) {
    const std::uint32_t pupdr = port.read(kPupdr) & ~(3u << (2 * pin));
    write32(port, kPupdr, pupdr | (static_cast<std::uint32_t>(p) << (2 * pin)));
  }

  Scheduler sched;
  Gpio port{sched, kPortB};
  std::vector<std::tuple<unsigned, bool, Time>> changes;
};

TEST_F(GpioTest, BsrrSetsAndResetsAndSetWins) {
  write32(port, kBsrr, 0x00000081);  // set 0 and 7
  EXPECT_EQ(port.read(kOdr), 0x0081u);
  write32(port, kBsrr, 0x00010000);  // reset 0
  EXPECT_EQ(port.read(kOdr), 0x0080u);
  write32(port, kBsrr, 0x40004000);  // set and reset 14 together: set wins
  EXPECT_EQ(port.read(kOdr), 0x4080u);
  EXPECT_EQ(port.read(kBsrr), 0u) << "write-only";
}

TEST_F(GpioTest, BsrrHalfWordAndByteWrites) {
  write16(port, kBsrr, 0x4081);  // lower half: set 0, 7, 14
  EXPECT_EQ(port.read(kOdr), 0x4081u);
  write16(port, kBsrr + 2, 0x0080);  // upper half: reset 7
  EXPECT_EQ(port.read(kOdr), 0x4001u);
  write8(port, kBsrr + 1, 0x01);  // set 8
  EXPECT_EQ(port.read(kOdr), 0x4101u);
  write8(port, kBsrr + 3, 0x40);  // reset 14
  EXPECT_EQ(port.read(kOdr), 0x0101u);
}

TEST_F(GpioTest, OdrHalfWordWriteLeavesTheRest) {
  write32(port, kOdr, 0xFFFF);
  write8(port, kOdr + 1, 0x00);
  EXPECT_EQ(port.read(kOdr), 0x00FFu);
  write32(port, kOdr, 0xFFFFFFFF);
  EXPECT_EQ(port.read(kOdr), 0xFFFFu) << "bits 31:16 reserved";
}

struct LevelCase {
  const char* what;
  PinMode mode;
  bool open_drain;
  Pull pull;
  bool odr;
  int board;  // -1: not driven by the board
  bool level;
};

const LevelCase kLevels[] = {
    {"input driven high", PinMode::Input, false, Pull::None, false, 1, true},
    {"input driven low against pull-up", PinMode::Input, false, Pull::Up, false, 0, false},
    {"undriven input, pull-up", PinMode::Input, false, Pull::Up, false, -1, true},
    {"undriven input, pull-down", PinMode::Input, false, Pull::Down, false, -1, false},
    {"undriven input, no pull", PinMode::Input, false, Pull::None, false, -1, false},
    {"push-pull output 1", PinMode::Output, false, Pull::None, true, -1, true},
    {"push-pull output 0 against the board", PinMode::Output, false, Pull::None, false, 1, false},
    {"open-drain output 0", PinMode::Output, true, Pull::Up, false, -1, false},
    {"open-drain output released, pull-up", PinMode::Output, true, Pull::Up, true, -1, true},
    {"open-drain output released, board low", PinMode::Output, true, Pull::Up, true, 0, false},
    {"analog reads 0", PinMode::Analog, false, Pull::None, false, 1, false},
    {"alternate, undriven, pull-up", PinMode::Alternate, false, Pull::Up, false, -1, true},
};

TEST_F(GpioTest, IdrShowsThePinLevel) {
  constexpr unsigned kPin = 9;
  for (const auto& c : kLevels) {
    set_mode(kPin, c.mode);
    write32(port, kOtyper, c.open_drain ? bit(kPin) : 0);
    set_pull(kPin, c.pull);
    write32(port, kBsrr, c.odr ? bit(kPin) : bit(kPin + 16));
    if (c.board < 0)
      port.release_input(kPin);
    else
      port.set_input(kPin, c.board == 1);
    EXPECT_EQ((port.read(kIdr) >> kPin) & 1, c.level ? 1u : 0u) << c.what;
    EXPECT_EQ(port.level(kPin), c.level) << c.what;
  }
}

TEST_F(GpioTest, IdrIsReadOnly) {
  write32(port, kIdr, 0xFFFF);
  EXPECT_EQ(port.read(kIdr), 0x0010u);
}

TEST_F(GpioTest, LevelChangesArePublishedWithTheirTime) {
  set_mode(7, PinMode::Output);
  set_mode(14, PinMode::Output);
  changes.clear();
  sched.run_until(5 * kMs);
  write32(port, kBsrr, bit(7));
  write32(port, kBsrr, bit(7));  // no change: nothing published
  sched.run_until(7 * kMs);
  write32(port, kOdr, bit(14));  // 7 falls, 14 rises
  using C = std::tuple<unsigned, bool, Time>;
  EXPECT_EQ(changes, (std::vector<C>{{7, true, 5 * kMs}, {7, false, 7 * kMs}, {14, true, 7 * kMs}}));
}

TEST_F(GpioTest, InputChangesArePublishedToo) {
  port.set_input(13, true);
  port.set_input(13, true);
  port.set_input(13, false);
  using C = std::tuple<unsigned, bool, Time>;
  EXPECT_EQ(changes, (std::vector<C>{{13, true, 0}, {13, false, 0}}));
}

TEST_F(GpioTest, ModeChangeThatMovesThePinIsPublished) {
  port.set_input(0, true);
  changes.clear();
  set_mode(0, PinMode::Output);  // ODR 0 now drives the pin
  using C = std::tuple<unsigned, bool, Time>;
  EXPECT_EQ(changes, (std::vector<C>{{0, false, 0}}));
}

TEST_F(GpioTest, ModeAndAlternateFunctionQueries) {
  Gpio d{sched, kPortD};
  // PD8, PD9 in AF7 (USART3), pull-up, very high speed.
  write32(d, kModer, (2u << 16) | (2u << 18));
  write32(d, kAfrh, 0x77);
  write32(d, kPupdr, (1u << 16) | (1u << 18));
  write32(d, kOspeedr, (3u << 16) | (3u << 18));
  EXPECT_EQ(d.mode(8), PinMode::Alternate);
  EXPECT_EQ(d.alternate_function(8), 7u);
  EXPECT_EQ(d.alternate_function(9), 7u);
  EXPECT_EQ(d.alternate_function(10), 0u);
  EXPECT_EQ(d.pull(9), Pull::Up);
  EXPECT_EQ(d.speed(8), 3u);
  EXPECT_EQ(d.mode(7), PinMode::Input);
  write32(d, kAfrl, 0xB0000000);
  EXPECT_EQ(d.alternate_function(7), 11u);
  EXPECT_TRUE(d.level(8)) << "pull-up, nothing drives it";
  d.set_alternate_output(8, false);
  EXPECT_FALSE(d.level(8));
}

// The lines the chip wires a port through: the alternate function selected on a pin, whether the
// port drives a pin high as an output (an LED lights), whether anything sets a pin's level.
TEST_F(GpioTest, SelectionDriveAndFloatingAreLines) {
  Line& af7 = port.function_selected(10, 7);  // PB10: USART3_TX in AF7
  EXPECT_FALSE(af7.level());
  write32(port, kAfrh, 7u << 8);
  EXPECT_FALSE(af7.level()) << "still an input";
  set_mode(10, PinMode::Alternate);
  EXPECT_TRUE(af7.level());
  write32(port, kAfrh, 4u << 8);  // I2C2_SCL instead
  EXPECT_FALSE(af7.level());
  EXPECT_TRUE(port.function_selected(10, 4).level());
  EXPECT_THROW(port.function_selected(10, 16), std::out_of_range);

  EXPECT_TRUE(port.floating(5).level()) << "an input: no pull, nothing drives it";
  set_pull(5, Pull::Down);
  EXPECT_FALSE(port.floating(5).level());
  port.set_input(6, false);
  EXPECT_FALSE(port.floating(6).level()) << "the board drives it";
  port.release_input(6);
  EXPECT_TRUE(port.floating(6).level());
  set_mode(6, PinMode::Output);
  EXPECT_FALSE(port.floating(6).level()) << "push-pull drives both levels";
  EXPECT_FALSE(port.driven_high(6).level());
  write32(port, kBsrr, bit(6));
  EXPECT_TRUE(port.driven_high(6).level());
  write32(port, kOtyper, bit(6));  // open drain: a 1 releases the pin
  EXPECT_FALSE(port.driven_high(6).level());
  EXPECT_TRUE(port.floating(6).level());
}

// RM0385 6.4.8 (GPIO port configuration lock register): WR LCKK=1, WR LCKK=0, WR LCKK=1, each
// with the same LCK[15:0], then RD LCKR completes the lock; a second read shows LCKK=1 (the older
// families' manual gives the two reads as "Read 0, Read 1").
TEST_F(GpioTest, LockSequenceFreezesTheConfiguration) {
  const std::uint32_t key = bit(7);
  write32(port, kLckr, kLckrLckk | key);
  write32(port, kLckr, key);
  write32(port, kLckr, kLckrLckk | key);
  EXPECT_FALSE(port.pin_locked(7)) << "the read is a step of the sequence";
  EXPECT_FALSE(port.read_is_stable(kLckr)) << "the read that is due has an effect";
  EXPECT_EQ(port.read(kLckr), key) << "the completing read still shows LCKK 0";
  EXPECT_TRUE(port.read_is_stable(kLckr));
  EXPECT_EQ(port.read(kLckr), kLckrLckk | key);
  EXPECT_TRUE(port.pin_locked(7));
  const std::uint32_t moder = port.read(kModer);
  write32(port, kModer, 0xFFFFFFFF);
  EXPECT_EQ((port.read(kModer) >> 14) & 3, (moder >> 14) & 3) << "pin 7 frozen";
  EXPECT_EQ((port.read(kModer) >> 16) & 3, 3u) << "pin 8 free";
  write32(port, kLckr, 0);
  EXPECT_EQ(port.read(kLckr), kLckrLckk | key) << "locked until reset";
}

struct LockSequenceCase {
  const char* what;
  std::vector<std::uint32_t> writes;  // LCKR words
  bool locks;                         // after the writes and one read of LCKR
};

const LockSequenceCase kLockSequences[] = {
    {"right", {kLckrLckk | bit(1), bit(1), kLckrLckk | bit(1)}, true},
    {"LCK changed in the middle", {kLckrLckk | bit(1), bit(2), kLckrLckk | bit(1)}, false},
    {"LCK changed at the end", {kLckrLckk | bit(1), bit(1), kLckrLckk | bit(2)}, false},
    {"LCKK 0 first", {bit(1), bit(1), kLckrLckk | bit(1)}, false},
    {"a write where the read is due", {kLckrLckk | bit(1), bit(1), kLckrLckk | bit(1), kLckrLckk | bit(1)}, false},
    {"an aborted try, then a right one", {kLckrLckk | bit(1), kLckrLckk | bit(1), bit(1), kLckrLckk | bit(1)}, true},
};

TEST_F(GpioTest, LockSequenceSteps) {
  for (const auto& c : kLockSequences) {
    Gpio g{sched, kPortC};
    for (std::uint32_t w : c.writes) write32(g, kLckr, w);
    (void)g.read(kLckr);
    EXPECT_EQ((g.read(kLckr) & kLckrLckk) != 0, c.locks) << c.what;
    EXPECT_EQ(g.pin_locked(1), c.locks) << c.what;
  }
}

TEST_F(GpioTest, ThreeWritesWithoutTheReadDoNotLock) {
  write32(port, kLckr, kLckrLckk | bit(7));
  write32(port, kLckr, bit(7));
  write32(port, kLckr, kLckrLckk | bit(7));
  set_mode(7, PinMode::Output);  // an access to another register is no step of the sequence
  EXPECT_EQ(port.mode(7), PinMode::Output) << "not locked yet";
  write16(port, kLckr, static_cast<std::uint16_t>(bit(7)));  // a half-word access aborts
  (void)port.read(kLckr);
  EXPECT_FALSE(port.pin_locked(7));
}

TEST_F(GpioTest, BadPinsAreRefused) {
  EXPECT_THROW(port.set_input(16, true), std::out_of_range);
  EXPECT_THROW(port.mode(16), std::out_of_range);
  EXPECT_EQ(port.read(kIdr), 0x0010u) << "nothing changed";
}

TEST_F(GpioTest, PortResetRestoresTheRegistersAndPublishesMovedPins) {
  set_mode(7, PinMode::Output);
  write32(port, kBsrr, bit(7));
  write32(port, kLckr, kLckrLckk | bit(7));
  write32(port, kLckr, bit(7));
  write32(port, kLckr, kLckrLckk | bit(7));
  (void)port.read(kLckr);
  ASSERT_TRUE(port.pin_locked(7));
  port.set_input(2, true);
  changes.clear();
  port.reset();
  EXPECT_EQ(port.read(kModer), 0x00000280u);
  EXPECT_EQ(port.read(kLckr), 0u);
  EXPECT_EQ(port.read(kIdr), 0x0014u) << "PB2 still driven by the board, PB4 pulled up";
  using C = std::tuple<unsigned, bool, Time>;
  EXPECT_EQ(changes, (std::vector<C>{{7, false, 0}}));
}

}  // namespace

namespace {

// Alternate functions without a register block of their own, which no model drives: the clock
// outputs on PA8 (MCO1) and PC9 (MCO2) in AF0 (RM0385 RCC_CFGR MCO1 / MCO2), and EVENTOUT in
// AF15 on any pin (the datasheet's alternate function table). Each is reported once, when a pin
// is in alternate-function mode with it; the debug pins that start in AF0 are not.
struct FunctionCase {
  unsigned port, pin, af;
  const char* notice;  // "" for none
};

const FunctionCase kFunctions[] = {
    {kPortA, 8, 0, "GPIOA AFRH.AFRH8 = AF0 (MCO1) (0x40020024 bits 3:0) is not modelled: kept, no effect"},
    {kPortC, 9, 0, "GPIOC AFRH.AFRH9 = AF0 (MCO2) (0x40020824 bits 7:4) is not modelled: kept, no effect"},
    {kPortB, 7, 15, "GPIOB AFRL.AFRL7 = AF15 (EVENTOUT) (0x40020420 bits 31:28) is not modelled: kept, no effect"},
    {kPortA, 9, 0, ""},   // AF0 on a pin with no system function there
    {kPortD, 8, 7, ""},   // USART3_TX: the chip's serial lines drive it
    {kPortA, 13, 0, ""},  // SWDIO, as at reset
};

TEST(GpioFunctions, UndrivenSystemFunctionsAreReportedOnce) {
  for (const auto& c : kFunctions) {
    Scheduler s;
    Gpio g{s, c.port};
    std::vector<std::string> notices;
    g.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40020000 + 0x400 * c.port);
    const std::uint32_t afr = c.pin < 8 ? kAfrl : kAfrh;
    write32(g, afr, c.af << (4 * (c.pin % 8)));
    EXPECT_TRUE(notices.empty()) << "not yet in alternate-function mode";
    write32(g, kModer, (g.read(kModer) & ~(3u << (2 * c.pin))) | (2u << (2 * c.pin)));
    write32(g, kModer, g.read(kModer));
    if (c.notice[0] == '\0') {
      EXPECT_TRUE(notices.empty()) << c.pin;
    } else {
      ASSERT_EQ(notices.size(), 1u) << c.notice;
      EXPECT_EQ(notices[0], c.notice);
    }
  }
}

}  // namespace

// The board around the chip, as the front end relies on it: clock gates, the key's timeline,
// the LEDs, the serial line behind PD8's pin function, the fault switches, and stopping a run
// on what the board sees. A tiny image (vector table and an endless loop) keeps the core idle;
// the registers are driven through the machine's debug access, as the core would.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "elf_fixture.h"

namespace {

using sim::Board;
using sim::kMs;
using sim::kUs;
using sim::Led;
using sim::Time;

constexpr std::uint32_t kRccAhb1enr = 0x40023830;
constexpr std::uint32_t kRccApb1enr = 0x40023840;
constexpr std::uint32_t kRccApb2enr = 0x40023844;
constexpr std::uint32_t kGpioB = 0x40020400;
constexpr std::uint32_t kGpioD = 0x40020C00;
constexpr std::uint32_t kModer = 0x00, kOtyper = 0x04, kPupdr = 0x0C, kOdr = 0x14, kBsrr = 0x18, kAfrh = 0x24;
constexpr std::uint32_t kUsart3 = 0x40004800;
constexpr std::uint32_t kCr1 = 0x00, kBrr = 0x0C, kIsr = 0x1C, kTdr = 0x28;

std::unique_ptr<Board> idle_board(const sim::Faults& faults = {}) {
  auto board = std::make_unique<Board>(faults);
  const auto elf = fixture::make_elf(EM_ARM, {{0x08000000, fixture::vector_table_and_loop()}});
  board->load(sim::ElfImage::parse(elf));
  return board;
}

void set_bits(Board& b, std::uint32_t address, std::uint32_t bits) {
  b.machine().write32(address, b.machine().read32(address) | bits);
}

// A pin's field of `width` bits set to `value`, the rest of the register kept.
void set_field(Board& b, std::uint32_t address, unsigned pin, unsigned width, std::uint32_t value) {
  const std::uint32_t mask = ((1u << width) - 1) << (pin * width);
  b.machine().write32(address, (b.machine().read32(address) & ~mask) | (value << (pin * width)));
}

// --- clock gates: a write to an unclocked block is lost, as on the chip ---

struct Gate {
  const char* name;
  std::uint32_t reg;    // a plain read-write register of the block
  std::uint32_t value;  // a value it keeps
  std::uint32_t enr;    // the RCC enable register ...
  unsigned bit;         // ... and its bit
};

class GateTest : public ::testing::TestWithParam<Gate> {};

TEST_P(GateTest, WriteLostUntilClocked) {
  const Gate& g = GetParam();
  auto b = idle_board();
  b->machine().write32(g.reg, g.value);
  set_bits(*b, g.enr, 1u << g.bit);
  EXPECT_NE(b->machine().read32(g.reg), g.value) << "the write to the unclocked block was kept";
  b->machine().write32(g.reg, g.value);
  EXPECT_EQ(b->machine().read32(g.reg), g.value);
}

INSTANTIATE_TEST_SUITE_P(Board, GateTest,
                         ::testing::Values(Gate{"GPIOA", 0x40020000 + kOdr, 0x1234, kRccAhb1enr, 0},
                                           Gate{"GPIOB", kGpioB + kOdr, 0x1234, kRccAhb1enr, 1},
                                           Gate{"GPIOD", kGpioD + kOdr, 0x1234, kRccAhb1enr, 3},
                                           Gate{"GPIOK", 0x40022800 + kOdr, 0x1234, kRccAhb1enr, 10},
                                           Gate{"SYSCFG", 0x40013808, 0x1234, kRccApb2enr, 14},
                                           Gate{"USART3", kUsart3 + kBrr, 0x1234, kRccApb1enr, 18},
                                           Gate{"PWR", 0x40007000, 0x0000C100, kRccApb1enr, 28}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peripheral reset bit in RCC xRSTR returns its block to the reset values.
struct ResetCase {
  const char* name;
  std::uint32_t rstr;
  unsigned bit;
  std::uint32_t reg;
  std::uint32_t value;
  std::uint32_t reset_value;
};

class PeripheralResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(PeripheralResetTest, ReturnsTheBlockToItsResetValues) {
  const ResetCase& c = GetParam();
  auto b = idle_board();
  b->machine().write32(kRccAhb1enr, 0x7FF);
  b->machine().write32(kRccApb1enr, (1u << 18) | (1u << 28));
  b->machine().write32(kRccApb2enr, 1u << 14);
  b->machine().write32(c.reg, c.value);
  ASSERT_EQ(b->machine().read32(c.reg), c.value);
  b->machine().write32(c.rstr, 1u << c.bit);
  b->machine().write32(c.rstr, 0);
  EXPECT_EQ(b->machine().read32(c.reg), c.reset_value);
}

INSTANTIATE_TEST_SUITE_P(Board, PeripheralResetTest,
                         ::testing::Values(ResetCase{"GPIOC", 0x40023810, 2, 0x40020800 + kOdr, 0x1234, 0},
                                           ResetCase{"SYSCFG", 0x40023824, 14, 0x40013808, 0x1234, 0},
                                           ResetCase{"USART3", 0x40023820, 18, kUsart3 + kBrr, 0x1234, 0},
                                           ResetCase{"PWR", 0x40023820, 28, 0x40007000, 0x0000C100, 0x0000C000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Resetting port B lets go of the LEDs.
TEST(BoardReset, PortBResetTurnsTheLedsOff) {
  auto b = idle_board();
  set_bits(*b, kRccAhb1enr, 1u << 1);
  set_field(*b, kGpioB + kModer, 7, 2, 1);
  b->machine().write32(kGpioB + kBsrr, 1u << 7);
  ASSERT_TRUE(b->led(Led::Blue));
  b->machine().write32(0x40023810, 1u << 1);  // AHB1RSTR GPIOBRST
  b->machine().write32(0x40023810, 0);
  EXPECT_FALSE(b->led(Led::Blue));
  ASSERT_EQ(b->led_changes().size(), 2u);
  EXPECT_FALSE(b->led_changes().back().on);
}

TEST(BoardClocks, RccAndFlashAlwaysClocked) {
  auto b = idle_board();
  b->machine().write32(0x40023C00, 0x5);  // FLASH ACR: 5 wait states
  EXPECT_EQ(b->machine().read32(0x40023C00) & 0xF, 0x5u);
  b->machine().write32(kRccAhb1enr, 0x2);
  EXPECT_EQ(b->machine().read32(kRccAhb1enr) & 0x7FF, 0x2u);
  EXPECT_EQ(b->chip().rcc().hse_hz(), 8'000'000u);  // the default board's 8 MHz crystal
}

// --- the key ---

struct Edge {
  Time at;
  bool high;
};

std::vector<Edge> key_edges(const Board& b) {
  std::vector<Edge> edges;
  for (const auto& c : b.pin_changes('C', 13)) edges.push_back({c.time, c.high});
  return edges;
}

void expect_edges(const Board& b, const std::vector<Edge>& want) {
  const auto got = key_edges(b);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].at, want[i].at) << "edge " << i;
    EXPECT_EQ(got[i].high, want[i].high) << "edge " << i;
  }
}

TEST(BoardKey, PressIsHighForTheHold) {
  auto b = idle_board();
  EXPECT_FALSE(b->key());
  EXPECT_FALSE(b->pin_level('C', 13));  // released: low, with no pull resistor in the pin
  b->press(2 * kMs, 30 * kMs);
  b->run_until(10 * kMs);
  EXPECT_TRUE(b->key());
  EXPECT_TRUE(b->pin_level('C', 13));
  b->run_until(40 * kMs);
  expect_edges(*b, {{2 * kMs, true}, {32 * kMs, false}});
}

TEST(BoardKey, BounceIsPulsesThenAHeldEdge) {
  auto b = idle_board();
  b->bounce(5 * kMs, 3, 20 * kMs);
  b->run_until(30 * kMs);
  expect_edges(*b, {{5 * kMs, true},
                    {5 * kMs + 50 * kUs, false},
                    {5 * kMs + 100 * kUs, true},
                    {5 * kMs + 150 * kUs, false},
                    {5 * kMs + 200 * kUs, true},
                    {5 * kMs + 200 * kUs + 20 * kMs, false}});
  EXPECT_THROW(b->bounce(40 * kMs, 0), std::invalid_argument);
  EXPECT_THROW(b->press(~Time{0} - kMs, 2 * kMs), std::invalid_argument);
  EXPECT_THROW(b->bounce(~Time{0} - 10 * kMs, 1000, kMs), std::invalid_argument);
  b->run_until(40 * kMs);
  EXPECT_EQ(key_edges(*b).size(), 6u);  // the refused ones scheduled nothing
}

TEST(BoardKey, RunUntilStopsWhereTheConditionHolds) {
  auto b = idle_board();
  b->set_key(3 * kMs, true);
  EXPECT_TRUE(b->run_until([&] { return b->key(); }, 1 * sim::kS));
  EXPECT_GE(b->now(), 3 * kMs);
  EXPECT_LT(b->now(), 3 * kMs + 10 * kUs);
  EXPECT_FALSE(b->run_until([] { return false; }, 20 * kMs));
  EXPECT_EQ(b->now(), 20 * kMs);
}

// On the real image: the run stops right at the frame that makes the condition true, and goes on
// from there as if it had not stopped.
TEST(BoardRun, StopsAtTheLastBannerFrame) {
  if (!std::filesystem::exists(FIRMWARE_ELF_PATH)) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH;
  Board b;
  b.load(FIRMWARE_ELF_PATH);
  ASSERT_TRUE(b.run_until([&] { return b.serial_frames().size() >= 42; }, 1 * sim::kS));
  ASSERT_EQ(b.serial_frames().size(), 42u);
  EXPECT_GE(b.now(), b.serial_frames().back().start);
  EXPECT_LT(b.now(), b.serial_frames().back().start + b.serial_frames().back().bit_time);
  EXPECT_EQ(b.serial_text(), std::string("This is a test program! \r\n\t\t--by Ardune\r\n\0", 42));

  Board straight;
  straight.load(FIRMWARE_ELF_PATH);
  b.press(300 * kMs);
  straight.press(300 * kMs);
  b.run_until(700 * kMs);
  straight.run_until(700 * kMs);
  ASSERT_EQ(b.serial_frames().size(), 65u);
  ASSERT_EQ(straight.serial_frames().size(), 65u);
  for (std::size_t i = 0; i < 65; ++i) EXPECT_EQ(b.serial_frames()[i].start, straight.serial_frames()[i].start) << i;
  EXPECT_EQ(b.machine().instructions(), straight.machine().instructions());
}

// --- the LEDs: lit while the pin drives high ---

TEST(BoardLeds, FollowWhatThePinsDrive) {
  auto b = idle_board();
  set_bits(*b, kRccAhb1enr, 1u << 1);
  set_field(*b, kGpioB + kModer, 7, 2, 1);   // PB7 output
  set_field(*b, kGpioB + kModer, 14, 2, 1);  // PB14 output
  EXPECT_TRUE(b->led_changes().empty());
  b->machine().write32(kGpioB + kBsrr, 1u << 7);
  EXPECT_TRUE(b->led(Led::Blue));
  EXPECT_FALSE(b->led(Led::Red));
  b->machine().write32(kGpioB + kBsrr, (1u << (7 + 16)) | (1u << 14));
  EXPECT_FALSE(b->led(Led::Blue));
  EXPECT_TRUE(b->led(Led::Red));
  set_bits(*b, kGpioB + kOtyper, 1u << 14);  // open drain: a 1 drives nothing
  EXPECT_FALSE(b->led(Led::Red));

  // PB0 pulled up as an input reads high but lights nothing; as an output at 1 it does.
  set_field(*b, kGpioB + kPupdr, 0, 2, 1);
  set_bits(*b, kGpioB + kOdr, 1u << 0);
  EXPECT_TRUE(b->pin_level('B', 0));
  EXPECT_FALSE(b->led(Led::Green));
  set_field(*b, kGpioB + kModer, 0, 2, 1);
  EXPECT_TRUE(b->led(Led::Green));

  const auto& c = b->led_changes();
  ASSERT_EQ(c.size(), 5u);
  const std::pair<Led, bool> want[] = {
      {Led::Blue, true}, {Led::Blue, false}, {Led::Red, true}, {Led::Red, false}, {Led::Green, true}};
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].led, want[i].first) << i;
    EXPECT_EQ(c[i].on, want[i].second) << i;
  }
}

// --- the serial line: only through PD8 in AF7 ---

TEST(BoardSerial, FramesReachTheLineOnlyThroughPd8InAf7) {
  auto b = idle_board();
  std::string heard;
  b->on_serial = [&](const sim::SerialFrame& f) { heard.push_back(static_cast<char>(f.byte)); };
  set_bits(*b, kRccAhb1enr, 1u << 3);
  set_bits(*b, kRccApb1enr, 1u << 18);
  b->machine().write32(kUsart3 + kBrr, 139);  // 16 MHz HSI / 139: 115,107 baud
  b->machine().write32(kUsart3 + kCr1, 0x9);  // UE, TE
  b->run_until(1 * kMs);                      // TEACK, then the idle frame
  ASSERT_NE(b->machine().read32(kUsart3 + kIsr) & (1u << 21), 0u);

  auto send = [&](char c, Time until) {
    b->machine().write32(kUsart3 + kTdr, static_cast<std::uint8_t>(c));
    b->run_until(until);
  };
  send('A', 2 * kMs);  // PD8 still an input
  EXPECT_TRUE(b->serial_frames().empty());
  EXPECT_EQ(b->frames_lost(), 1u);

  set_field(*b, kGpioD + kModer, 8, 2, 2);  // alternate function
  set_field(*b, kGpioD + kAfrh, 0, 4, 7);   // AF7: USART3 TX
  const Time sent_at = b->now();
  send('B', 3 * kMs);
  ASSERT_EQ(b->serial_frames().size(), 1u);
  EXPECT_EQ(b->serial_frames()[0].byte, 'B');
  EXPECT_EQ(b->serial_frames()[0].bit_time, 8'687'500u);  // 139 / 16 MHz, in ps
  EXPECT_GE(b->serial_frames()[0].start, sent_at);
  EXPECT_LT(b->serial_frames()[0].start, sent_at + 10 * kUs);

  set_field(*b, kGpioD + kAfrh, 0, 4, 8);  // AF8 is not USART3's
  send('C', 4 * kMs);
  set_field(*b, kGpioD + kAfrh, 0, 4, 7);
  set_field(*b, kGpioD + kModer, 8, 2, 1);  // a plain output
  send('D', 5 * kMs);
  EXPECT_EQ(b->serial_text(), "B");
  EXPECT_EQ(heard, "B");
  EXPECT_EQ(b->frames_lost(), 3u);
}

// --- fault switches reach the models ---

struct Switch {
  const char* name;
  bool sim::Faults::*field;
  std::function<bool(Board&)> model_has_it;
};

class FaultSwitchTest : public ::testing::TestWithParam<Switch> {};

TEST_P(FaultSwitchTest, ReachesItsModel) {
  const Switch& s = GetParam();
  auto clean = idle_board();
  EXPECT_FALSE(s.model_has_it(*clean));
  sim::Faults faults;
  faults.*s.field = true;
  auto faulty = idle_board(faults);
  EXPECT_TRUE(s.model_has_it(*faulty));
  EXPECT_TRUE(faulty->faults().*s.field);
}

INSTANTIATE_TEST_SUITE_P(
    Board, FaultSwitchTest,
    ::testing::Values(
        Switch{"no_hse", &sim::Faults::no_hse, [](Board& b) { return b.chip().rcc().faults.no_hse; }},
        Switch{"pll_no_lock", &sim::Faults::pll_no_lock, [](Board& b) { return b.chip().rcc().faults.pll_no_lock; }},
        Switch{"switch_stuck", &sim::Faults::switch_stuck, [](Board& b) { return b.chip().rcc().faults.switch_stuck; }},
        Switch{"overdrive_stuck", &sim::Faults::overdrive_stuck,
               [](Board& b) { return b.chip().pwr().faults.overdrive_stuck; }},
        Switch{"odswitch_stuck", &sim::Faults::odswitch_stuck,
               [](Board& b) { return b.chip().pwr().faults.odswitch_stuck; }},
        Switch{"latency_stuck", &sim::Faults::latency_stuck,
               [](Board& b) { return b.chip().flash().faults.latency_stuck; }},
        Switch{"tx_stuck", &sim::Faults::tx_stuck, [](Board& b) { return b.chip().usart(3).faults.tx_stuck; }},
        Switch{"no_teack", &sim::Faults::no_teack, [](Board& b) { return b.chip().usart(3).faults.no_teack; }},
        Switch{"rng_seed_error", &sim::Faults::rng_seed_error,
               [](Board& b) { return b.chip().rng().faults.seed_error; }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- loading ---

TEST(BoardLoad, OnceAndWithSymbols) {
  auto b = idle_board();
  ASSERT_NE(b->image(), nullptr);
  EXPECT_THROW(
      b->load(sim::ElfImage::parse(fixture::make_elf(EM_ARM, {{0x08000000, fixture::vector_table_and_loop()}}))),
      std::logic_error);
  EXPECT_FALSE(b->symbol("main"));  // the fixture has no symbol table
  EXPECT_THROW(b->symbol_or_throw("main"), std::invalid_argument);
  EXPECT_THROW(b->run_to("main", 1 * kMs), std::invalid_argument);

  Board empty;
  EXPECT_EQ(empty.image(), nullptr);
  EXPECT_THROW(empty.load("/nonexistent/firmware.elf"), sim::ElfError);
  EXPECT_EQ(empty.image(), nullptr);
}

}  // namespace

// The test API as a user's tests drive it, on our firmware image (README: the banner at start,
// a poll every 500 ms that reports a press with "User key is pressed!" and swaps the blue and
// red LEDs) and on the second example board's program.
#include <f746sim/board.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using f746sim::Board;
using f746sim::Event;
using f746sim::kMs;
using f746sim::kS;
using f746sim::kUs;

constexpr const char* kReport = "User key is pressed!";

class Api : public ::testing::Test {
 protected:
  void SetUp() override { board.load(FIRMWARE_ELF); }
  Board board;
};

TEST_F(Api, WaitsForALineAndGivesUpAtItsTimeOut) {
  const auto banner = board.wait_for_line("^This is a test program! $", 100 * kMs);
  ASSERT_TRUE(banner);
  EXPECT_EQ(*banner, "This is a test program! ");  // CR, LF and NUL left out
  const f746sim::Time at = board.now();
  EXPECT_LT(at, 10 * kMs);  // the banner goes out right after the clock set-up
  EXPECT_FALSE(board.wait_for_line("pressed", 1500 * kMs));
  EXPECT_GE(board.now(), at + 1500 * kMs);
  EXPECT_LT(board.now(), at + 1500 * kMs + 1 * kUs);  // to within an instruction
  EXPECT_EQ(board.lines(), (std::vector<std::string>{"This is a test program! ", "\t\t--by Ardune"}));
}

TEST_F(Api, APressIsReportedAtTheNextPollAndSwapsTheLeds) {
  ASSERT_TRUE(board.wait_for_line("Ardune", 100 * kMs));
  EXPECT_TRUE(board.led("blue"));
  EXPECT_FALSE(board.led("red"));
  board.run_until(600 * kMs);
  board.press();
  EXPECT_TRUE(board.key());
  ASSERT_TRUE(board.wait_for_line(kReport, 1 * kS));
  // the poll after the press, at about 1 s (every 500 ms from the start)
  EXPECT_GT(board.now(), 1 * kS);
  EXPECT_LT(board.now(), 1010 * kMs);
  EXPECT_TRUE(board.wait_for_led("red", true, 10 * kMs));
  EXPECT_FALSE(board.led("blue"));
  EXPECT_TRUE(board.pin("PB14"));
  EXPECT_FALSE(board.pin("PB7"));
  EXPECT_FALSE(board.key());  // released after its 100 ms
}

TEST_F(Api, AKeyHeldAndReleased) {
  board.run_until(100 * kMs);
  board.set_key("key", true);
  EXPECT_TRUE(board.pin("PC13"));  // high while pressed
  EXPECT_TRUE(board.wait_for_pin("PC13", true, 1 * kMs));
  board.run_for(50 * kMs);
  EXPECT_TRUE(board.key("key"));
  board.set_key("key", false);
  EXPECT_FALSE(board.pin("PC13"));
  EXPECT_TRUE(board.wait_for_line(kReport, 1 * kS));
}

TEST_F(Api, AWriteToAVariableStopsTheWait) {
  board.run_until(10 * kMs);
  EXPECT_EQ(board.read_symbol("pressed"), 0u);
  EXPECT_FALSE(board.wait_for_write("pressed", 50 * kMs));  // nothing writes it unpressed
  board.press();
  ASSERT_TRUE(board.wait_for_write("pressed", 1 * kMs));  // the EXTI line 13 handler
  EXPECT_EQ(board.read_symbol("pressed"), 1u);
  EXPECT_LT(board.now(), 61 * kMs);
  EXPECT_THROW(board.wait_for_write("main", 1 * kMs), std::invalid_argument);  // in flash
}

TEST_F(Api, MemoryAndSymbols) {
  EXPECT_EQ(board.symbol("main") & 0xFF000000, 0x08000000u);
  EXPECT_EQ(board.read32(0x08000000), board.read32(0x00200000));  // the flash through AXIM and ITCM
  EXPECT_EQ(board.read32(0xE0042000) & 0xFFF, 0x449u);            // DBGMCU_IDCODE DEV_ID
  const std::uint32_t pressed = board.symbol("pressed");
  board.write(pressed, {1});
  EXPECT_EQ(board.read(pressed, 1), std::vector<std::uint8_t>{1});
  EXPECT_THROW(board.symbol("no_such_symbol"), std::invalid_argument);
  EXPECT_THROW(board.read(0x60000000, 4), std::invalid_argument);  // nothing there
}

TEST_F(Api, EventsComeInOrderAsTheyHappen) {
  std::vector<Event> heard;
  board.on_event([&](const Event& e) { heard.push_back(e); });
  board.run_until(10 * kMs);
  board.press();
  board.run_until(1100 * kMs);
  ASSERT_EQ(heard.size(), board.events().size());
  std::string serial;
  std::vector<std::string> leds;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(heard[i].time, heard[i - 1].time);
    }
    if (heard[i].kind == Event::Kind::Serial && heard[i].source == "USART3")
      serial.push_back(static_cast<char>(heard[i].byte));
    if (heard[i].kind == Event::Kind::Led) leds.push_back(heard[i].source + (heard[i].on ? " on" : " off"));
  }
  EXPECT_EQ(serial, board.output());
  EXPECT_NE(serial.find(kReport), std::string::npos);
  EXPECT_EQ(leds, (std::vector<std::string>{"blue on", "blue off", "red on"}));
}

TEST_F(Api, FaultSwitchesByName) {
  EXPECT_THROW(board.set_fault("no_lse", true), std::invalid_argument);
  EXPECT_EQ(Board::fault_names().size(), 9u);
  board.set_fault("tx_stuck", true);  // before the first frame: nothing leaves
  EXPECT_FALSE(board.wait_for_line("Ardune", 200 * kMs));
  EXPECT_EQ(board.output(), "");
}

TEST_F(Api, TypingGoesToTheConsolesReceivePin) {
  board.run_until(10 * kMs);
  std::size_t falls = 0;
  board.on_event([&](const Event& e) {
    if (e.kind == Event::Kind::Pin && e.source == "PD9" && !e.on) ++falls;
  });
  board.type("U");  // 0x55: start bit and four zeros, each its own falling edge
  board.run_for(200 * kUs);
  EXPECT_EQ(falls, 5u);
  EXPECT_THROW(board.type("x", "USART9"), std::invalid_argument);
}

// Another port's receive line: a program of the chip suite that listens on every port, USART1 on
// PB7 in its alternate function (it leaves PA10, USART1's first receive pin, alone), hears what
// is typed on USART1 there.
TEST(ApiBoard, TypingOnAnotherPortDrivesItsReceivePin) {
  Board board;
  board.load(std::string(CHIP_PROGRAM_DIR) + "/usart_receive_pins.elf");
  board.run_for(1 * kMs);
  std::size_t pb7 = 0;
  board.on_event([&](const Event& e) {
    if (e.kind == Event::Kind::Pin && e.source == "PB7") ++pb7;
  });
  ASSERT_EQ(board.read32(board.symbol("results")), 0xFFFFu);  // ready: every port listens
  board.type("U", "USART1");
  board.run_for(200 * kUs);
  EXPECT_EQ(pb7, 10u);  // 0x55 8N1: start, eight data bits alternating, stop: ten edges
  ASSERT_EQ(board.read32(board.symbol("result_count")), 2u);
  EXPECT_EQ(board.read32(board.symbol("results") + 4), (1u << 8) | 'U');  // USART1's RDR
}

// The analogue inputs: a program of the chip suite converts PA0, PA1 and PC0 (single, in a scan
// with VREFINT, at 8 bits left-aligned) and the temperature sensor; the ideal 12-bit code of V is
// V / 3.3 x 4096, rounded (VREF+ = VDDA, 3.3 V).
TEST(ApiBoard, AnalogueInputsTakeAVoltageAWaveformOrAFile) {
  const auto code = [](double volts, unsigned bits = 12) {
    return static_cast<std::uint32_t>(std::lround(volts / 3.3 * (1u << bits)));
  };
  const std::string file = ::testing::TempDir() + "/api_analog_pc0.csv";
  std::ofstream(file) << "time,volts\n0,0.3\n1,0.3\n";
  Board board;
  board.load(std::string(CHIP_PROGRAM_DIR) + "/adc_board_voltages.elf");
  board.set_analog("PA0", "1.0");
  board.set_analog("PA1", "sine:2.5:0:50Hz");
  board.set_analog("PC0", file);
  board.run_for(10 * kMs);
  std::vector<std::uint32_t> results;
  for (std::uint32_t i = 0; i < board.read32(board.symbol("result_count")); ++i)
    results.push_back(board.read32(board.symbol("results") + 4 * i));
  EXPECT_EQ(results, (std::vector<std::uint32_t>{code(1.0), code(1.0), code(2.5), code(0.3), code(1.21),
                                                 code(2.5, 8) << 8, code(0.76)}));
  EXPECT_THROW(board.set_analog("PB5", "1.0"), std::invalid_argument);  // no ADC input
  EXPECT_THROW(board.set_analog("PA0", "4.0"), std::invalid_argument);  // above 3.6 V
  EXPECT_THROW(board.set_analog("PA0", "/nonexistent/volts.csv"), std::invalid_argument);
  std::remove(file.c_str());
}

TEST(ApiBoard, DescriptionsAndTheirErrors) {
  Board second(std::string(PROJECT_DIR) + "/boards/two-leds-usart1.toml");
  EXPECT_EQ(second.name(), "two-leds-usart1");
  EXPECT_EQ(second.leds(), (std::vector<std::string>{"amber", "white"}));
  EXPECT_EQ(second.console(), "USART1");
  second.load(std::string(CHIP_PROGRAM_DIR) + "/two_leds_usart1.elf");
  ASSERT_TRUE(second.wait_for_line("ready", 10 * kMs));
  EXPECT_TRUE(second.wait_for_led("amber", true, 1 * kMs));
  second.press("mode");
  EXPECT_TRUE(second.wait_for_line("mode pressed", 10 * kMs));
  EXPECT_TRUE(second.led("white"));
  EXPECT_THROW(second.press("key"), std::invalid_argument);

  EXPECT_THROW(Board("/nonexistent/board.toml"), std::runtime_error);
  Board empty;
  EXPECT_THROW(empty.load("/nonexistent/firmware.elf"), std::runtime_error);
  EXPECT_THROW(f746sim::parse_time("1 s"), std::invalid_argument);
  EXPECT_EQ(f746sim::parse_time("2.5ms"), 2500 * kUs);
}

}  // namespace

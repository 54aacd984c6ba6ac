// The board as a description (boards/*.toml): today's board as the README gives it, the second
// example board run by f746sim with its own LEDs, key and console, and descriptions that cannot
// be used refused with the file, the line and the key.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/description.h"
#include "run_fixture.h"

namespace {

using namespace cli_test;
using sim::BoardDescription;
using sim::BoardError;
using sim::parse_board_description;

const std::string kSecondBoard = std::string(PROJECT_DIR) + "/boards/two-leds-usart1.toml";
const std::string kProgram = std::string(CHIP_PROGRAM_DIR) + "/two_leds_usart1.elf";

TEST(BoardDescription, TheDefaultIsTheBoardOfTheReadme) {
  const BoardDescription& d = sim::default_board();
  EXPECT_EQ(d.hse_hz, 8'000'000u);
  EXPECT_EQ(d.lse_hz, 32'768u);
  ASSERT_EQ(d.keys.size(), 1u);
  EXPECT_EQ(d.keys[0].pin, (sim::PinName{'C', 13}));
  EXPECT_TRUE(d.keys[0].pressed_high);
  ASSERT_EQ(d.leds.size(), 3u);
  const char* names[] = {"green", "blue", "red"};
  const sim::PinName pins[] = {{'B', 0}, {'B', 7}, {'B', 14}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d.leds[i].name, names[i]);
    EXPECT_EQ(d.leds[i].pin, pins[i]);
    EXPECT_TRUE(d.leds[i].lit_high);
  }
  EXPECT_EQ(d.console.uart_name(), "USART3");
  EXPECT_EQ(d.console.tx, (sim::PinName{'D', 8}));
  EXPECT_EQ(d.console.rx, (sim::PinName{'D', 9}));
  EXPECT_EQ(d.console.tx_af, 7u);  // USART3_TX on PD8 is AF7 (datasheet)
  // The file in the tree is the one built in.
  const BoardDescription file = sim::load_board_description(std::string(PROJECT_DIR) + "/boards/default.toml");
  EXPECT_EQ(file.name, d.name);
  EXPECT_EQ(std::string(sim::default_board_text()), slurp(std::string(PROJECT_DIR) + "/boards/default.toml"));
}

// The first line of a small description, with one part changed, as a case.
struct BadCase {
  const char* name;
  std::string text;
  std::string message;  // what the error says, after the source name
};

const std::string kConsole = "[console]\nuart = \"USART3\"\ntx = \"PD8\"\nrx = \"PD9\"\n";

std::vector<BadCase> bad_cases() {
  return {
      {"syntax", "name = \"x\"\nleds = [\n", "x.toml:2:10: Error while parsing array"},
      {"missing_name", kConsole, "x.toml:1:1: name: missing (a string)"},
      {"unknown_key", "name = \"x\"\ncolour = \"red\"\n" + kConsole, "x.toml:2:1: colour: unknown key"},
      {"led_unknown_key", "name = \"x\"\n" + kConsole + "[[leds]]\nname = \"a\"\npin = \"PB0\"\ncolor = \"red\"\n",
       "x.toml:9:1: leds[0].color: unknown key (this section takes name, colour, pin, lit)"},
      {"bad_pin", "name = \"x\"\n" + kConsole + "[[leds]]\nname = \"a\"\npin = \"PB16\"\n",
       "x.toml:8:7: leds[0].pin: 'PB16' is not a pin"},
      {"port_past_k", "name = \"x\"\n" + kConsole + "[[keys]]\nname = \"a\"\npin = \"PL1\"\n",
       "keys[0].pin: 'PL1' is not a pin"},
      {"pin_twice", "name = \"x\"\n" + kConsole + "[[leds]]\nname = \"a\"\npin = \"PD8\"\n",
       "x.toml:8:7: leds[0]: PD8 is console.tx already"},
      {"bad_level", "name = \"x\"\n" + kConsole + "[[keys]]\nname = \"a\"\npin = \"PA0\"\npressed = \"up\"\n",
       "x.toml:9:11: keys[0].pressed: 'up': use \"high\" or \"low\""},
      {"wrong_type", "name = \"x\"\n[clocks]\nhse = \"8MHz\"\n" + kConsole,
       "x.toml:3:7: clocks.hse: must be a whole number of Hz"},
      {"hse_out_of_range", "name = \"x\"\n[clocks]\nhse = 50_000_000\n" + kConsole,
       "clocks.hse: 50000000 Hz is outside 4000000 to 26000000 Hz"},
      {"not_a_uart", "name = \"x\"\n[console]\nuart = \"USART9\"\ntx = \"PD8\"\nrx = \"PD9\"\n",
       "x.toml:3:8: console.uart: 'USART9' is none of"},
      {"tx_not_of_the_uart", "name = \"x\"\n[console]\nuart = \"USART1\"\ntx = \"PD8\"\nrx = \"PA10\"\n",
       "x.toml:4:6: console.tx: PD8 is not a transmit pin of USART1 (its transmit pins: PA9, PB6)"},
      {"no_console", "name = \"x\"\n", "console: missing"},
      {"two_leds_one_name",
       "name = \"x\"\n" + kConsole + "[[leds]]\nname = \"a\"\npin = \"PB0\"\n[[leds]]\nname = \"a\"\npin = \"PB1\"\n",
       "leds[1].name: a second LED named 'a'"},
      {"leds_not_tables", "name = \"x\"\nleds = 3\n" + kConsole, "x.toml:2:8: leds: must be an array of tables"},
  };
}

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }

class BadDescription : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDescription, IsRefusedWithTheFileTheLineAndTheKey) {
  const BadCase& c = GetParam();
  try {
    parse_board_description(c.text, "x.toml");
    FAIL() << "accepted";
  } catch (const BoardError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("x.toml:", 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(, BadDescription, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A device the board cannot build is refused when the board is built, not left out (the
// devices it has: tests/cli/bus_devices_test.cpp).
TEST(BoardDescription, AnUnknownDeviceIsRefusedByTheBoard) {
  const BoardDescription d = parse_board_description(
      "name = \"x\"\n" + kConsole + "[[devices]]\ntype = \"eeprom\"\nbus = \"I2C1\"\naddress = 0x50\n", "x.toml");
  ASSERT_EQ(d.devices.size(), 1u);
  EXPECT_EQ(d.devices[0].settings.at("address"), "0x50");  // as the file writes it
  try {
    sim::Board board(d);
    FAIL() << "built";
  } catch (const BoardError& e) {
    EXPECT_NE(std::string(e.what()).find("devices[0].type: 'eeprom' is not a device this board has"), std::string::npos)
        << e.what();
  }
}

// f746sim --board with the second example board: our program for it prints on USART1, lights its
// LEDs by a low level and waits for its key, which reads low while pressed. The lines, the
// console and the waveform's signals are that board's.
TEST(SecondBoard, RunsWithItsOwnLedsKeyAndConsole) {
  Scratch scratch;
  const fs::path vcd = scratch / "run.vcd";
  const Result r =
      run_sim({"--board", kSecondBoard, "--press", "5ms", "--until", "20ms", "--vcd", vcd.string(), kProgram}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "two-leds-usart1: ready\r\nmode pressed\r\n");
  const auto amber = r.err.find("] amber PG2 on");
  const auto white = r.err.find("] white PG3 on");
  EXPECT_NE(amber, std::string::npos) << r.err;
  EXPECT_NE(white, std::string::npos) << r.err;
  EXPECT_LT(amber, white);
  EXPECT_NE(r.err.find("[   0.005 s] white PG3 on"), std::string::npos) << "lit at the press: " << r.err;
  EXPECT_EQ(r.err.find("PB7"), std::string::npos);
  const std::string dump = slurp(vcd);
  for (const char* signal : {" PA0_mode ", " PG2_amber_led ", " PG3_white_led ", " PA9_USART1_TX ", " PA10_USART1_RX "})
    EXPECT_NE(dump.find(signal), std::string::npos) << signal;
  EXPECT_EQ(dump.find("blue_led"), std::string::npos);
  EXPECT_EQ(dump.find("USART3_RX"), std::string::npos);

  // On today's board the same program's console is not USART3's: nothing reaches stdout, and
  // no LED of that board lights.
  const Result on_default = run_sim({"--press", "5ms", "--until", "20ms", kProgram}, scratch);
  EXPECT_EQ(on_default.status, 0) << on_default.err;
  EXPECT_EQ(on_default.out, "");
  EXPECT_EQ(on_default.err.find("amber"), std::string::npos);
}

TEST(SecondBoard, HelpAndErrorsComeFromTheFile) {
  Scratch scratch;
  const Result help = run_sim({"--board", kSecondBoard, "--help"}, scratch);
  EXPECT_EQ(help.status, 0);
  std::string text = help.out;
  for (char& c : text)
    if (c == '\n') c = ' ';
  EXPECT_NE(text.find("the amber and white LEDs on PG2 and PG3, the console on USART1, TX on PA9 (AF7),"),
            std::string::npos)
      << help.out;
  const fs::path bad = scratch / "bad.toml";
  std::ofstream(bad) << "name = \"bad\"\n" << kConsole << "[[leds]]\nname = \"x\"\npin = \"PZ3\"\n";
  const Result refused = run_sim({"--board", bad.string(), "--until", "1ms", kProgram}, scratch);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("f746sim: " + bad.string() + ":8:7: leds[0].pin: 'PZ3' is not a pin"), std::string::npos)
      << refused.err;
  const Result missing = run_sim({"--board", (scratch / "none.toml").string(), "--help"}, scratch);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("none.toml: cannot read the board description"), std::string::npos) << missing.err;
}

}  // namespace

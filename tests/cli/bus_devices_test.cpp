// The devices on the board's buses as data: [[devices]] sections of a board file and
// f746sim's --spi-flash, --i2c-eeprom and --i2c-temp, checked with messages that name the device
// and the key; the defaults a device takes; f746sim running our I2C program with the devices of
// its options and their files, the temperature of --i2c-temp as the firmware reads it; the
// files' checks before the run.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/bus_devices.h"
#include "board/description.h"
#include "cli/options.h"
#include "run_fixture.h"

namespace {

using namespace cli_test;
using sim::BoardDescription;
using sim::BoardError;
using sim::BusDeviceConfig;

// Puts device settings through the board-file parser, the command-line parser and whole f746sim
// runs. The first tests turn [[devices]] text into configs, or into a refusal that names the
// device and key. The option test stops at the parsed strings, and the last three start the
// simulator and look at its exit status, stderr, trace and device files. The console and key below
// stand in front of each device text, so PD8, PD9 and PC13 are already taken when a device asks
// for a pin.
const std::string kConsole =
    "[console]\nuart = \"USART3\"\ntx = \"PD8\"\nrx = \"PD9\"\n[[keys]]\nname = \"key\"\npin = \"PC13\"\n";
// One refusal case also names this path as a flash file, which makes it firmware image and device
// file at once.
const std::string kI2cProgram = std::string(CHIP_PROGRAM_DIR) + "/i2c1_eeprom_sensor.elf";

// Parses a whole board description and hands it to the device checks, in the order of the
// sections. "x.toml" serves as the file name that the refusals start with. A BoardError from
// either step passes through to the caller.
std::vector<BusDeviceConfig> configs_of(const std::string& devices) {
  return sim::bus_device_configs(sim::parse_board_description("name = \"x\"\n" + kConsole + devices, "x.toml"));
}

TEST(BusDevices, EachKindWithItsDefaults) {
  // Results keep the order of the sections, so s[3] is the temperature sensor. The one device with
  // pullups = false sits alone on I2C2, because devices of one bus must agree on that setting.
  const auto s = configs_of(
      "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI1\"\ncs = \"PA4\"\n"
      "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI2\"\ncs = \"PB12\"\npart = \"w25q64jv\"\nsck = \"PB10\"\n"
      "file = \"f.bin\"\n"
      "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C1\"\naddress = 0x50\n"
      "[[devices]]\ntype = \"i2c-temperature\"\nbus = \"I2C1\"\naddress = 73\ncelsius = -12.5\n"
      "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C2\"\naddress = 0x51\npart = \"24C02\"\npullups = false\n");
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].part, "W25Q16JV");
  // Pins come in the order sck, miso, mosi, without the chip select, which has its own field.
  EXPECT_EQ(s[0].pins, (std::vector<sim::PinName>{{'A', 5}, {'A', 6}, {'A', 7}}));
  EXPECT_EQ(s[0].cs, (sim::PinName{'A', 4}));
  EXPECT_EQ(s[0].name(), "W25Q16JV on SPI1 (CS PA4)");
  EXPECT_EQ(s[1].part, "W25Q64JV") << "the part's name as the table writes it";
  // Only sck was given, so PB10 replaces the first pin while miso and mosi keep SPI2's defaults.
  EXPECT_EQ(s[1].pins, (std::vector<sim::PinName>{{'B', 10}, {'B', 14}, {'B', 15}}));
  EXPECT_EQ(s[1].file, "f.bin");
  EXPECT_EQ(s[2].part, "24C256");
  EXPECT_EQ(s[2].pins, (std::vector<sim::PinName>{{'B', 8}, {'B', 9}}));
  EXPECT_TRUE(s[2].pullups);
  EXPECT_EQ(s[2].name(), "24C256 on I2C1 at 0x50");
  // The address was written in decimal: 73 is 0x49.
  EXPECT_EQ(s[3].address, 0x49u);
  // Exact comparison works here because -12.5 has an exact binary form.
  EXPECT_EQ(s[3].celsius, -12.5);
  EXPECT_FALSE(s[4].pullups);
}

// One refused text. The name becomes part of a test name, so it must be unique and hold only
// letters, digits and underscores; the message need only be a part of the error.
struct Bad {
  const char* name;
  std::string devices;
  std::string message;
};

class BadDevice : public ::testing::TestWithParam<Bad> {};

std::vector<Bad> bad_devices() {
  // Ends inside its section, so a key appended to it belongs to devices[0], while another
  // [[devices]] header starts devices[1].
  const std::string flash = "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI1\"\ncs = \"PA4\"\n";
  const std::string eeprom = "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C1\"\naddress = 0x50\n";
  // Rows with two devices expect the blame on the second, with the first named as the holder. In
  // BlocksOverlap the 24C16 has eight 256-byte blocks and answers at 0x50 to 0x57, so 0x53 falls
  // inside. In TwoSetsOfPins PB3 does carry SPI1_SCK, but the first device already put that signal
  // on PA5.
  return {
      {"UnknownType", "[[devices]]\ntype = \"fram\"\nbus = \"SPI1\"\n",
       "devices[0].type: 'fram' is not a device this board has (spi-flash, i2c-eeprom, i2c-temperature)"},
      {"UnknownKey", flash + "speed = 3\n",
       "devices[0].speed: not a key of a spi-flash (cs, part, file, sck, miso, mosi)"},
      {"WrongBus", "[[devices]]\ntype = \"spi-flash\"\nbus = \"I2C1\"\ncs = \"PA4\"\n",
       "devices[0].bus: 'I2C1' is not a bus for a spi-flash (SPI1 to SPI6)"},
      {"NoSuchBus", "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C5\"\naddress = 0x50\n",
       "devices[0].bus: 'I2C5' is not a bus for a i2c-eeprom (I2C1 to I2C4)"},
      {"MissingCs", "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI1\"\n",
       "devices[0].cs: missing: the chip-select pin the firmware drives"},
      {"BadPin", "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI1\"\ncs = \"PA16\"\n",
       "devices[0].cs: 'PA16' is not a pin"},
      {"PinWithoutTheSignal", flash + "sck = \"PB13\"\n", "devices[0].sck: PB13 does not carry SPI1_SCK (PA5, PB3 do)"},
      {"OnTheConsole", "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI1\"\ncs = \"PD8\"\n",
       "devices[0].cs: PD8 is the console's TX pin"},
      {"OnTheKey", "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI1\"\ncs = \"PC13\"\n",
       "devices[0].cs: PC13 is the key key's pin"},
      {"UnknownPart", flash + "part = \"MX25L\"\n", "devices[0].part: 'MX25L' is not a flash this board has"},
      {"TwoSetsOfPins", flash + "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI1\"\ncs = \"PA3\"\nsck = \"PB3\"\n",
       "devices[1].sck: SPI1's devices share its pins: PA5 (W25Q16JV on SPI1 (CS PA4))"},
      {"OneChipSelectForTwo", flash + flash, "devices[1].cs: PA4 already selects W25Q16JV on SPI1 (CS PA4)"},
      {"BadAddress", "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C1\"\naddress = \"fifty\"\n",
       "devices[0].address: 'fifty' is not an address"},
      {"ReservedAddress", "[[devices]]\ntype = \"i2c-temperature\"\nbus = \"I2C1\"\naddress = 0x78\n",
       "devices[0].address: 0x78 is not a device address (0x08 to 0x77"},
      {"NotAnEepromAddress", "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C1\"\naddress = 0x48\n",
       "devices[0].address: 0x48 is not a 24C-family address"},
      {"AddressTaken",
       eeprom + "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C1\"\naddress = 0x50\npart = \"24C02\"\n",
       "devices[1].address: 0x50 is taken by 24C256 on I2C1 at 0x50"},
      {"BlocksOverlap",
       "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C1\"\naddress = 0x50\npart = \"24C16\"\n"
       "[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C1\"\naddress = 0x53\n",
       "devices[1].address: 0x53 is taken by 24C16 on I2C1 at 0x50"},
      {"PullUpsDisagree",
       eeprom + "[[devices]]\ntype = \"i2c-temperature\"\nbus = \"I2C1\"\naddress = 0x48\npullups = false\n",
       "devices[1].pullups: I2C1's devices share its pull-ups"},
      {"Celsius", "[[devices]]\ntype = \"i2c-temperature\"\nbus = \"I2C1\"\naddress = 0x48\ncelsius = 130.0\n",
       "devices[0].celsius: the LM75B measures -55 to 125 C"},
      {"OneFileForTwo",
       flash +
           "file = \"a.bin\"\n[[devices]]\ntype = \"i2c-eeprom\"\nbus = \"I2C1\"\naddress = 0x50\nfile = \"a.bin\"\n",
       "devices[1].file: 'a.bin' keeps the contents of W25Q16JV on SPI1 (CS PA4) already"},
      {"APinOfAnotherBus", flash + "[[devices]]\ntype = \"spi-flash\"\nbus = \"SPI3\"\ncs = \"PA5\"\n",
       "devices[1].cs: PA5 is wired to W25Q16JV on SPI1 (CS PA4)"},
  };
}

TEST_P(BadDevice, IsRefusedWithItsKey) {
  try {
    (void)configs_of(GetParam().devices);
    // Reached only when nothing was thrown; without it an accepted bad device would pass the test.
    FAIL() << "accepted";
  } catch (const BoardError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the file name.
    EXPECT_EQ(std::string(e.what()).rfind("x.toml:", 0), 0u) << "the place of the device: " << e.what();
  }
}

// The prefix is left empty, so a test is called BadDevice.IsRefusedWithItsKey/UnknownType, with
// the last part taken from the row.
INSTANTIATE_TEST_SUITE_P(, BadDevice, ::testing::ValuesIn(bad_devices()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BusDevices, OptionsAddDevicesOfTheirKind) {
  // Covers both spellings, a value as the next argument and one joined with '='.
  const auto o =
      sim::cli::parse_options({"--spi-flash", "SPI1:PA4:dir/a:b.bin", "--i2c-eeprom=I2C1:0x50", "--i2c-eeprom",
                               "I2C1:0x51:24C02:e.bin", "--i2c-temp", "I2C1:0x48:31.25", "fw.elf"});
  ASSERT_EQ(o.devices.size(), 4u);
  EXPECT_EQ(o.devices[0].type, "spi-flash");
  EXPECT_EQ(o.devices[0].bus, "SPI1");
  EXPECT_EQ(o.devices[0].settings.at("cs"), "PA4");
  EXPECT_EQ(o.devices[0].settings.at("file"), "dir/a:b.bin") << "the file takes the rest, colons and all";
  // Keeps the option as typed; f746sim's refusals put this text before the key, as in "--spi-flash
  // SPI1:PZ4: cs:".
  EXPECT_EQ(o.devices[0].where, "--spi-flash SPI1:PA4:dir/a:b.bin");
  // Only the address is there: a part or file that was not given makes no entry.
  EXPECT_EQ(o.devices[1].settings.size(), 1u);
  EXPECT_EQ(o.devices[2].settings.at("part"), "24C02");
  EXPECT_EQ(o.devices[2].settings.at("file"), "e.bin");
  EXPECT_EQ(o.devices[3].type, "i2c-temperature");
  // Still text at this stage. A value such as "hot" is refused as not a number in the f746sim test
  // below.
  EXPECT_EQ(o.devices[3].settings.at("celsius"), "31.25");
  // Bus and chip select must both be there and not empty, even when a file follows: "SPI1::f" has
  // an empty pin.
  for (const char* bad : {"SPI1", "SPI1:", ":PA4", "SPI1::f"})
    EXPECT_THROW(sim::cli::parse_options({"--spi-flash", bad, "fw.elf"}), sim::cli::UsageError) << bad;
}

TEST(BusDevices, F746simRunsTheProgramWithTheOptionsDevicesAndKeepsTheFile) {
  Scratch scratch;
  const fs::path file = scratch / "eeprom.bin";
  const Result r = run_sim({"--i2c-eeprom", "I2C1:0x50:24C256:" + file.string(), "--i2c-temp", "I2C1:0x48:21.5",
                            "--until", "50ms", kI2cProgram},
                           scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = slurp(file);
  // A 24C256 holds 256 Kbit, which is 32768 bytes. The assertion also guards the indexing below.
  ASSERT_EQ(bytes.size(), 32768u) << "made whole at the first write cycle";
  EXPECT_EQ(bytes.substr(0x123, 8), "01234567");
  // The byte just before the written eight still reads as erased, so the write began at 0x123 and
  // not earlier.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0x122]), 0xFF);
  // the next run reads it back: the program writes the same bytes, the file keeps them
  const Result again =
      run_sim({"--i2c-eeprom", "I2C1:0x50:24C256:" + file.string(), "--until", "50ms", kI2cProgram}, scratch);
  // This run has no temperature sensor on the bus, and the program must still end with status 0.
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(slurp(file).substr(0x123, 8), "01234567");
}

TEST(BusDevices, TheTemperatureOfTheOptionReachesTheFirmware) {
  // --i2c-temp's CELSIUS is what the LM75B converts: -20.25 C is -162 eighths of a degree, Temp
  // 0xEBC0 (11 bits in Temp[15:5], two's complement), read MSB first. The program reads the
  // EEPROM's eight bytes, then Temp's two, then Tos's two (80 C at power-on: 0x5000); the trace
  // of I2C1 gives each byte the core takes from RXDR.
  Scratch scratch;
  const fs::path trace = scratch / "i2c1.csv";
  // The filter keeps the trace to I2C1's registers.
  const Result r = run_sim({"--i2c-eeprom", "I2C1:0x50", "--i2c-temp", "I2C1:0x48:-20.25", "--trace", trace.string(),
                            "--trace-filter", "I2C1", "--until", "50ms", kI2cProgram},
                           scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<unsigned> bytes;
  std::istringstream rows(slurp(trace));
  // Columns are time, op, address, value, width, pc, block, register, fields, so cells 1, 3 and 7
  // are op, value and register. The header row drops out because its second cell is "op", not "R".
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cells;
    std::istringstream cols(row);
    for (std::string c; std::getline(cols, c, ',');) cells.push_back(c);
    // The size is tested first because a short row would be indexed past its end. Eight is enough:
    // getline yields no cell for an empty last column.
    if (cells.size() >= 8 && cells[1] == "R" && cells[7] == "RXDR") bytes.push_back(std::stoul(cells[3], nullptr, 16));
  }
  // 8 EEPROM bytes, 2 of Temp and 2 of Tos. It must stop the test on a mismatch, since the next
  // line steps 8 elements in.
  ASSERT_EQ(bytes.size(), 12u);
  // -162 shifted left by 5 is -5184, which in 16 bits is 60352, or 0xEBC0.
  EXPECT_EQ(std::vector<unsigned>(bytes.begin() + 8, bytes.end()), (std::vector<unsigned>{0xEB, 0xC0, 0x50, 0x00}));
}

TEST(BusDevices, F746simRefusesABadDeviceOrFileBeforeItRuns) {
  Scratch scratch;
  const fs::path file = scratch / "flash.bin";
  struct Case {
    std::vector<std::string> args;
    // 2 for what the command line alone shows to be wrong, 1 for a file that cannot be made.
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--spi-flash", "SPI1:PZ4"}, 2, "f746sim: --spi-flash SPI1:PZ4: cs: 'PZ4' is not a pin"},
      {{"--i2c-temp", "I2C1:0x48:hot"}, 2, "f746sim: --i2c-temp I2C1:0x48:hot: celsius: 'hot' is not a number"},
      {{"--spi-flash", "SPI1:PA4:" + file.string(), "--vcd", file.string()},
       2,
       "--vcd and --spi-flash SPI1:PA4:" + file.string() + " name the same file"},
      {{"--spi-flash", "SPI1:PA4:" + kI2cProgram}, 2, "would overwrite the firmware image"},
      {{"--spi-flash", "SPI1:PA4:" + (scratch / "none" / "f.bin").string()}, 1, "cannot make the file there"},
  };
  for (const Case& c : cases) {
    // The table is const, so each case gets its own copy to extend.
    std::vector<std::string> args = c.args;
    // The time limit keeps a case short should its device be accepted by mistake.
    args.insert(args.end(), {"--until", "1ms", kI2cProgram});
    const Result r = run_sim(args, scratch);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // a run refused for its image leaves no device file behind
  const Result r = run_sim({"--spi-flash", "SPI1:PA4:" + file.string(), (scratch / "missing.elf").string()}, scratch);
  EXPECT_EQ(r.status, 1);
  // The --vcd case above named this path too, so the check also shows that its refusal made no
  // file.
  EXPECT_FALSE(fs::exists(file));
  // a file of another size is refused with the sizes
  write_file(file, std::vector<std::uint8_t>(100, 0));
  const Result small = run_sim({"--spi-flash", "SPI1:PA4:" + file.string(), "--until", "1ms", kI2cProgram}, scratch);
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("holds 100 bytes, a W25Q16JV holds 2097152"), std::string::npos) << small.err;
  // The refused file keeps its 100 bytes: it is neither filled up to the flash's size nor cut.
  EXPECT_EQ(fs::file_size(file), 100u);
}

}  // namespace

// The front end's options for the bench tools: --gdb PORT, --serial pty, --vcd FILE.
#include <gtest/gtest.h>

#include "cli/options.h"

using sim::cli::parse_options;
using sim::cli::UsageError;

TEST(BenchOptions, ParseIntoTheOptions) {
  const auto o = parse_options({"--gdb", "3333", "--serial", "pty", "--vcd", "run.vcd", "fw.elf"});
  EXPECT_EQ(o.gdb_port, 3333);
  EXPECT_TRUE(o.serial_pty);
  EXPECT_EQ(o.vcd_path, "run.vcd");
  EXPECT_EQ(parse_options({"--gdb", "0", "fw.elf"}).gdb_port, 0);  // any free port
  const auto plain = parse_options({"fw.elf"});
  EXPECT_FALSE(plain.gdb_port);
  EXPECT_FALSE(plain.serial_pty);
  EXPECT_EQ(plain.vcd_path, "");
}

TEST(BenchOptions, BadValuesAreUsageErrorsThatNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--gdb", "65536", "fw.elf"}, "--gdb '65536'"},
      {{"--gdb", "-1", "fw.elf"}, "--gdb '-1'"},
      {{"--gdb", "33x", "fw.elf"}, "--gdb '33x'"},
      {{"--gdb", "", "fw.elf"}, "--gdb ''"},
      {{"--gdb"}, "--gdb needs a value"},
      {{"--serial", "tcp", "fw.elf"}, "--serial 'tcp'"},
      {{"--vcd", "", "fw.elf"}, "--vcd needs a file name"},
      {{"--serial", "pty", "--serial-out", "x.bin", "fw.elf"}, "give one"},
  };
  for (const Case& c : cases) {
    try {
      parse_options(c.args);
      ADD_FAILURE() << "accepted: " << c.says;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

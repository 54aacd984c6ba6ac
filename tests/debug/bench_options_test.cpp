// The front end's options for the bench tools: --gdb PORT, --serial pty, --vcd FILE, --vcd-timescale.
#include <gtest/gtest.h>

#include "cli/options.h"

using sim::cli::parse_options;
using sim::cli::UsageError;

// Calls parse_options directly with argument lists and checks the fields it fills, their defaults,
// and the text of the errors for bad input. Nothing is opened or run, so the port and the file
// names are just values.
TEST(BenchOptions, ParseIntoTheOptions) {
  const auto o = parse_options({"--gdb", "3333", "--serial", "pty", "--vcd", "run.vcd", "fw.elf"});
  EXPECT_EQ(o.gdb_port, 3333);
  EXPECT_TRUE(o.serial_pty);
  EXPECT_EQ(o.vcd_path, "run.vcd");
  EXPECT_EQ(parse_options({"--gdb", "0", "fw.elf"}).gdb_port, 0);  // any free port
  const auto plain = parse_options({"fw.elf"});
  EXPECT_FALSE(plain.gdb_port);
  EXPECT_FALSE(plain.serial_pty);
  // An empty path stands for no dump, which is why an explicit empty name is refused further down.
  EXPECT_EQ(plain.vcd_path, "");
  EXPECT_FALSE(plain.vcd_timescale);
}

TEST(BenchOptions, EveryTimescaleIsTakenInItsOwnWords) {
  const std::pair<const char*, sim::Time> names[] = {
      {"1ps", 1 * sim::kPs},   {"10ps", 10 * sim::kPs},   {"100ps", 100 * sim::kPs}, {"1ns", 1 * sim::kNs},
      {"10ns", 10 * sim::kNs}, {"100ns", 100 * sim::kNs}, {"1us", 1 * sim::kUs},
  };
  for (const auto& [name, ps] : names) {
    // Names the timescale in a failure message, since the check is the same line for all of them.
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_options({"--vcd", "run.vcd", "--vcd-timescale", name, "fw.elf"}).vcd_timescale, ps);
  }
}

TEST(BenchOptions, BadValuesAreUsageErrorsThatNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    // A piece that the message must contain, not the whole of it, so the wording around it may
    // change.
    const char* says;
  };
  // 65536 is one past the largest port. 1000ps is as long as 1ns and is still refused: the
  // spelling has to match the list, not just the length. The last case is a valid unit without the
  // dump it applies to.
  const std::vector<Case> cases = {
      {{"--gdb", "65536", "fw.elf"}, "--gdb '65536'"},
      {{"--gdb", "-1", "fw.elf"}, "--gdb '-1'"},
      {{"--gdb", "33x", "fw.elf"}, "--gdb '33x'"},
      {{"--gdb", "", "fw.elf"}, "--gdb ''"},
      {{"--gdb"}, "--gdb needs a value"},
      {{"--serial", "tcp", "fw.elf"}, "--serial 'tcp'"},
      {{"--vcd", "", "fw.elf"}, "--vcd needs a file name"},
      {{"--serial", "pty", "--serial-out", "x.bin", "fw.elf"}, "give one"},
      // a dump's unit is a power of ten from 1 ps to 1 us, written as the list says
      {{"--vcd", "r.vcd", "--vcd-timescale", "2ns", "fw.elf"},
       "--vcd-timescale '2ns': the dump's time unit is one of 1ps, 10ps, 100ps, 1ns, 10ns, 100ns, 1us"},
      {{"--vcd", "r.vcd", "--vcd-timescale", "1000ps", "fw.elf"}, "--vcd-timescale '1000ps'"},
      {{"--vcd", "r.vcd", "--vcd-timescale", "1 ns", "fw.elf"}, "--vcd-timescale '1 ns'"},
      {{"--vcd", "r.vcd", "--vcd-timescale", "10ms", "fw.elf"}, "--vcd-timescale '10ms'"},
      {{"--vcd", "r.vcd", "--vcd-timescale", "", "fw.elf"}, "--vcd-timescale ''"},
      {{"--vcd", "r.vcd", "--vcd-timescale", "1ns", "--vcd-timescale", "1ps", "fw.elf"}, "--vcd-timescale given twice"},
      {{"--vcd-timescale", "1ns", "fw.elf"}, "--vcd-timescale sets the time unit of --vcd FILE"},
  };
  for (const Case& c : cases) {
    try {
      parse_options(c.args);
      // Not fatal, so the remaining cases are still tried. An exception of another type is not
      // caught here and fails the test.
      ADD_FAILURE() << "accepted: " << c.says;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

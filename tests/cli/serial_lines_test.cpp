// Every U(S)ART's transmit line as a user captures it: --uart NAME=FILE for a port's bytes and
// the waveform dump with each transmit pin under its name, decoded here from the levels alone.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "run_fixture.h"

namespace cli_test {
namespace {

// name -> (initial level, changes (time ps, level)), from a dump's text.
struct Waves {
  // Levels given inside the $dumpvars block; a pin that never moves afterwards has an entry here
  // and none in `changes`.
  std::map<std::string, bool> initial;
  std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> changes;
};

// Goes by the first word of a line, so it takes scalar changes such as "1!" and passes over
// vectors and x or z levels. Times are kept as the dump writes them: they are picoseconds because
// the run asks for --vcd-timescale 1ps.
Waves read_vcd(const std::string& text) {
  Waves w;
  std::map<std::string, std::string> names;  // id -> name
  std::istringstream in(text);
  std::uint64_t t = 0;
  bool dumpvars = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$var") {
      std::string type, width, id, name;
      words >> type >> width >> id >> name;
      names[id] = name;
    } else if (first == "$dumpvars") {
      dumpvars = true;
    } else if (first == "$end") {
      dumpvars = false;
    } else if (!first.empty() && first[0] == '#') {
      t = std::stoull(first.substr(1));
    } else if (!first.empty() && (first[0] == '0' || first[0] == '1') && names.count(first.substr(1))) {
      // For "1!" the id is "!" and the level high; the count() test above keeps names[] from
      // adding an undeclared id.
      const std::string& name = names[first.substr(1)];
      if (dumpvars)
        w.initial[name] = first[0] == '1';
      else
        w.changes[name].push_back({t, first[0] == '1'});
    }
  }
  return w;
}

// 8N1 bytes from a line's levels, with a known bit time: each falling edge from idle starts a
// frame, sampled in the middle of each bit.
std::string decode(const std::vector<std::pair<std::uint64_t, bool>>& changes, bool initial, double bit_ps) {
  // The level at t is that of the last change at or before t; the early break needs the changes in
  // ascending time.
  const auto level = [&](double t) {
    bool v = initial;
    for (const auto& [at, high] : changes) {
      if (static_cast<double>(at) > t) break;
      v = high;
    }
    return v;
  };
  std::string bytes;
  double next = 0;
  for (const auto& [at, high] : changes) {
    // A fall before `next` is a data bit of the frame being read, not a start bit; a rise never
    // starts a frame.
    if (high || static_cast<double>(at) < next) continue;
    unsigned byte = 0;
    // The start bit fills bit time 0 to 1, so data bit k has its middle at 1.5 + k, lowest bit
    // first: 'o' (0x6F) reads 1 1 1 1 0 1 1 0.
    for (unsigned k = 0; k < 8; ++k) byte |= (level(static_cast<double>(at) + bit_ps * (1.5 + k)) ? 1u : 0u) << k;
    EXPECT_TRUE(level(static_cast<double>(at) + bit_ps * 9.5)) << "a stop bit";
    bytes.push_back(static_cast<char>(byte));
    // The search resumes from the middle of the stop bit, not its end, so a start edge slightly
    // before 10 bit times still counts.
    next = static_cast<double>(at) + bit_ps * 9.5;
  }
  return bytes;
}

TEST(SerialLines, EachPortsBytesGoToItsFileAndItsPinIsInTheDump) {
  Scratch s;
  const std::string program = std::string(CHIP_PROGRAM_DIR) + "/two_consoles.elf";
  const Result r =
      run_sim({"--until", "10ms", "--uart", "USART1=" + (s / "usart1").string(), "--uart",
               "uart4=" + (s / "uart4").string(), "--vcd", (s / "run.vcd").string(), "--vcd-timescale", "1ps", program},
              s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(s / "usart1"), "one on PA9\r\n");
  EXPECT_EQ(slurp(s / "uart4"), "four on PC10\r\n");
  EXPECT_EQ(r.out, "") << "the console (USART3 on PD8) said nothing";

  const Waves w = read_vcd(slurp(s / "run.vcd"));
  // 8,687,500 ps a bit, close to the 8.68 us of 115200 baud.
  const double bit_ps = 139.0 / 16e6 * 1e12;  // BRR / f_kernel
  // Fatal checks, since at() below throws for a missing pin.
  ASSERT_TRUE(w.changes.count("PA9_USART1_TX"));
  ASSERT_TRUE(w.changes.count("PC10_TX")) << "PC10 carries USART3 (AF7) or UART4 (AF8)";
  EXPECT_EQ(decode(w.changes.at("PA9_USART1_TX"), w.initial.at("PA9_USART1_TX"), bit_ps), "one on PA9\r\n");
  EXPECT_EQ(decode(w.changes.at("PC10_TX"), w.initial.at("PC10_TX"), bit_ps), "four on PC10\r\n");
  EXPECT_TRUE(w.initial.at("PD8_USART3_TX")) << "the console's line idles high";
  EXPECT_FALSE(w.changes.count("PD8_USART3_TX")) << "and stays so";
}

TEST(SerialLines, BadUartOptionsAreUsageErrors) {
  Scratch s;
  const std::string program = std::string(CHIP_PROGRAM_DIR) + "/two_consoles.elf";
  // An unknown port, no '=', an empty file name, one port twice in different case, and a file
  // shared with --trace. The first list names its type so that the loop can deduce the element
  // type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--uart", "USART9=x"},
        {"--uart", "USART1"},
        {"--uart", "USART1="},
        {"--uart", "USART1=" + (s / "a").string(), "--uart", "usart1=" + (s / "b").string()},
        {"--uart", "USART1=" + (s / "a").string(), "--trace", (s / "a").string()}}) {
    std::vector<std::string> full = args;
    full.push_back(program);
    const Result r = run_sim(full, s);
    EXPECT_NE(r.status, 0) << args[1];
    EXPECT_NE(r.err.find("--uart"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s / "a")) << "nothing written for a refused run";
  }
}

}  // namespace
}  // namespace cli_test

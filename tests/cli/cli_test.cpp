// f746sim as a user runs it: exit status, messages, and the files a run leaves behind.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "elf_fixture.h"
#include "run_fixture.h"

namespace {

using namespace cli_test;
using fixture::make_elf;
using fixture::vector_table_and_loop;

// --- error cases: exit status, message, nothing left behind ---

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;    // "@" is replaced by the fixture image's path
  std::vector<std::uint8_t> image;  // empty: no fixture file
  int status;
  const char* message;  // part of stderr
};

std::vector<ErrorCase> error_cases() {
  const auto good = make_elf(EM_ARM, {{0x08000000, vector_table_and_loop()}});
  auto truncated_header = good;
  truncated_header.resize(40);
  auto truncated_segment = good;
  truncated_segment.resize(good.size() - 0x80);
  return {
      {"missing_elf", {"@"}, {}, 1, "cannot open"},  // the reason: see CliImage
      {"truncated_header", {"@"}, truncated_header, 1, "truncated ELF"},
      {"truncated_segment", {"@"}, truncated_segment, 1, "truncated ELF"},
      {"not_an_elf",
       {"@"},
       {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!', '!', '!', '!'},
       1,
       "not an ELF file"},
      {"not_arm", {"@"}, make_elf(EM_386, {{0x08000000, vector_table_and_loop()}}), 1, "not an ARM ELF file"},
      {"segment_outside_memory",
       {"@"},
       make_elf(EM_ARM, {{0x08000000, vector_table_and_loop()}, {0x60000000, {1, 2, 3, 4}}}),
       1,
       "f746sim: "},
      {"no_vector_table", {"@"}, make_elf(EM_ARM, {{0x20000000, vector_table_and_loop()}}), 1, "f746sim: "},
      {"unknown_option", {"--frobnicate", "@"}, good, 2, "f746sim: unknown option '--frobnicate'"},
      {"missing_time", {"@", "--until"}, good, 2, "f746sim: option --until needs a value"},
      {"malformed_time",
       {"--until", "12parsecs", "@"},
       good,
       2,
       "f746sim: malformed time '12parsecs' (use e.g. 2s, 1500ms, 250us)\n"},
      {"malformed_press_hold", {"--press", "1s+", "@"}, good, 2, "f746sim: malformed time ''"},
      {"malformed_bounce", {"--bounce", "1s:many", "@"}, good, 2, "f746sim: --bounce '1s:many'"},
      {"bounces_past_their_total",
       {"--bounce", "1s:60000", "--bounce", "2s:30000", "--bounce", "3s:10001", "@"},
       good,
       2,
       "f746sim: --bounce '3s:10001': the --bounce options come to 100001 edges; at most 100000 in all\n"},
      {"press_past_the_clock", {"--press", "18446744s+1s", "@"}, good, 2, "the release lies past the clock's range"},
      {"trace_unwritable", {"--trace", "/nonexistent-dir/trace.csv", "@"}, good, 1, "f746sim: cannot write trace file"},
      {"trace_over_image", {"--trace", "@", "@"}, good, 2, "would overwrite the firmware image"},
      {"until_twice",
       {"--until", "1s", "--until", "2s", "@"},
       good,
       2,
       "f746sim: --until given twice ('1s', then '2s')"},
      {"vcd_twice", {"--vcd", "a.vcd", "--vcd", "b.vcd", "@"}, good, 2, "f746sim: --vcd given twice"},
      {"trace_on_proc",
       {"--trace", "/proc/version", "@"},
       good,
       1,
       "f746sim: cannot write trace file /proc/version: Input/output error"},
      {"dump_on_full_device",
       {"--vcd", "/dev/full", "@"},
       good,
       1,
       "f746sim: cannot write waveform file /dev/full: No space left on device"},
      {"serial_on_full_device",
       {"--serial-out", "/dev/full", "@"},
       good,
       1,
       "f746sim: cannot write serial output file /dev/full: No space left on device"},
      {"no_image", {"--until", "1s"}, {}, 2, "f746sim: no firmware image given"},
      {"two_images", {"@", "@"}, good, 2, "f746sim: more than one firmware image"},
  };
}

class ErrorCaseTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorCaseTest, FailsCleanly) {
  const ErrorCase& c = GetParam();
  Scratch scratch;
  const fs::path image = scratch / "image.elf";
  if (!c.image.empty()) write_file(image, c.image);
  // outputs that must not appear, and a time limit, unless the case gives its own
  std::vector<std::string> args;
  const auto given = [&](const char* option) {
    return std::find(c.args.begin(), c.args.end(), option) != c.args.end();
  };
  if (!given("--trace")) args.insert(args.end(), {"--trace", (scratch / "trace.csv").string()});
  if (!given("--serial-out")) args.insert(args.end(), {"--serial-out", (scratch / "serial.bin").string()});
  if (!given("--until")) args.insert(args.end(), {"--until", "10ms"});
  for (const auto& a : c.args) args.push_back(a == "@" ? image.string() : a);

  const Result r = run_sim(args, scratch);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
  EXPECT_EQ(r.err.rfind("f746sim: ", 0), 0u) << "stderr: " << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("] LD"), std::string::npos) << "the board ran: " << r.err;
  EXPECT_FALSE(fs::exists(scratch / "trace.csv"));
  EXPECT_FALSE(fs::exists(scratch / "serial.bin"));
  if (!c.image.empty()) {
    EXPECT_EQ(slurp(image), std::string(c.image.begin(), c.image.end())) << "the image changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, ErrorCaseTest, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A load error names what is wrong with the image.
TEST(CliLoad, OutsideMemoryAndNoVectorTableSayWhy) {
  Scratch scratch;
  write_file(scratch / "far.elf",
             make_elf(EM_ARM, {{0x08000000, vector_table_and_loop()}, {0x60000000, {1, 2, 3, 4}}}));
  write_file(scratch / "ram.elf", make_elf(EM_ARM, {{0x20000000, vector_table_and_loop()}}));
  const Result far = run_sim({(scratch / "far.elf").string()}, scratch);
  const Result ram = run_sim({(scratch / "ram.elf").string()}, scratch);
  EXPECT_EQ(far.status, 1);
  EXPECT_NE(far.err.find("0x60000000"), std::string::npos) << far.err;
  EXPECT_EQ(ram.status, 1);
  EXPECT_NE(ram.err.find("vector table"), std::string::npos) << ram.err;
}

// --- the time parser ---

struct TimeCase {
  const char* text;
  std::optional<sim::Time> ps;                               // none: rejected ...
  sim::cli::TimeError why = sim::cli::TimeError::Malformed;  // ... for this
};

using sim::cli::TimeError;

const TimeCase kTimes[] = {
    {"2s", 2'000'000'000'000},
    {"1500ms", 1'500'000'000'000},
    {"250us", 250'000'000},
    {"40ns", 40'000},
    {"0s", 0},
    {"0.5s", 500'000'000'000},
    {"1.25ms", 1'250'000'000},
    {"0.001ns", 1},
    {"12parsecs", std::nullopt},
    {"", std::nullopt},
    {"s", std::nullopt},
    {"2", std::nullopt},
    {"-1s", std::nullopt},
    {"+1s", std::nullopt},
    {" 2s", std::nullopt},
    {"2s ", std::nullopt},
    {"2 s", std::nullopt},
    {".5s", std::nullopt},
    {"1.s", std::nullopt},
    {"1e3ms", std::nullopt},
    {"2S", std::nullopt},
    {"2sec", std::nullopt},
    {"0.0001ns", std::nullopt, TimeError::TooFine},
    {"1.0000000000001s", std::nullopt, TimeError::TooFine},
    {"99999999999999s", std::nullopt, TimeError::OutOfRange},
    {"18446744073709551616ms", std::nullopt, TimeError::OutOfRange},
    {"18446744.073709551616s", std::nullopt, TimeError::OutOfRange},  // one picosecond past
    {"18446744.073709551615s", ~sim::Time{0}},                        // the last one
};

class TimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeTest, Parses) {
  TimeError why = TimeError::Malformed;
  EXPECT_EQ(sim::cli::parse_time(GetParam().text, &why), GetParam().ps);
  if (!GetParam().ps) {
    EXPECT_EQ(why, GetParam().why);
  }
}

// The same table through the binary: an accepted time gets past the command line (and fails
// on the missing image, status 1); a rejected one is a usage error with the time quoted and
// the reason: malformed, finer than the clock, or past its range (with the range).
TEST_P(TimeTest, CommandLine) {
  const TimeCase& c = GetParam();
  Scratch scratch;
  const Result r = run_sim({"--until", c.text, (scratch / "absent.elf").string()}, scratch);
  if (c.ps) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string quoted = "'" + std::string(c.text) + "'";
    const std::string expected[] = {
        "f746sim: malformed time " + quoted + " (use e.g. 2s, 1500ms, 250us)\n",
        "f746sim: time " + quoted + " is finer than a picosecond, the resolution of virtual time\n",
        "f746sim: time " + quoted + " lies past the clock's range (at most 18446744.073709551615s, about 213 days)\n",
    };
    EXPECT_EQ(r.err, expected[static_cast<int>(c.why)]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, TimeTest, ::testing::ValuesIn(kTimes), [](const auto& info) {
  std::string name = "t" + std::to_string(info.index) + "_";
  for (const char* p = info.param.text; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(CliOptions, PressBounceAndSwitches) {
  const auto o = sim::cli::parse_options({"--press", "0.6s", "--press", "1s+250ms", "--bounce", "2s:5", "--no-hse",
                                          "--tx-stuck", "--no-skip", "fw.elf"});
  ASSERT_EQ(o.presses.size(), 2u);
  EXPECT_EQ(o.presses[0].at, 600 * sim::kMs);
  EXPECT_EQ(o.presses[0].hold, 100 * sim::kMs);
  EXPECT_EQ(o.presses[1].at, 1 * sim::kS);
  EXPECT_EQ(o.presses[1].hold, 250 * sim::kMs);
  ASSERT_EQ(o.bounces.size(), 1u);
  EXPECT_EQ(o.bounces[0].at, 2 * sim::kS);
  EXPECT_EQ(o.bounces[0].edges, 5u);
  EXPECT_TRUE(o.faults.no_hse);
  EXPECT_TRUE(o.faults.tx_stuck);
  EXPECT_FALSE(o.faults.pll_no_lock);
  EXPECT_TRUE(o.no_skip);
  EXPECT_EQ(o.firmware, "fw.elf");
}

// --seed N seeds the RNG's words: the same seed gives the same words, another seed others; the
// default is a fixed seed, so that runs repeat.
TEST(CliOptions, SeedTakesAWholeNumberOnce) {
  EXPECT_EQ(sim::cli::parse_options({"fw.elf"}).seed, sim::periph::Rng::kDefaultSeed);
  EXPECT_EQ(sim::cli::parse_options({"--seed", "18446744073709551615", "fw.elf"}).seed, ~std::uint64_t{0});
  for (const char* bad : {"", "-1", "0x10", "1.5", "18446744073709551616", "seven"})
    EXPECT_THROW(sim::cli::parse_options({"--seed", bad, "fw.elf"}), sim::cli::UsageError) << bad;
  EXPECT_THROW(sim::cli::parse_options({"--seed", "1", "--seed", "2", "fw.elf"}), sim::cli::UsageError);
  EXPECT_TRUE(sim::cli::parse_options({"--rng-seed-error", "fw.elf"}).faults.rng_seed_error);
}

TEST(CliRun, TheSeedDecidesTheRngsWords) {
  Scratch scratch;
  const std::string program = std::string(CHIP_PROGRAM_DIR) + "/rng_console.elf";
  const auto words = [&](std::vector<std::string> seed) {
    seed.insert(seed.begin(), {"--until", "20ms"});
    seed.push_back(program);
    const Result r = run_sim(seed, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 16u) << "four words";
    return r.out;
  };
  const std::string fixed = words({}), again = words({}), five = words({"--seed", "5"});
  EXPECT_EQ(fixed, again);
  EXPECT_EQ(words({"--seed", "1"}), fixed) << "1 is the default";
  EXPECT_NE(five, fixed);
  EXPECT_EQ(words({"--seed", "5"}), five);
}

// --unknown random gives what the chip leaves unknown after reset values from --seed: firmware
// that reads a RAM word it never wrote and SysTick's reload value shows them; zero (the default)
// gives 0.
TEST(CliRun, UnknownValuesAreZeroOrRandomFromTheSeed) {
  Scratch scratch;
  const std::string program = std::string(CHIP_PROGRAM_DIR) + "/unknown_word.elf";
  const auto bytes = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--until", "20ms"});
    args.push_back(program);
    const Result r = run_sim(args, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 8u) << "two words";
    return r.out;
  };
  EXPECT_EQ(bytes({}), std::string(8, '\0'));
  EXPECT_EQ(bytes({"--unknown", "zero"}), std::string(8, '\0'));
  const std::string random = bytes({"--unknown", "random"});
  EXPECT_NE(random, std::string(8, '\0'));
  EXPECT_EQ(random.substr(7), std::string(1, '\0')) << "the reload value has 24 bits";
  EXPECT_EQ(bytes({"--unknown", "random"}), random) << "the same seed, the same values";
  EXPECT_NE(bytes({"--unknown", "random", "--seed", "9"}), random);
  EXPECT_THROW(sim::cli::parse_options({"--unknown", "ones", "fw.elf"}), sim::cli::UsageError);
}

TEST(CliHelp, DescribesTheRun) {
  Scratch scratch;
  const Result r = run_sim({"--help"}, scratch);
  EXPECT_EQ(r.status, 0);
  for (const char* word :
       {"--until", "--press TIME[+HOLD]", "--bounce TIME:N", "50us high", "--trace", "--serial-out", "--no-skip",
        "--no-hse", "--pll-no-lock", "--overdrive-stuck", "--odswitch-stuck", "--switch-stuck", "--latency-stuck",
        "--tx-stuck", "--no-teack", "--seed N", "--rng-seed-error", "--unknown zero|random"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// A core that locks up (a fault inside HardFault) ends the run with status 3 and says so.
TEST(CliRun, LockupEndsTheRun) {
  Scratch scratch;
  auto image = vector_table_and_loop();
  image[0x100] = 0x00;  // udf #0 (0xDE00): an undefined instruction ...
  image[0x101] = 0xDE;
  image[12] = 0x01;  // ... and HardFault (vector 3) runs it again
  image[13] = 0x01;
  image[14] = 0x00;
  image[15] = 0x08;
  write_file(scratch / "lockup.elf", make_elf(EM_ARM, {{0x08000000, image}}));
  const Result r = run_sim({"--until", "10ms", (scratch / "lockup.elf").string()}, scratch);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("lockup"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("f746sim: the core locked up at"), std::string::npos) << r.err;
}

// --- the real firmware ---

TEST(CliFirmware, BannerThenOneReportAndATrace) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  Scratch scratch;
  const fs::path trace = scratch / "trace.csv";
  const Result r = run_sim({"--until", "1s", "--press", "0.3s", "--trace", trace.string(), FIRMWARE_ELF_PATH}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner + kReport);
  // The blue LED (PB7) goes on before the banner; the report swaps blue and red.
  const auto blue_on = r.err.find("] blue PB7 on\n");
  const auto blue_off = r.err.find("] blue PB7 off\n");
  const auto red_on = r.err.find("] red PB14 on\n");
  ASSERT_NE(blue_on, std::string::npos) << r.err;
  ASSERT_NE(blue_off, std::string::npos) << r.err;
  ASSERT_NE(red_on, std::string::npos) << r.err;
  EXPECT_LT(blue_on, blue_off);
  EXPECT_LT(blue_off, red_on);

  std::ifstream in(trace);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "time_ns,op,address,value,width,pc,block,register,fields");
  std::uint64_t lines = 0, last_time = 0;
  std::string tdr_bytes;
  while (std::getline(in, line)) {
    TraceLine t;
    ASSERT_TRUE(parse_trace_line(line, t)) << "line " << lines + 2 << ": " << line;
    ASSERT_TRUE(t.op == 'R' || t.op == 'W') << line;
    ASSERT_TRUE(t.width == 1 || t.width == 2 || t.width == 4) << line;
    ASSERT_TRUE((t.address >> 28) == 0x4 || (t.address >> 28) == 0xE) << line;
    ASSERT_EQ(t.address % t.width, 0u) << line;
    ASSERT_GE(t.time_ns, last_time) << line;
    ASSERT_LE(t.time_ns, 1'000'000'000u) << line;
    last_time = t.time_ns;
    if (t.op == 'W' && t.address == 0x40004828) tdr_bytes += static_cast<char>(t.value & 0xFF);  // USART3 TDR
    ++lines;
  }
  EXPECT_GT(lines, 1000u);
  // What the firmware wrote to the transmit data register is what came out on the line.
  EXPECT_EQ(tdr_bytes, kBanner + kReport);
}

// Skipping ahead over idle spinning is exact: --no-skip gives the same trace, byte for byte.
TEST(CliFirmware, NoSkipGivesTheSameTrace) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  Scratch scratch;
  const fs::path skip = scratch / "skip.csv", no_skip = scratch / "no_skip.csv";
  const Result a =
      run_sim({"--until", "700ms", "--press", "0.3s", "--trace", skip.string(), FIRMWARE_ELF_PATH}, scratch);
  const Result b =
      run_sim({"--until", "700ms", "--press", "0.3s", "--no-skip", "--trace", no_skip.string(), FIRMWARE_ELF_PATH},
              scratch);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, kBanner + kReport);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  const std::string ta = slurp(skip), tb = slurp(no_skip);
  EXPECT_GT(ta.size(), 100000u);
  EXPECT_TRUE(ta == tb) << "traces differ (" << ta.size() << " vs " << tb.size() << " bytes)";
}

// A batch run without --until goes on until a signal ends it; the trace is then complete up to
// there (header, whole lines) and the status tells the signal.
TEST(CliFirmware, InterruptEndsARunCleanly) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  Scratch scratch;
  const fs::path trace = scratch / "trace.csv";
  const Result r = run_sim({"--trace", trace.string(), FIRMWARE_ELF_PATH}, scratch, [](pid_t pid, const fs::path& out) {
    // Once the banner is out, the run is well under way.
    for (int i = 0; i < 2000 && slurp(out).size() < 42; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGINT);
  });
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(r.out.substr(0, 42), kBanner);
  const std::string text = slurp(trace);
  ASSERT_EQ(text.rfind("time_ns,op,address,value,width,pc,block,register,fields\n", 0), 0u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    TraceLine t;
    ASSERT_TRUE(parse_trace_line(line, t)) << line;
    ++n;
  }
  EXPECT_GT(n, 1000u);
}

TEST(CliFirmware, SerialOutFileHoldsTheRawBytes) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  Scratch scratch;
  const fs::path serial = scratch / "serial.bin";
  const Result r = run_sim({"--until", "200ms", "--serial-out", serial.string(), FIRMWARE_ELF_PATH}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(serial), kBanner);
}

// With the transmitter stuck, nothing reaches the line within the run.
TEST(CliFirmware, TxStuckSendsNothing) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  Scratch scratch;
  const Result r = run_sim({"--until", "1s", "--press", "0.3s", "--tx-stuck", FIRMWARE_ELF_PATH}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("] blue PB7 on"), std::string::npos) << r.err;
}

// --- interactive, on a terminal ---

// The banner comes at once; Ctrl-A k presses the key and its report follows; Ctrl-A x quits,
// and the terminal is back in line mode with echo.
TEST(CliInteractive, CtrlAKPressesAndCtrlAXQuits) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  PtyRun run({FIRMWARE_ELF_PATH});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("--by Ardune")) << run.output();
  ASSERT_TRUE(run.wait_for("running in real time")) << run.output();
  EXPECT_EQ(run.lflag() & (ICANON | ECHO), 0u);  // single-key mode while it runs
  ASSERT_TRUE(run.wait_for("Ctrl-A h for help")) << run.output();
  run.type(' ');  // goes to the serial line, which the firmware does not read
  run.type('\x01');
  run.type('k');
  ASSERT_TRUE(run.wait_for("User key is pressed!")) << run.output();
  ASSERT_TRUE(run.wait_for("] red PB14 on")) << run.output();
  EXPECT_EQ(run.output().find("User key is pressed!"), run.output().rfind("User key is pressed!")) << "one press only";
  run.type('\x01');
  run.type('x');
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(run.lflag() & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

// Typed keys reach the board's input line: our echo program sends them back to the terminal.
// Ctrl-A Ctrl-A sends one Ctrl-A; Ctrl-A h prints the help; an unknown command is refused.
TEST(CliInteractive, TypedKeysReachTheLineAndComeBackFromAnEcho) {
  PtyRun run({std::string(CHIP_PROGRAM_DIR) + "/usart3_echo.elf"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("Ctrl-A h for help")) << run.output();
  ASSERT_TRUE(run.wait_for("> ")) << "the program's prompt: its console is set up" << run.output();
  for (const char c : std::string("ping")) run.type(c);
  ASSERT_TRUE(run.wait_for("> ping")) << run.output();
  run.type('\x01');
  run.type('\x01');
  ASSERT_TRUE(run.wait_for("ping\x01")) << run.output();
  run.type('\x01');
  run.type('h');
  ASSERT_TRUE(run.wait_for("Ctrl-A x (or q)   quit")) << run.output();
  run.type('\x01');
  run.type('w');
  ASSERT_TRUE(run.wait_for("unknown key")) << run.output();
  const std::size_t refused_at = run.output().size();
  run.type('!');
  ASSERT_TRUE(run.wait_for("!")) << run.output();
  EXPECT_EQ(std::count(run.output().begin(), run.output().end(), '\x01'), 1) << "one Ctrl-A went out, echoed once";
  EXPECT_EQ(run.output().find('w', refused_at), std::string::npos) << "the unknown command sent nothing";
  run.type('\x01');
  run.type('x');
  EXPECT_EQ(run.wait_exit(), 0);
}

// A signal ends the run through the same clean-up: the terminal is restored.
TEST(CliInteractive, SignalRestoresTheTerminal) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  PtyRun run({FIRMWARE_ELF_PATH});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("running in real time")) << run.output();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 128 + SIGTERM);
  EXPECT_EQ(run.lflag() & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

}  // namespace

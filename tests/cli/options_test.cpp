// The command line's forms: --option=value as well as --option value, --version, the
// suggestion for a mistyped option, and -q / -v for the notices.
#include <elf.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "elf_fixture.h"
#include "run_fixture.h"

namespace {

using namespace cli_test;
using sim::cli::nearest_option;
using sim::cli::Options;
using sim::cli::parse_options;
using sim::cli::UsageError;

// The message of the usage error a command line gets, "" when it parses.
std::string refusal(const std::vector<std::string>& args) {
  try {
    parse_options(args);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

TEST(OptionForms, AValueAfterAnEqualsSignIsTheSameAsTheNextArgument) {
  const Options spaced = parse_options({"--until", "3s", "--press", "0.7s+50ms", "--uart", "USART1=u1.txt",
                                        "--serial-in", "a=b.txt@1s", "--vcd", "run.vcd", "fw.elf"});
  const Options joined = parse_options({"--until=3s", "--press=0.7s+50ms", "--uart=USART1=u1.txt",
                                        "--serial-in=a=b.txt@1s", "--vcd=run.vcd", "fw.elf"});
  EXPECT_EQ(joined.until, spaced.until);
  ASSERT_EQ(joined.presses.size(), 1u);
  EXPECT_EQ(joined.presses[0].at, spaced.presses[0].at);
  EXPECT_EQ(joined.presses[0].hold, 50 * sim::kMs);
  ASSERT_EQ(joined.uarts.size(), 1u);
  EXPECT_EQ(joined.uarts[0].path, "u1.txt");  // the first '=' ends the option's name
  ASSERT_EQ(joined.serial_inputs.size(), 1u);
  EXPECT_EQ(joined.serial_inputs[0].path, "a=b.txt");
  EXPECT_EQ(joined.vcd_path, "run.vcd");
}

TEST(OptionForms, RefusalsNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--until=", "fw.elf"}, "malformed time ''"},
      {{"--trace=", "fw.elf"}, "--trace needs a file name"},
      {{"--no-skip=yes", "fw.elf"}, "option --no-skip takes no value ('--no-skip=yes')"},
      {{"--until=1s", "--until", "2s", "fw.elf"}, "--until given twice ('1s', then '2s')"},
      {{"-v", "-q", "fw.elf"}, "-v and -q"},
      {{"--verbose", "-v", "fw.elf"}, "-v and -q"},
      {{"--untill=3s", "fw.elf"}, "unknown option '--untill'; did you mean --until?"},
      {{"-x", "fw.elf"}, "unknown option '-x' (see --help)"},
  };
  for (const Case& c : cases) EXPECT_NE(refusal(c.args).find(c.message), std::string::npos) << refusal(c.args);
}

TEST(OptionForms, AMistypedOrShortenedOptionGetsTheNearestOne) {
  struct Case {
    const char* typed;
    const char* meant;  // nullptr: nothing is near enough, or two are as near
  };
  const Case cases[] = {
      {"--untill", "--until"},
      {"--presss", "--press"},
      {"--bonce", "--bounce"},
      {"--vcd-time", "--vcd-timescale"},
      {"--serial-ouT", "--serial-out"},
      {"--nohse", "--no-hse"},
      {"--versoin", "--version"},
      {"--frobnicate", nullptr},
      {"--no-", nullptr},  // --no-skip, --no-hse, --no-teack
  };
  for (const Case& c : cases) {
    const auto near = nearest_option(c.typed);
    if (c.meant)
      EXPECT_EQ(near.value_or("(none)"), c.meant) << c.typed;
    else
      EXPECT_FALSE(near) << c.typed << " -> " << *near;
  }
}

TEST(OptionForms, VersionAndVerbosity) {
  EXPECT_TRUE(parse_options({"--version"}).version);  // no image needed
  EXPECT_EQ(parse_options({"fw.elf"}).verbosity, Options::Verbosity::Normal);
  EXPECT_EQ(parse_options({"-q", "fw.elf"}).verbosity, Options::Verbosity::Quiet);
  EXPECT_EQ(parse_options({"--verbose", "fw.elf"}).verbosity, Options::Verbosity::Verbose);

  Scratch scratch;
  const Result r = run_sim({"--version"}, scratch);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("f746sim ") + PROJECT_VERSION + "\n");
}

// An image that writes to a block the board does not model (LTDC) and then spins: its notice
// comes by default and with -v, never under -q; -v adds what was loaded and how the run ended.
TEST(OptionForms, QuietLeavesOutTheNoticesVerboseAddsTheDetails) {
  auto code = fixture::vector_table_and_loop();
  const std::uint8_t program[] = {
      0x01, 0x48,              // ldr r0, [pc, #4]: the literal at 0x108
      0x00, 0x60,              // str r0, [r0]
      0xFE, 0xE7,              // b .
      0x00, 0x00,              // (alignment)
      0x00, 0x68, 0x01, 0x40,  // 0x40016800: LTDC
  };
  std::copy(std::begin(program), std::end(program), code.begin() + 0x100);
  Scratch scratch;
  const fs::path image = scratch / "ltdc.elf";
  write_file(image, fixture::make_elf(EM_ARM, {{0x08000000, code}}));

  const Result normal = run_sim({"--until", "1ms", image.string()}, scratch);
  const Result quiet = run_sim({"-q", "--until", "1ms", image.string()}, scratch);
  const Result verbose = run_sim({"-v", "--until", "1ms", image.string()}, scratch);
  for (const Result* r : {&normal, &quiet, &verbose}) EXPECT_EQ(r->status, 0) << r->err;
  const std::string notice = "LCD-TFT at 0x40016800 is not modelled";
  EXPECT_NE(normal.err.find(notice), std::string::npos) << normal.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(verbose.err.find(notice), std::string::npos);
  EXPECT_NE(verbose.err.find("image " + image.string() + ": 1 segments"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("the run ended at 0.001000 s of virtual time"), std::string::npos) << verbose.err;
  EXPECT_EQ(normal.err.find("the run ended"), std::string::npos);
}

}  // namespace

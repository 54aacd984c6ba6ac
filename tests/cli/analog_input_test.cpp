// The voltages the board puts on the ADC inputs (board/analog.h): the signals' text, their files
// and their errors, --analog on the command line, [[analog]] in the board's description, and a
// run whose ADC reads them.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/analog.h"
#include "board/board.h"
#include "board/description.h"
#include "cli/options.h"
#include "run_fixture.h"

namespace {

using namespace cli_test;

// Hands the characters over byte for byte, so the line breaks and spaces in a test's literal are
// what the parser meets.
void write_text(const fs::path& path, const std::string& text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}
using sim::AnalogError;
using sim::AnalogSignal;
using sim::kMs;
using sim::kS;
using sim::Time;

// One row: `signal_text` is parsed and must give `volts` at time `at`. `name` becomes the suffix
// of the generated test, so it has to be unique in the list and made of letters, digits or
// underscores.
struct SignalCase {
  const char* name;
  const char* signal_text;
  Time at;
  double volts;
};

class Signals : public ::testing::TestWithParam<SignalCase> {};

// The tolerance of 1e-9 V absorbs floating-point rounding, which an exact comparison would trip
// over for the sine rows.
TEST_P(Signals, TakeTheVoltageTheirTextGives) {
  const SignalCase& c = GetParam();
  EXPECT_NEAR(AnalogSignal::parse(c.signal_text).volts(c.at), c.volts, 1e-9);
}

// The times are picked from the period. At 50 Hz it is 20 ms, so 5 ms is the crest: 1.65 + 1.0 =
// 2.65 V. At 1 kHz, 750 us is the trough: 1 - 0.5 = 0.5 V. With a duty of 25 % the square is high
// for 250 us, so 300 us is already low. The 10 Hz triangle climbs for 50 ms and falls for 50 ms,
// so 25 ms and 75 ms both give half of 2 V. The empty first argument leaves the test names without
// a prefix.
INSTANTIATE_TEST_SUITE_P(, Signals,
                         ::testing::Values(SignalCase{"Constant", "1.65", 3 * kS, 1.65},
                                           SignalCase{"ConstantInVolts", "2V", 0, 2.0},
                                           SignalCase{"SineAtAQuarterPeriod", "sine:1.65:1.0:50Hz", 5 * kMs, 2.65},
                                           SignalCase{"SineAtZero", "sine:1.65:1.0:50Hz", 0, 1.65},
                                           SignalCase{"SinePhase", "sine:1.65:1.0:50Hz:90", 0, 2.65},
                                           SignalCase{"SineKhz", "sine:1:0.5:1kHz", 750 * sim::kUs, 0.5},
                                           SignalCase{"SquareHigh", "square:0:3.3:1kHz", 100 * sim::kUs, 3.3},
                                           SignalCase{"SquareLow", "square:0:3.3:1kHz", 600 * sim::kUs, 0},
                                           SignalCase{"SquareDuty", "square:0:3.3:1kHz:25", 300 * sim::kUs, 0},
                                           SignalCase{"TriangleRising", "triangle:0:2:10Hz", 25 * kMs, 1.0},
                                           SignalCase{"TriangleTop", "triangle:0:2:10Hz", 50 * kMs, 2.0},
                                           SignalCase{"TriangleFalling", "triangle:0:2:10Hz", 75 * kMs, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// One row: parsing `signal_text` must throw, and `message` is a fragment of the error's text, so
// the wording around it may change without touching the row.
struct BadSignal {
  const char* name;
  const char* signal_text;
  const char* message;
};

class BadSignals : public ::testing::TestWithParam<BadSignal> {};

TEST_P(BadSignals, AreRefusedWithTheReason) {
  const BadSignal& c = GetParam();
  // Only AnalogError counts as a refusal; an exception of another type leaves the test body and
  // googletest reports it as a failure.
  try {
    AnalogSignal::parse(c.signal_text);
    FAIL() << "accepted";
  } catch (const AnalogError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// The range check looks at the extremes of the waveform, not its mean: 0.5 V with an amplitude of
// 1 V swings from -0.5 V to 1.5 V, and the lower end is refused. Text that is neither a number nor
// a known waveform is taken as a file name, which is how the last row gets its error.
INSTANTIATE_TEST_SUITE_P(
    , BadSignals,
    ::testing::Values(BadSignal{"Empty", "", "an empty signal"},
                      BadSignal{"SineShort", "sine:1.65:1.0", "use sine:MEAN:AMPLITUDE:FREQ[:PHASE]"},
                      BadSignal{"SineMean", "sine:x:1:50Hz", "the mean 'x' is not a voltage"},
                      BadSignal{"ZeroHz", "sine:1:1:0Hz", "must be a positive number of Hz"},
                      BadSignal{"BadUnit", "sine:1:1:50Gz", "must be a positive number of Hz"},
                      BadSignal{"Duty", "square:0:3.3:1kHz:100", "the duty cycle '100'"},
                      BadSignal{"TriangleLong", "triangle:0:1:1Hz:5", "use triangle:LOW:HIGH:FREQ"},
                      BadSignal{"AboveTheRatings", "4.0", "outside the pins' absolute maximum ratings"},
                      BadSignal{"SineBelow", "sine:0.5:1:1Hz", "from -0.5 V to 1.5 V, outside"},
                      BadSignal{"NoFile", "no-such-file.csv", "'no-such-file.csv': No such file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignalFiles, SamplesAreLinearBetweenAndHeldBeyond) {
  Scratch scratch;
  // The text mixes what the reader has to accept: a header, a comment, a blank line, a space after
  // the comma and a value with its unit. Three samples remain: 1 ms at 1 V, 2 ms at 2 V, 4 ms at 0
  // V.
  write_text(scratch / "in.csv", "time,volts\n# a comment\n0.001, 1.0\n0.002,2.0V\n\n0.004,0\n");
  const AnalogSignal s = AnalogSignal::parse((scratch / "in.csv").string());
  EXPECT_EQ(s.shape(), AnalogSignal::Shape::Samples);
  EXPECT_DOUBLE_EQ(s.volts(0), 1.0) << "the first value before the first sample";
  EXPECT_DOUBLE_EQ(s.volts(1500 * sim::kUs), 1.5);
  // Halfway between the samples at 2 ms and 4 ms, so halfway from 2 V to 0 V.
  EXPECT_DOUBLE_EQ(s.volts(3 * kMs), 1.0);
  EXPECT_DOUBLE_EQ(s.volts(10 * kS), 0.0) << "the last value after the last";
  EXPECT_EQ(s.range(), (std::pair<double, double>{0.0, 2.0}));
}

TEST(SignalFiles, ErrorsNameTheFileAndTheLine) {
  Scratch scratch;
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"0,1\n0,2\n", "line 2: the times must increase"},
      {"0,1\n1,x\n", "line 2: expected TIME,VOLTS"},
      {"0,1,2\n", "line 1: expected TIME,VOLTS"},  // no header: the first line is a sample
      {"time,volts\n", "no TIME,VOLTS line"},
      {"0,5\n", "outside the pins' absolute maximum ratings"},
      {"-1,1\n", "line 1: the time must lie from 0"},
  };
  // The same file is overwritten for each case, so a case must not depend on what an earlier one
  // wrote.
  for (const auto& c : cases) {
    write_text(scratch / "f.csv", c.text);
    try {
      AnalogSignal::parse((scratch / "f.csv").string());
      // ADD_FAILURE records the failure without leaving the function, so the remaining cases still
      // run; FAIL would return here.
      ADD_FAILURE() << c.text << " accepted";
    } catch (const AnalogError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("f.csv"), std::string::npos) << e.what();
    }
  }
  try {
    AnalogSignal::parse(scratch.path().string());
    ADD_FAILURE() << "a folder accepted";
  } catch (const AnalogError& e) {
    EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
  }
}

// Returns the usage error's text. If the arguments are accepted, the result contains no message,
// the caller's find gives npos and its EXPECT_NE fails, so a wrongly accepted option is caught.
std::string refusal(const std::vector<std::string>& args) {
  try {
    sim::cli::parse_options(args);
  } catch (const sim::cli::UsageError& e) {
    return e.what();
  }
  return "";
}

TEST(AnalogOption, TakesAnAdcPinOnceAndChecksItsSignal) {
  // Covers both spellings, with the value as its own argument and after `--analog=`, and a pin in
  // lower case, which is stored with its port as 'F'. Only the first '=' after the option name
  // separates pin from signal.
  const sim::cli::Options o = sim::cli::parse_options({"--analog", "PA0=1.65", "--analog=pf10=sine:1.65:1.0:50Hz",
                                                       "--analog", "PC5=in.csv", "x.elf"});
  ASSERT_EQ(o.analog.size(), 3u);
  EXPECT_EQ(o.analog[1].port, 'F');
  EXPECT_EQ(o.analog[1].pin, 10u);
  EXPECT_EQ(o.analog[1].signal, "sine:1.65:1.0:50Hz");
  EXPECT_EQ(o.analog[2].signal, "in.csv") << "a file is read when the run starts";
  EXPECT_NE(refusal({"--analog", "PB2=1", "x.elf"}).find("PIN an ADC input (PA0..PA7, PB0, PB1, PC0..PC5, PF3..PF10)"),
            std::string::npos);
  EXPECT_NE(refusal({"--analog", "PA0", "x.elf"}).find("use PIN=SIGNAL"), std::string::npos);
  EXPECT_NE(refusal({"--analog", "PA0=", "x.elf"}).find("needs a signal after '='"), std::string::npos);
  EXPECT_NE(refusal({"--analog", "PA0=1", "--analog", "PA0=2", "x.elf"}).find("PA0 given twice"), std::string::npos);
  // A waveform is checked while the options are parsed, unlike a file, whose path is only stored
  // at this point.
  EXPECT_NE(refusal({"--analog", "PA0=sine:1:1", "x.elf"}).find("--analog PA0='sine:1:1': use sine:"),
            std::string::npos);
  EXPECT_NE(refusal({"--analog", "PA00=1", "x.elf"}).find("use PIN=SIGNAL"), std::string::npos);
}

TEST(AnalogOption, AFileThatCannotBeReadStopsTheRunBeforeItStarts) {
  Scratch scratch;
  // The scratch folder is new and nothing is written to it, so the file named here cannot exist.
  const Result r = run_sim({"--analog", "PA0=" + (scratch / "none.csv").string(), "--until", "10ms",
                            std::string(CHIP_PROGRAM_DIR) + "/adc_board_voltages.elf"},
                           scratch);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("f746sim: --analog PA0='" + (scratch / "none.csv").string() + "': No such file"),
            std::string::npos)
      << r.err;
}

TEST(AnalogOption, TheAdcReadsTheVoltagesGiven) {
  // Our program converts PA0 first: 1.0 V of 3.3 V is 1241 (0x4D9) at 12 bits; its DR read is in
  // the trace.
  Scratch scratch;
  // Two equal samples make a constant 2.5 V over the first second, well beyond the 10 ms run, so
  // the moment of the conversion doesn't matter.
  write_text(scratch / "pa1.csv", "0,2.5\n1,2.5\n");
  const Result r = run_sim({"--analog", "PA0=1.0", "--analog", "PA1=" + (scratch / "pa1.csv").string(), "--analog",
                            "PC0=0.3", "--until", "10ms", "--trace", (scratch / "t.csv").string(),
                            std::string(CHIP_PROGRAM_DIR) + "/adc_board_voltages.elf"},
                           scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::uint32_t> dr;
  std::istringstream lines(slurp(scratch / "t.csv"));
  for (std::string line; std::getline(lines, line);) {
    TraceLine t{};
    // Keeps only reads of the data register, in trace order, so `dr` lists the conversion results
    // as the program fetched them.
    if (parse_trace_line(line, t) && t.op == 'R' && t.address == 0x4001204C) dr.push_back(t.value);
  }
  ASSERT_GE(dr.size(), 4u);
  // The codes are volts * 4096 / 3.3 without the fraction: 1.0 V gives 1241.2, 2.5 V gives 3103.03
  // and 0.3 V gives 372.4. A scale of 4095 would give 3102 for 2.5 V.
  EXPECT_EQ(dr[0], 1241u);
  EXPECT_EQ(dr[1], 1241u);
  EXPECT_EQ(dr[2], 3103u) << "2.5 V from the file";
  EXPECT_EQ(dr[3], 372u);
}

TEST(AnalogDescription, TheBoardsLevelsReachTheInputsAndOtherPinsAreRefused) {
  const std::string console = "[console]\nuart = \"USART3\"\ntx = \"PD8\"\nrx = \"PD9\"\n";
  const sim::BoardDescription d = sim::parse_board_description(
      "name = \"x\"\n" + console + "[[analog]]\nname = \"pot\"\npin = \"PA3\"\nvolts = 1.2\n", "x.toml");
  sim::Board board(d);
  ASSERT_EQ(board.analog_inputs().size(), 1u);
  EXPECT_DOUBLE_EQ(board.analog_inputs().at({'A', 3}).volts(0), 1.2);
  // Parsing accepts PB2; the pin is checked when the Board is built. The parse therefore stands
  // outside the try, where an error from it would fail the test instead of passing for the
  // expected one.
  const sim::BoardDescription bad = sim::parse_board_description(
      "name = \"x\"\n" + console + "[[analog]]\nname = \"pot\"\npin = \"PB2\"\nvolts = 1.2\n", "x.toml");
  try {
    sim::Board b(bad);
    FAIL() << "accepted";
  } catch (const sim::BoardError& e) {
    EXPECT_NE(std::string(e.what()).find("analog pot: PB2 is no ADC input"), std::string::npos) << e.what();
  }
}

TEST(AnalogDescription, ASignalIsAWaveformOrAFileBesideTheDescription) {
  // [[analog]] takes `signal` as --analog does; a file's path is taken from the description's
  // folder. Both volts and signal, or a bad waveform, are refused with the line.
  Scratch scratch;
  const std::string console = "[console]\nuart = \"USART3\"\ntx = \"PD8\"\nrx = \"PD9\"\n";
  write_text(scratch / "in.csv", "0,0.5\n1,1.5\n");
  write_text(scratch / "b.toml", "name = \"x\"\n" + console +
                                     "[[analog]]\nname = \"wave\"\npin = \"PA0\"\nsignal = \"sine:1.65:1:50Hz\"\n"
                                     "[[analog]]\nname = \"log\"\npin = \"PC0\"\nsignal = \"in.csv\"\n");
  // Loaded from disk rather than parsed from a string, because `in.csv` has to be found relative
  // to the folder of `b.toml`.
  sim::Board board(sim::load_board_description((scratch / "b.toml").string()));
  EXPECT_NEAR(board.analog_inputs().at({'A', 0}).volts(5 * kMs), 2.65, 1e-9);
  // Halfway through the file's one second, between 0.5 V and 1.5 V.
  EXPECT_DOUBLE_EQ(board.analog_inputs().at({'C', 0}).volts(500 * kMs), 1.0);
  // Hides the function of the same name above: this one parses a board description, with `entry`
  // completing an [[analog]] table on PA0. Both returns are spelled as std::string because a
  // lambda's deduced return type must be the same at each return.
  const auto refusal = [&](const std::string& entry) {
    try {
      sim::parse_board_description("name = \"x\"\n" + console + "[[analog]]\nname = \"a\"\npin = \"PA0\"\n" + entry,
                                   "x.toml");
    } catch (const sim::BoardError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_NE(refusal("volts = 1\nsignal = \"1\"\n").find("x.toml:6:1: analog[0]: give either volts"), std::string::npos)
      << refusal("volts = 1\nsignal = \"1\"\n");
  EXPECT_NE(refusal("signal = \"sine:1\"\n").find("analog[0].signal: 'sine:1': use sine:"), std::string::npos)
      << refusal("signal = \"sine:1\"\n");
}

}  // namespace

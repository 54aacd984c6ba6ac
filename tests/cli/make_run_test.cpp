// `make run` as a user types it, with its standard output sent to a file: the file holds the
// serial bytes alone (the banner and the demo's three reports), the same bytes the board sent
// on USART3 in a direct run of the demo, while the build's lines, the firmware's size figures
// and the demo notice still appear, on stderr.
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_fixture.h"

namespace cli_test {
namespace {

// Runs `argv` in `cwd` as a user's shell would (run_program with make's variables removed).
Result run_command(const std::vector<std::string>& argv, const std::string& cwd, const Scratch& scratch,
                   int timeout_s) {
  Spawn how;
  how.cwd = cwd;
  how.timeout_s = timeout_s;
  how.shell_environment = true;
  return run_program(argv, scratch, {}, how);
}

// Printable form of bytes, for failure messages.
std::string shown(const std::string& bytes) {
  std::string s;
  for (const char ch : bytes.substr(0, 400)) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u < 0x7F) {
      s.push_back(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      s += hex;
    }
  }
  return s;
}

struct Invocation {
  const char* name;
  std::vector<std::string> argv;
  bool from_project_dir;  // else from the scratch folder, the project named with -C
};

std::ostream& operator<<(std::ostream& os, const Invocation& i) { return os << i.name; }

class MakeRun : public ::testing::TestWithParam<Invocation> {};

// A build that is not up to date may take minutes; the run itself a second.
constexpr int kMakeTimeoutS = 900;

TEST_P(MakeRun, StdoutHoldsTheSerialBytesAlone) {
  const Invocation& inv = GetParam();
  Scratch scratch;
  const Result made =
      run_command(inv.argv, inv.from_project_dir ? PROJECT_DIR : scratch.path().string(), scratch, kMakeTimeoutS);
  ASSERT_EQ(made.status, 0) << made.err;

  // The demo presses at 0.7 s, 1.3 s and 2.2 s; the polls every 500 ms report each of them
  // before the stop at 3 s.
  const std::string expected = kBanner + kReport + kReport + kReport;
  EXPECT_EQ(made.out, expected) << "stdout: " << shown(made.out);

  // What the board sent, from a direct run of the same demo with USART3 also written to a file.
  const fs::path uart = scratch / "usart3.bin";
  const Result direct =
      run_command({"bash", "tools/run.sh", "--uart", "USART3=" + uart.string()}, PROJECT_DIR, scratch, 120);
  ASSERT_EQ(direct.status, 0) << direct.err;
  const std::string sent = slurp(uart);
  EXPECT_EQ(made.out, sent) << "make run's stdout against the bytes USART3 sent";
  EXPECT_EQ(direct.out, sent);

  // Nothing was lost: the build's figures and the demo notice are on stderr.
  EXPECT_NE(made.err.find("flash: "), std::string::npos) << "the firmware's size figures";
  EXPECT_NE(made.err.find("RAM: "), std::string::npos);
  EXPECT_NE(made.err.find("run: scripted demo"), std::string::npos);
  EXPECT_NE(made.err.find("blue PB7"), std::string::npos) << "the LED changes";
}

INSTANTIATE_TEST_SUITE_P(, MakeRun,
                         ::testing::Values(Invocation{"InTheProjectFolder", {"make", "run"}, true},
                                           Invocation{
                                               "SilentFromElsewhere", {"make", "-s", "-C", PROJECT_DIR, "run"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// make run FIRMWARE=path runs that image: a copy of ours with another banner, under a name full of
// what a shell would read (spaces, quotes, a command substitution). The name reaches f746sim
// as it stands, nothing in it runs, and our own image is not built for it (no size figures).
TEST(MakeRunFirmware, RunsTheImageItNamesAsItStands) {
  Scratch scratch;
  std::string image = slurp(FIRMWARE_ELF_PATH);
  const std::string ours = "This is a test program!";
  const std::string theirs = "This is a user program!";
  const auto at = image.find(ours);
  ASSERT_NE(at, std::string::npos);
  image.replace(at, ours.size(), theirs);
  const fs::path path = scratch / "my image $(touch made-by-shell) `touch too` 'q\".elf";
  std::ofstream(path, std::ios::binary) << image;

  const Result made = run_command({"make", "-s", "-C", PROJECT_DIR, "run", "FIRMWARE=" + path.string()},
                                  scratch.path().string(), scratch, kMakeTimeoutS);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out.substr(0, theirs.size()), theirs) << "stdout: " << shown(made.out);
  EXPECT_EQ(made.out.size(), (kBanner + kReport + kReport + kReport).size());
  EXPECT_EQ(made.err.find("RAM: "), std::string::npos) << "our image was built for another's run";
  EXPECT_FALSE(fs::exists(scratch / "made-by-shell"));
  EXPECT_FALSE(fs::exists(fs::path(PROJECT_DIR) / "made-by-shell"));
  EXPECT_FALSE(fs::exists(fs::path(PROJECT_DIR) / "too"));
}

// A name that is no file, or a folder, is refused with its name before the board starts.
TEST(MakeRunFirmware, RefusesWhatIsNotAFile) {
  Scratch scratch;
  for (const std::string& bad : {(scratch / "absent.elf").string(), scratch.path().string()}) {
    const Result made =
        run_command({"make", "-s", "-C", PROJECT_DIR, "run", "FIRMWARE=" + bad}, scratch.path().string(), scratch, 300);
    EXPECT_NE(made.status, 0);
    EXPECT_NE(made.err.find("run: FIRMWARE=" + bad), std::string::npos) << made.err;
    EXPECT_EQ(made.out, "");
  }
}

}  // namespace
}  // namespace cli_test

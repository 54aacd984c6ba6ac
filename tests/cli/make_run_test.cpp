// `make run` as a user types it, with its standard output sent to a file: the file holds the
// serial bytes alone (the banner and the demo's three reports), the same bytes the board sent
// on USART3 in a direct run of the demo, while the build's lines, the firmware's size figures
// and the demo notice still appear, on stderr.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_fixture.h"

namespace cli_test {
namespace {

// Runs `argv` (found on PATH) in `cwd`, stdin from /dev/null, stdout and stderr to files, with
// the environment of a shell rather than of the make that may have started the tests: a make
// inside another make would print its "Entering directory" lines and join its job server.
Result run_command(const std::vector<std::string>& argv, const std::string& cwd, const Scratch& scratch,
                   int timeout_s) {
  const fs::path out = scratch / ".stdout", err = scratch / ".stderr";
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (const int fd : {in_fd, out_fd, err_fd})
      if (fd > 2) close(fd);
    for (const char* v : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "MAKE_TERMOUT", "MAKE_TERMERR"})
      unsetenv(v);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  Result r;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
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

}  // namespace
}  // namespace cli_test

// Runs that keep to the wall clock: the console on a pseudo-terminal (a terminal program talks
// to a board that runs in real time, --no-pace as fast as it can), and the terminal's Ctrl-A
// commands under --gdb, on the terminal the board was started from.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "run_fixture.h"

namespace {

using namespace cli_test;

// The pty's path from the board's "serial console on PATH" line, waiting for it.
std::string pty_path(const fs::path& stderr_file) {
  for (int i = 0; i < 2000; ++i) {
    const std::string err = slurp(stderr_file);
    const auto at = err.find("serial console on ");
    if (at != std::string::npos && err.find('\n', at) != std::string::npos)
      return err.substr(at + 18, err.find('\n', at) - at - 18);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return stat && state != "Z";
}

// 5 s of virtual time take at least 5 s of wall time when paced: half a second after the
// terminal opened the console, the run is still going (unpaced, it takes some 20 ms). With
// --no-pace the same run ends by itself.
TEST(Pacing, TheConsoleOnAPtyRunsInRealTime) {
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced" : "--no-pace");
    Scratch scratch;
    bool alive_after_half_a_second = false;
    std::vector<std::string> args = {"--serial", "pty", "--until", "5s", FIRMWARE_ELF_PATH};
    if (!paced) args.insert(args.begin(), "--no-pace");
    const Result r = run_sim(args, scratch, [&](pid_t pid, const fs::path&) {
      const std::string path = pty_path(scratch / ".stderr");
      ASSERT_FALSE(path.empty()) << slurp(scratch / ".stderr");
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(fd, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      alive_after_half_a_second = running(pid);
      if (paced) kill(pid, SIGTERM);  // enough seen
      // the terminal stays open until the run is over (a closed one would hang the line up)
      for (int i = 0; i < 1000 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      close(fd);
    });
    EXPECT_EQ(alive_after_half_a_second, paced) << r.err;
    EXPECT_EQ(r.status, paced ? 128 + SIGTERM : 0) << r.err;
  }
}

// Under --gdb, on its own terminal: Ctrl-A h lists the commands, the keys are not echoed
// ("^Ah" would be the cooked terminal's echo), Ctrl-A x quits the run.
TEST(Pacing, CtrlACommandsWorkUnderTheDebugger) {
  PtyRun run({"--gdb", "0", FIRMWARE_ELF_PATH});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("GDB server on 127.0.0.1:"));
  run.type('\x01');
  run.type('h');
  ASSERT_TRUE(run.wait_for("the board's commands follow Ctrl-A")) << run.output();
  EXPECT_EQ(run.output().find("^A"), std::string::npos) << run.output();
  run.type('\x01');
  run.type('x');
  EXPECT_EQ(run.wait_exit(), 0) << run.output();
}

}  // namespace

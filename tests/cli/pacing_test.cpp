// Runs that keep to the wall clock: the console on a pseudo-terminal (a terminal program talks
// to a board that runs in real time, --no-pace as fast as it can), and the terminal's Ctrl-A
// commands under --gdb, on the terminal the board was started from.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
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

// Paced, the board never runs ahead of the wall clock: stopped half a second after the terminal
// opened the console, it has run no more virtual time than wall time (-v tells both when the
// run ends; unpaced it would be at its 5 s in some 20 ms). With --no-pace the same run goes
// to its end by itself.
TEST(Pacing, TheConsoleOnAPtyRunsInRealTime) {
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced" : "--no-pace");
    Scratch scratch;
    std::vector<std::string> args = {"-v", "--serial", "pty", "--until", "5s", FIRMWARE_ELF_PATH};
    if (!paced) args.insert(args.begin(), "--no-pace");
    const Result r = run_sim(args, scratch, [&](pid_t pid, const fs::path&) {
      const std::string path = pty_path(scratch / ".stderr");
      ASSERT_FALSE(path.empty()) << slurp(scratch / ".stderr");
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(fd, 0);
      if (paced) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kill(pid, SIGTERM);
      }
      // the terminal stays open until the run is over (a closed one would hang the line up)
      for (int i = 0; i < 6000 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      close(fd);
    });
    double virtual_s = -1, wall_s = -1;
    const auto at = r.err.find("the run ended at ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(
        std::sscanf(r.err.c_str() + at, "the run ended at %lf s of virtual time after %lf s", &virtual_s, &wall_s), 2)
        << r.err;
    if (paced) {
      EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
      // (the pacer lets a board that fell behind go on from where it is: never ahead of the wall)
      EXPECT_LE(virtual_s, wall_s + 0.01) << r.err;
      EXPECT_GT(virtual_s, 0.0);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(virtual_s, 5.0);
    }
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

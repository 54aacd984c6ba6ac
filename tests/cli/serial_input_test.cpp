// The console's input line as a user feeds it: --serial-in FILE[@TIME] from a virtual time,
// --serial-line for the line's format, and a terminal program typing on --serial pty; our echo
// program (tests/chip/programs/usart3_echo) prompts "> " once its console is set up, then sends
// back what it receives. (Bytes sent before its receiver is on may leave it out of step with
// the frames that follow, as on a real line: the tests send after the set-up.)
#include <gtest/gtest.h>
#include <termios.h>

#include "cli/terminal.h"
#include "run_fixture.h"

namespace cli_test {
namespace {

std::string echo_program() { return std::string(CHIP_PROGRAM_DIR) + "/usart3_echo.elf"; }

void put(const fs::path& path, const std::string& text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The bytes of "abc\n" from 5 ms: each is echoed once the receiver has it, 9.5 bits and a
// little into its frame (86.8 us per frame at 115200), so that the run's end cuts the echo where
// the line's timing says.
TEST(SerialInput, FileBytesGoOutFromTheirTime) {
  Scratch s;
  put(s / "in.txt", "abc\n");
  const struct {
    const char* until;
    const char* echoed;
  } cases[] = {
      {"5ms", "> "},        // nothing sent yet
      {"5080us", "> "},     // 'a' still on the line (its stop bit is sampled at 5.0825 ms)
      {"5300us", "> abc"},  // the third echo starts at about 5.257 ms, the fourth at 5.344 ms
      {"6ms", "> abc\n"},
  };
  for (const auto& c : cases) {
    const Result r = run_sim({"--until", c.until, "--serial-in", (s / "in.txt").string() + "@5ms", echo_program()}, s);
    ASSERT_EQ(r.status, 0) << c.until << ": " << r.err;
    EXPECT_EQ(r.out, c.echoed) << "until " << c.until;
  }
}

TEST(SerialInput, FilesGoInTheOrderOfTheirTimesEachAfterTheOneBefore) {
  Scratch s;
  put(s / "one", "one ");
  put(s / "two", "two ");
  put(s / "three", "three\n");
  const Result r =
      run_sim({"--until", "20ms", "--serial-in", (s / "three").string() + "@1100us", "--serial-in",
               (s / "one").string() + "@1ms", "--serial-in", (s / "two").string() + "@1ms", echo_program()},
              s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "> one two three\n") << "two at 1 ms waits for one, given before it; three at 1.1 ms for both";
}

TEST(SerialInput, AFileNameWithAnAtSignTakesAnExplicitTime) {
  Scratch s;
  put(s / "a@1", "x\n");
  const Result r = run_sim({"--until", "10ms", "--serial-in", (s / "a@1").string() + "@1ms", echo_program()}, s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "> x\n");
  const Result bare = run_sim({"--until", "10ms", "--serial-in", (s / "a@1").string(), echo_program()}, s);
  EXPECT_EQ(bare.status, 2) << "'1' is taken as a time, without a unit";
  EXPECT_NE(bare.err.find("malformed time '1'"), std::string::npos) << bare.err;
}

// A terminal at another rate than the receiver's: the echo is what the receiver made of it.
TEST(SerialInput, ALineAtAnotherRateGivesGarbage) {
  Scratch s;
  put(s / "in.txt", "abc\n");
  const Result same = run_sim({"--until", "10ms", "--serial-line", "115200:8N1", "--serial-in",
                               (s / "in.txt").string() + "@1ms", echo_program()},
                              s);
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "> abc\n");
  const Result slow = run_sim({"--until", "10ms", "--serial-line", "57600", "--serial-in",
                               (s / "in.txt").string() + "@1ms", echo_program()},
                              s);
  ASSERT_EQ(slow.status, 0) << slow.err;
  ASSERT_GT(slow.out.size(), 2u) << "the receiver took frames";
  EXPECT_EQ(slow.out.find("abc"), std::string::npos) << slow.out;
}

TEST(SerialInput, BadInputsAreRefusedBeforeAnythingIsWritten) {
  Scratch s;
  put(s / "in.txt", "abc\n");
  fs::create_directories(s / "dir");
  for (const char* big : {"big1", "big2"}) {
    put(s / big, "");
    fs::resize_file(s / big, 40u << 20);  // 40 MiB each: under the bound alone, over it together
  }
  const std::string in = (s / "in.txt").string();
  const std::string out = (s / "out.bin").string();
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--serial-in", (s / "missing").string()}, 1, "missing': No such file or directory"},
      {{"--serial-in", (s / "dir").string()}, 1, "dir': not a regular file"},
      {{"--serial-in", in + "@1x"}, 2, "malformed time '1x'"},
      {{"--serial-in", in + "@1.0000000000001s"}, 2, "finer than a picosecond"},
      {{"--serial-in", "@5ms"}, 2, "needs a file name"},
      {{"--serial-in", in + "@18446744.073709551615s"}, 1, "past the clock's range"},
      {{"--serial-in", (s / "big1").string(), "--serial-in", (s / "big2").string() + "@1s"},
       1,
       "big2': the --serial-in files come to more than 64 MiB in all"},
      {{"--serial-line", "0"}, 2, "the baud rate must lie from 300"},
      {{"--serial-line", "9600:8X1"}, 2, "the parity must be N, E or O"},
      {{"--serial-line", "9600:4N1"}, 2, "the data bits must be 5 to 9"},
      {{"--serial-line", "9600:8N3"}, 2, "the stop bits must be 1 or 2"},
      {{"--serial-line", "fast"}, 2, "use BAUD or BAUD:FORMAT"},
      {{"--serial-line", "9600", "--serial-line", "9600"}, 2, "given twice"},
      {{"--serial-in", in, "--trace", in}, 2, "would overwrite the --serial-in file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--until", "1ms", "--serial-out", out, echo_program()});
    const Result r = run_sim(args, s);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.args[1] << ": a refused run writes nothing";
    EXPECT_EQ(slurp(s / "in.txt"), "abc\n");
  }
}

// A terminal program on the pty types a line; the echo comes back on the pty. The run itself
// is a batch run (stdin is not a terminal): what is typed goes to the line at the virtual time
// the board has reached.
TEST(SerialInput, WhatATerminalProgramTypesOnThePtyReachesTheBoard) {
  Scratch s;
  std::string echoed;
  std::string pty_path;
  const Result r = run_sim({"--serial", "pty", echo_program()}, s, [&](pid_t pid, const fs::path&) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pty_path.empty() && std::chrono::steady_clock::now() < deadline) {
      const std::string err = slurp(s / ".stderr");
      const auto at = err.find("serial console on /dev/");
      const auto eol = err.find('\n', at);
      if (at != std::string::npos && eol != std::string::npos) pty_path = err.substr(at + 18, eol - at - 18);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int fd = pty_path.empty() ? -1 : open(pty_path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
      const std::string line = "typed on the pty\r\n";
      const auto read_some = [&] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) return;
        char buf[64];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) echoed.append(buf, static_cast<std::size_t>(n));
      };
      while (echoed.size() < 2 && std::chrono::steady_clock::now() < deadline) read_some();  // the prompt
      if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        while (echoed.size() < line.size() + 2 && std::chrono::steady_clock::now() < deadline) read_some();
      }
      close(fd);
    }
    kill(pid, SIGTERM);
  });
  ASSERT_FALSE(pty_path.empty()) << r.err;
  EXPECT_EQ(echoed, "> typed on the pty\r\n");
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
}

// The keys of an interactive run, one after the other through one KeyCommands.
TEST(SerialInput, KeysGoToTheLineAndTheBoardsCommandsFollowCtrlA) {
  using Kind = sim::cli::KeyAction::Kind;
  const struct {
    char key;
    Kind kind;
    char byte;
  } sequence[] = {
      {'a', Kind::Line, 'a'},  {'\r', Kind::Line, '\r'},     {' ', Kind::Line, ' '},  {'q', Kind::Line, 'q'},
      {'\x01', Kind::None, 0}, {'k', Kind::Press, 0},        {'\x01', Kind::None, 0}, {'P', Kind::Press, 0},
      {'\x01', Kind::None, 0}, {'\x01', Kind::Line, '\x01'}, {'\x01', Kind::None, 0}, {'h', Kind::Help, 0},
      {'\x01', Kind::None, 0}, {'?', Kind::Help, 0},         {'\x01', Kind::None, 0}, {'z', Kind::Unknown, 'z'},
      {'z', Kind::Line, 'z'},  {'\x01', Kind::None, 0},      {'x', Kind::Quit, 0},    {'\x01', Kind::None, 0},
      {'Q', Kind::Quit, 0},
  };
  sim::cli::KeyCommands keys;
  for (std::size_t i = 0; i < std::size(sequence); ++i) {
    const auto action = keys.take(sequence[i].key);
    EXPECT_EQ(action.kind, sequence[i].kind) << "key " << i;
    if (sequence[i].kind == Kind::Line || sequence[i].kind == Kind::Unknown) {
      EXPECT_EQ(action.byte, sequence[i].byte) << i;
    }
    EXPECT_EQ(keys.after_prefix(), sequence[i].key == '\x01' && sequence[i].kind == Kind::None) << i;
  }
  EXPECT_NE(sim::cli::key_help().find("Ctrl-A x"), std::string::npos);
}

}  // namespace
}  // namespace cli_test

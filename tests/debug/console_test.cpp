// The serial console as a terminal program sees it on the pseudo-terminal, and the waveform
// dump as sigrok's UART decoder reads it: the banner and a key-press report, byte for byte.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/elf.h"
#include "process.h"

using bench_test::Child;

namespace {

std::string initial_bytes(const char* name) {
  const auto image = sim::ElfImage::load(FIRMWARE_ELF_PATH);
  const auto s = image.symbol(name);
  if (!s) throw std::runtime_error(std::string("the image has no ") + name);
  for (const auto& seg : image.segments())
    if (s->value >= seg.vaddr && s->value + s->size <= seg.vaddr + seg.data.size())
      return std::string(reinterpret_cast<const char*>(seg.data.data()) + (s->value - seg.vaddr), s->size);
  throw std::runtime_error(std::string(name) + " has no initial bytes in the image");
}

// What the console sends for a run with one press: the banner, then one report.
std::string banner_and_report() { return initial_bytes("txBuffer") + initial_bytes("txBuffer2"); }

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()))).string();
}

}  // namespace

TEST(SerialPty, ATerminalProgramInRawModeReadsTheBannerAndAReport) {
  Child board({F746SIM_PATH, "--serial", "pty", "--press", "0.7s", FIRMWARE_ELF_PATH});
  const auto line = board.wait_for_line("serial console on ");
  ASSERT_TRUE(line) << board.err();
  const std::string path = line->substr(line->find("/dev/"));

  // as picocom or screen would: open the line, see its settings, put it in raw mode
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "the line is raw before anyone sets it";
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR), 0u) << "CR and LF arrive untranslated";
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  // typing does not disturb anything: the firmware never reads its line
  ASSERT_EQ(write(fd, "hello\r", 6), 6);

  const std::string expected = banner_and_report();
  std::string got;
  const auto deadline = bench_test::Clock::now() + std::chrono::milliseconds(bench_test::kTimeoutMs);
  while (got.size() < expected.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, bench_test::ms_left(deadline)) <= 0) break;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  EXPECT_EQ(got, expected);
  board.signal(SIGTERM);
  EXPECT_EQ(board.wait(), 128 + SIGTERM);  // the front end's status for a signal
}

TEST(Waveforms, SigrokDecodesTheBannerAndAReportFromTheTransmitLine) {
  const std::string vcd = temp_path("f746-console.vcd");
  Child board({F746SIM_PATH, "--vcd", vcd, "--press", "0.7s", "--until", "1500ms", FIRMWARE_ELF_PATH});
  ASSERT_EQ(board.wait(), 0) << board.err();
  const std::string expected = banner_and_report();
  ASSERT_EQ(board.out(), expected) << "the run's own console output";

  // the dump's default timescale as sigrok's VCD import takes it by default: 10 MHz samples,
  // 86 a bit
  Child sigrok({"sigrok-cli", "-i", vcd, "-P", "uart:rx=PD8_USART3_TX:baudrate=115200", "-B", "uart=rx"});
  ASSERT_EQ(sigrok.wait(), 0) << sigrok.err();
  EXPECT_EQ(sigrok.out(), expected);
  std::filesystem::remove(vcd);
}

// What the console's input line carried is in the dump too, on its own pin: sigrok reads the
// bytes --serial-in sent back from PD9.
TEST(Waveforms, SigrokDecodesTheInputLineFromTheReceivePin) {
  const std::string vcd = temp_path("f746-input.vcd");
  const std::string input = temp_path("f746-input.txt");
  const std::string typed = "help\r";
  { std::ofstream(input, std::ios::binary) << typed; }
  Child board({F746SIM_PATH, "--vcd", vcd, "--serial-in", input + "@200ms", "--until", "300ms", FIRMWARE_ELF_PATH});
  ASSERT_EQ(board.wait(), 0) << board.err();
  Child sigrok({"sigrok-cli", "-i", vcd, "-P", "uart:rx=PD9_USART3_RX:baudrate=115200", "-B", "uart=rx"});
  ASSERT_EQ(sigrok.wait(), 0) << sigrok.err();
  EXPECT_EQ(sigrok.out(), typed);
  std::filesystem::remove(vcd);
  std::filesystem::remove(input);
}

// make wave's session: the sigrok session decodes to the banner and the report, and the
// PulseView setup beside it puts the UART decoder's RX on a channel the session has, the
// console's transmit line.
TEST(Waveforms, MakeWavesSessionDecodesAndItsSetupPutsTheDecoderOnTheConsolesLine) {
  namespace fs = std::filesystem;
  const fs::path dir = temp_path("f746-wave");
  fs::create_directories(dir);
  const std::string sim = F746SIM_PATH;
  Child wave({"env", "HOST_BUILD=" + sim.substr(0, sim.rfind('/')), "FIRMWARE_ELF=" FIRMWARE_ELF_PATH,
              "WAVE_DIR=" + dir.string(), "bash", WAVE_SCRIPT, (dir / "timing.png").string()});
  ASSERT_EQ(wave.wait(), 0) << wave.err();
  for (const char* f : {"run.vcd", "run.sr", "run.pvs", "timing.png"}) EXPECT_GT(fs::file_size(dir / f), 0u) << f;
  EXPECT_FALSE(fs::exists(dir / "run.sr.part"));

  Child decoded({"sigrok-cli", "-i", (dir / "run.sr").string(), "-P", "uart:rx=PD8_USART3_TX", "-B", "uart=rx"});
  ASSERT_EQ(decoded.wait(), 0) << decoded.err();
  EXPECT_EQ(decoded.out(), banner_and_report());

  // the setup's keys (QSettings' INI form: "group\\key=value" under [section])
  std::map<std::string, std::string> setup;
  std::ifstream in(dir / "run.pvs");
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[')
      section = line.substr(1, line.size() - 2);
    else if (const auto eq = line.find('='); eq != std::string::npos)
      setup[section + "/" + line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(setup["General/decode_signals"], "1");
  EXPECT_EQ(setup["decode_signal0/decoders"], "1");
  EXPECT_EQ(setup["decode_signal0/decoder0\\id"], "uart");
  EXPECT_EQ(setup["decode_signal0/channel0\\name"], "RX");
  const std::string line = setup["decode_signal0/channel0\\assigned_signal_name"];
  EXPECT_EQ(line, "PD8_USART3_TX");
  Child show({"sigrok-cli", "-i", (dir / "run.sr").string(), "--show"});
  ASSERT_EQ(show.wait(), 0) << show.err();
  EXPECT_NE(show.out().find("- " + line + ": logic\n"), std::string::npos) << "the session has the decoder's channel\n"
                                                                           << show.out();
  EXPECT_NE(show.out().find("Samplerate: 10000000\n"), std::string::npos) << "the default timescale, 100 ns\n"
                                                                          << show.out();
  fs::remove_all(dir);
}

TEST(Waveforms, AnUnwritablePathFailsBeforeTheRunWithTheFilesName) {
  Child board({F746SIM_PATH, "--vcd", "/nonexistent-dir/w.vcd", "--until", "10ms", FIRMWARE_ELF_PATH});
  EXPECT_EQ(board.wait(), 1);
  EXPECT_NE(board.err().find("/nonexistent-dir/w.vcd"), std::string::npos) << board.err();
  EXPECT_EQ(board.out(), "") << "nothing ran";
}

// f746sim under a careless user, a broken tool and a hostile file: its streams closed or cut,
// outputs on one file or on files that take no data, an image that is not a file or whose
// headers multiply its bytes, a firmware that reports without end, and job control on a
// terminal. Each case runs the binary as a user would and looks at what it leaves.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_fixture.h"
#include "run_fixture.h"

namespace {

using namespace cli_test;
using fixture::make_elf;
using fixture::vector_table_and_loop;

// A waveform dump read back: every line must be one the format has.
struct Dump {
  bool well_formed = true;
  std::string bad_line;
  std::size_t changes = 0;     // value changes after the initial values
  std::size_t tx_changes = 0;  // of them, on PD8_USART3_TX
  std::uint64_t end = 0;       // the last time stamp, in picoseconds
};

Dump read_dump(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::string tx_id;
  std::uint64_t tick = 0;  // the timescale, in picoseconds
  bool in_header = true;
  for (std::string line; std::getline(in, line);) {
    if (in_header) {
      if (line.rfind("$timescale ", 0) == 0) {
        std::istringstream w(line.substr(11));
        std::string unit;
        w >> tick >> unit;
        tick *= unit == "us" ? 1000000 : unit == "ns" ? 1000 : unit == "ps" ? 1 : 0;
      }
      if (line.find("PD8_USART3_TX") != std::string::npos) {
        std::istringstream w(line);
        std::string var, wire, width;
        w >> var >> wire >> width >> tx_id;
      }
      if (line == "$end") in_header = false;  // the initial values' end
      continue;
    }
    if (line.size() >= 2 && line[0] == '#' && line.find_first_not_of("0123456789", 1) == std::string::npos) {
      d.end = std::stoull(line.substr(1)) * tick;
    } else if (line.size() >= 2 && (line[0] == '0' || line[0] == '1')) {
      ++d.changes;
      if (line.substr(1) == tx_id) ++d.tx_changes;
    } else {
      d.well_formed = false;
      d.bad_line = line;
      break;
    }
  }
  if (in_header || tick == 0 || text.empty() || text.back() != '\n') d.well_formed = false;
  return d;
}

// The virtual time in "... at 1.234567 s; the run ends".
double end_time(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(" at ([0-9.]+) s; the run ends"))) return -1;
  return std::stod(m[1]);
}

// --- the console cut or closed ---

// `f746sim ... | head -c 10`: the reader goes away. The run stops with a message and a
// non-zero status; the trace and the dump hold everything up to the stop.
TEST(CliConsole, AReaderThatGoesAwayEndsTheRunWithTraceAndDumpWritten) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image (make firmware)";
  Scratch scratch;
  const fs::path trace = scratch / "t.csv", dump = scratch / "v.vcd", err = scratch / "err";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, 2);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    close(out[0]);
    execl(F746SIM_PATH, F746SIM_PATH, "--until", "20s", "--press", "1s", "--trace", trace.c_str(), "--vcd",
          dump.c_str(), FIRMWARE_ELF_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string head;
  while (head.size() < 10) {
    char c;
    if (read(out[0], &c, 1) != 1) break;
    head += c;
  }
  close(out[0]);  // as head does after its bytes
  int w = 0;
  ASSERT_EQ(waitpid(pid, &w, 0), pid);
  const std::string message = slurp(err);
  EXPECT_EQ(head, kBanner.substr(0, 10));
  ASSERT_TRUE(WIFEXITED(w)) << "killed by signal " << WTERMSIG(w) << "; stderr: " << message;
  EXPECT_EQ(WEXITSTATUS(w), 1) << message;
  EXPECT_NE(message.find("f746sim: the serial output's reader went away (standard output: broken pipe)"),
            std::string::npos)
      << message;
  const double stopped = end_time(message);
  EXPECT_GT(stopped, 0) << message;
  EXPECT_LT(stopped, 20) << message;

  std::string bad;
  EXPECT_GT(trace_lines(slurp(trace), &bad), 100) << "bad trace line: " << bad;
  const Dump d = read_dump(slurp(dump));
  EXPECT_TRUE(d.well_formed) << d.bad_line;
  EXPECT_GT(d.tx_changes, 10u);  // the banner's first bytes went out on the line
  EXPECT_NEAR(static_cast<double>(d.end) / 1e12, stopped, 1e-6) << "the dump ends where the run did";
}

// Descriptors 0-2 closed at start: no file of the run may take their numbers. With the serial
// bytes going to a closed stdout the run is refused; otherwise it runs, and each file holds
// only its own data (a dump opened as descriptor 2 would get the LED lines, a trace opened as
// descriptor 1 the serial bytes).
TEST(CliConsole, ClosedStandardDescriptorsNeverBecomeTheRunsFiles) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image (make firmware)";
  Scratch scratch;
  const fs::path trace = scratch / "t.csv", dump = scratch / "v.vcd", serial = scratch / "s.bin";
  Spawn closed_out;
  closed_out.close_stdout = true;
  const Result refused =
      run_sim({"--until", "200ms", "--trace", trace.string(), FIRMWARE_ELF_PATH}, scratch, {}, closed_out);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("f746sim: standard output is closed, and the serial bytes go there"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(trace));

  Spawn all_closed;
  all_closed.close_stdin = all_closed.close_stdout = all_closed.close_stderr = true;
  const Result r = run_sim({"--until", "200ms", "--serial-out", serial.string(), "--trace", trace.string(), "--vcd",
                            dump.string(), FIRMWARE_ELF_PATH},
                           scratch, {}, all_closed);
  EXPECT_EQ(r.status, 0);
  std::string bad;
  EXPECT_GT(trace_lines(slurp(trace), &bad), 100) << "bad trace line: " << bad;
  EXPECT_EQ(slurp(serial), kBanner);
  const Dump d = read_dump(slurp(dump));
  EXPECT_TRUE(d.well_formed) << d.bad_line;
  EXPECT_GE(d.end, 200'000'000'000u);  // the run's end, to the instruction that reached it
  EXPECT_LT(d.end, 200'001'000'000u);
}

// --- outputs on one file, or on files that take nothing ---

struct ClashCase {
  const char* name;
  std::vector<std::string> args;  // run in the scratch folder; the image follows
  const char* says;
};

// In the scratch folder: sub/ and real/, alias -> real, link -> missing.out (dangling),
// kept.out (with content) and its hard link twin.out.
void make_clash_fixtures(const Scratch& s) {
  fs::create_directories(s / "sub");
  fs::create_directories(s / "real");
  fs::create_directory_symlink("real", s / "alias");
  fs::create_symlink("missing.out", s / "link");
  std::ofstream(s / "kept.out") << "keep me";
  fs::create_hard_link(s / "kept.out", s / "twin.out");
}

class ClashTest : public ::testing::TestWithParam<ClashCase> {};

TEST_P(ClashTest, IsRefusedBeforeAnythingIsWritten) {
  const ClashCase& c = GetParam();
  Scratch scratch;
  make_clash_fixtures(scratch);
  const auto before = scratch.files();
  auto args = c.args;
  args.insert(args.end(), {"--until", "10ms", FIRMWARE_ELF_PATH});
  Spawn in_scratch;
  in_scratch.cwd = scratch.path().string();
  const Result r = run_sim(args, scratch, {}, in_scratch);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("] LD"), std::string::npos) << "the board ran: " << r.err;
  auto after = scratch.files();
  EXPECT_EQ(std::set<fs::path>(after.begin(), after.end()), std::set<fs::path>(before.begin(), before.end()));
  EXPECT_FALSE(fs::exists(scratch / "missing.out"));
  EXPECT_FALSE(fs::exists(scratch / "same.out"));
  EXPECT_EQ(slurp(scratch / "kept.out"), "keep me");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ClashTest,
    ::testing::Values(
        ClashCase{
            "dot_and_plain", {"--trace", "./same.out", "--vcd", "same.out"}, "--trace and --vcd name the same file"},
        ClashCase{"through_a_folder_and_back",
                  {"--serial-out", "same.out", "--trace", "sub/../same.out"},
                  "--serial-out and --trace name the same file"},
        ClashCase{"dangling_link_and_its_target",
                  {"--trace", "link", "--vcd", "missing.out"},
                  "--trace and --vcd name the same file"},
        ClashCase{"folder_link_and_folder",
                  {"--serial-out", "alias/x.out", "--vcd", "real/x.out"},
                  "--serial-out and --vcd name the same file"},
        ClashCase{"hard_links", {"--trace", "kept.out", "--vcd", "twin.out"}, "--trace and --vcd name the same file"},
        ClashCase{"where_stdout_goes", {"--trace", ".stdout"}, "is the file standard output goes to"},
        ClashCase{"where_stderr_goes", {"--serial-out", ".stderr"}, "is the file standard error goes to"}),
    [](const auto& info) { return std::string(info.param.name); });

// Outputs are probed before any is emptied: a refused one leaves an existing file of another
// untouched, and a FIFO that no one reads is refused instead of waited for.
TEST(CliOutputs, ARefusedOutputLeavesTheOthersAsTheyWere) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image (make firmware)";
  Scratch scratch;
  std::ofstream(scratch / "old.csv") << "an earlier trace";
  const Result full =
      run_sim({"--trace", (scratch / "old.csv").string(), "--vcd", "/dev/full", FIRMWARE_ELF_PATH}, scratch);
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_EQ(full.err, "f746sim: cannot write waveform file /dev/full: No space left on device\n");
  EXPECT_EQ(slurp(scratch / "old.csv"), "an earlier trace");

  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
  Spawn bounded;
  bounded.timeout_s = 20;
  const Result fifo =
      run_sim({"--until", "10ms", "--trace", (scratch / "fifo").string(), FIRMWARE_ELF_PATH}, scratch, {}, bounded);
  EXPECT_EQ(fifo.status, 1) << fifo.err;
  EXPECT_NE(fifo.err.find("cannot write trace file " + (scratch / "fifo").string() + ": a FIFO that no one reads"),
            std::string::npos)
      << fifo.err;
}

// --- the image ---

struct ImageCase {
  const char* name;
  const char* says;  // after "f746sim: ", with @ for the path
};

class ImageTest : public ::testing::TestWithParam<ImageCase> {};

// Not a regular file, or too large: one line that names the file and says why, at once.
TEST_P(ImageTest, NotARegularFileOfBoundedSizeIsRefusedWithItsNameAndWhy) {
  const ImageCase& c = GetParam();
  Scratch scratch;
  std::string path = (scratch / "image").string();
  const std::string kind = c.name;
  if (kind == "folder") fs::create_directory(path);
  if (kind == "fifo_without_writer") {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  }
  if (kind == "endless_device") path = "/dev/zero";
  if (kind == "too_large") {
    std::ofstream(path).close();
    fs::resize_file(path, (64u << 20) + 1);  // sparse: nothing is written
  }
  Spawn bounded;
  bounded.timeout_s = 20;
  const Result r = run_sim({"--until", "10ms", path}, scratch, {}, bounded);
  std::string says = c.says;
  says.replace(says.find('@'), 1, path);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "f746sim: " + says + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ImageTest,
    ::testing::Values(ImageCase{"missing", "cannot open @: No such file or directory"},
                      ImageCase{"folder", "@: a directory, not a firmware image file"},
                      ImageCase{"fifo_without_writer", "@: a FIFO, not a firmware image file"},
                      ImageCase{"endless_device", "@: a character device, not a firmware image file"},
                      ImageCase{"too_large", "@: 67108865 bytes, larger than any firmware image (at most 64 MiB)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A runnable image with `count` section headers of `type` that all describe the same `region`
// bytes.
std::vector<std::uint8_t> overlapping_sections(std::size_t count, std::size_t region,
                                               std::uint32_t type = SHT_PROGBITS) {
  auto elf = make_elf(EM_ARM, {{0x08000000, vector_table_and_loop()}});
  const auto region_at = static_cast<std::uint32_t>(elf.size());
  elf.resize(elf.size() + region, 0);
  const auto headers_at = static_cast<std::uint32_t>(elf.size());
  Elf32_Shdr sh{};
  sh.sh_type = type;
  sh.sh_offset = region_at;
  sh.sh_size = static_cast<std::uint32_t>(region);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&sh);
    elf.insert(elf.end(), p, p + sizeof sh);
  }
  Elf32_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  eh.e_shoff = headers_at;
  eh.e_shentsize = sizeof(Elf32_Shdr);
  eh.e_shnum = static_cast<std::uint16_t>(count);
  eh.e_shstrndx = SHN_UNDEF;
  std::memcpy(elf.data(), &eh, sizeof eh);
  return elf;
}

// Under AddressSanitizer (the sanitized build: the test and f746sim are built alike) freed
// memory is held back in the sanitizer's quarantine instead of being reused, so a process's peak
// counts every buffer it ever freed. While one of these lives, the runs it spawns keep no
// quarantine, and their peak is what the program itself holds, as in the plain build.
class NoQuarantine {
 public:
  NoQuarantine() {
#ifdef __SANITIZE_ADDRESS__
    const char* old = std::getenv("ASAN_OPTIONS");
    if (old) saved_ = old;
    const std::string options = (old ? saved_ + ":" : std::string()) + "quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    had_ = old != nullptr;
#endif
  }
  ~NoQuarantine() {
#ifdef __SANITIZE_ADDRESS__
    if (had_)
      setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
#endif
  }
  NoQuarantine(const NoQuarantine&) = delete;
  NoQuarantine& operator=(const NoQuarantine&) = delete;

 private:
  [[maybe_unused]] std::string saved_;
  [[maybe_unused]] bool had_ = false;
};

// 20,000 section headers over one 64 KB region: reading the file costs about its own size, not
// 20,000 copies of the region (1.3 GB).
TEST(CliImage, OverlappingSectionHeadersCostTheirFileSizeNotACopyEach) {
  Scratch scratch;
  const NoQuarantine measured_as_built_plain;
  const auto hostile = overlapping_sections(20000, 64 * 1024);
  write_file(scratch / "hostile.elf", hostile);
  write_file(scratch / "plain.elf", overlapping_sections(1, 64 * 1024));
  const Result plain = run_sim({"--until", "1ms", (scratch / "plain.elf").string()}, scratch);
  const Result r = run_sim({"--until", "1ms", (scratch / "hostile.elf").string()}, scratch);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const long file_kb = static_cast<long>(hostile.size() / 1024);
  EXPECT_LT(r.max_rss_kb - plain.max_rss_kb, 4 * file_kb)
      << "peak memory " << r.max_rss_kb << " KB against " << plain.max_rss_kb << " KB for one header; the file is "
      << file_kb << " KB";
}

// Symbols are read from the one symbol table an executable has; headers that would make the
// same table be read again and again are refused.
TEST(CliImage, ASecondSymbolTableIsRefused) {
  Scratch scratch;
  write_file(scratch / "two.elf", overlapping_sections(2, 64 * 1024, SHT_SYMTAB));
  write_file(scratch / "one.elf", overlapping_sections(1, 64 * 1024, SHT_SYMTAB));
  const Result two = run_sim({"--until", "1ms", (scratch / "two.elf").string()}, scratch);
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "f746sim: " + (scratch / "two.elf").string() + ": malformed ELF: more than one symbol table\n");
  const Result one = run_sim({"--until", "1ms", (scratch / "one.elf").string()}, scratch);
  EXPECT_EQ(one.status, 0) << one.err;
}

// --- the firmware ---

// An image whose first act is a system reset request (AIRCR = VECTKEY | SYSRESETREQ), for ever.
std::vector<std::uint8_t> resetting_image() {
  auto image = vector_table_and_loop();
  const std::uint8_t code[] = {
      0x02, 0x48,  // ldr r0, [pc, #8]   -> 0x10C: AIRCR's address
      0x03, 0x49,  // ldr r1, [pc, #12]  -> 0x110: the key and SYSRESETREQ
      0x01, 0x60,  // str r1, [r0]
      0xFE, 0xE7,  // b .
  };
  std::memcpy(image.data() + 0x100, code, sizeof code);
  const std::uint32_t words[] = {0xE000ED0C, 0x05FA0004};
  std::memcpy(image.data() + 0x10C, words, sizeof words);
  return make_elf(EM_ARM, {{0x08000000, image}});
}

// A report that comes again and again is printed once, and how often it came follows at the
// end of the run.
TEST(CliReports, ARepeatedReportIsPrintedOnceThenCounted) {
  Scratch scratch;
  write_file(scratch / "reset.elf", resetting_image());
  const Result r = run_sim({"--until", "10ms", (scratch / "reset.elf").string()}, scratch);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const std::string line = "f746sim: system reset requested (AIRCR.SYSRESETREQ)";
  std::istringstream lines(r.err);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  ASSERT_EQ(all.size(), 2u) << r.err.substr(0, 2000);
  EXPECT_EQ(all[0], line);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      all[1], m, std::regex(R"(f746sim: system reset requested \(AIRCR\.SYSRESETREQ\) \((\d+) more times\))")))
      << all[1];
  EXPECT_GT(std::stoull(m[1]), 1000u) << "the firmware resets itself thousands of times in 10 ms";
}

// --- signals and the ends of the clock's range ---

// A stop signal ends the run where it finds the board, whatever the firmware does: one that
// faults without end, one that drowns in interrupts, one that resets itself again and again.
// Each takes much more wall time per 100 ms of board time than the wait before the signal, and
// 100 ms is the first slice, at whose end a batch run used to look at signals; the dump says the
// run ended inside it.
TEST(CliSignals, AStopSignalEndsARunAtOnceWhateverTheFirmwareDoes) {
  for (const char* program : {"runaway_fault_loop", "runaway_interrupt_storm", "runaway_reset_loop"}) {
    SCOPED_TRACE(program);
    Scratch scratch;
    const fs::path dump = scratch / "run.vcd";
    const Result r =
        run_sim({"--until", "100000s", "--vcd", dump.string(), std::string(CHIP_PROGRAM_DIR) + "/" + program + ".elf"},
                scratch, [&](pid_t pid, const fs::path&) {
                  // the dump's header goes out before the board starts
                  for (int i = 0; i < 2000 && slurp(dump).empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  // into the run, and well inside its first slice: the reset loop runs 100 ms of
                  // board time in about 40 ms of wall time
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  kill(pid, SIGTERM);
                });
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err.substr(0, 2000);
    const Dump d = read_dump(slurp(dump));
    EXPECT_TRUE(d.well_formed) << d.bad_line;
    EXPECT_LT(d.end, std::uint64_t{100'000'000'000}) << "the run went on to the end of its slice";
  }
}

// The clock's whole range can be run: --until at its last picosecond is reached (a batch run's
// next slice past the range used to wrap to its start, and the run spun there), by a firmware
// that sleeps, whose board time jumps from deadline to deadline.
TEST(CliSignals, UntilTheLastPicosecondOfTheClockIsReached) {
  Spawn quick;
  quick.timeout_s = 30;
  for (const char* until : {"18446744.073709551615s", "18446744.05s", "18446743.95s"}) {
    SCOPED_TRACE(until);
    Scratch scratch;
    const fs::path dump = scratch / "run.vcd";
    const Result r = run_sim({"--until", until, "--vcd", dump.string(), "--vcd-timescale", "1ps",
                              std::string(CHIP_PROGRAM_DIR) + "/sleeps_forever.elf"},
                             scratch, {}, quick);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    const Dump d = read_dump(slurp(dump));
    EXPECT_TRUE(d.well_formed) << d.bad_line;
    std::string digits = until;
    digits.pop_back();  // the unit
    const auto dot = digits.find('.');
    const std::string fraction = (digits.substr(dot + 1) + "000000000000").substr(0, 12);
    EXPECT_EQ(d.end, std::stoull(digits.substr(0, dot)) * 1'000'000'000'000ull + std::stoull(fraction));
  }
}

// --- job control on a terminal ---

// f746sim as a job of a minimal shell on a pseudo-terminal. The shell is the session leader; it
// runs the job in its own foreground process group, takes the terminal back when the job stops
// and tells the test, and gives it back and continues the job when the test says "fg". The
// test types on the terminal, reads it, and can hang it up. The job comes back to the test as
// its reaper when its shell dies.
class Job {
 public:
  explicit Job(const std::vector<std::string>& args) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int events[2], commands[2], pid_pipe[2];
    if (pipe2(events, O_CLOEXEC) != 0 || pipe2(commands, O_CLOEXEC) != 0 || pipe2(pid_pipe, O_CLOEXEC) != 0) return;
    const SimArgv argv(args);
    shell_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (shell_ == 0) {
      std::signal(SIGTTOU, SIG_IGN);  // the shell sets the foreground group from the background
      const pid_t job = fork();
      if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(0, getpid());
        std::signal(SIGTTOU, SIG_DFL);
        execv(F746SIM_PATH, argv.get());
        _exit(127);
      }
      setpgid(job, job);
      tcsetpgrp(0, job);
      (void)!write(pid_pipe[1], &job, sizeof job);
      for (;;) {
        int st = 0;
        if (waitpid(job, &st, WUNTRACED) != job) _exit(1);
        if (!WIFSTOPPED(st)) _exit(0);
        tcsetpgrp(0, getpgrp());
        (void)!write(events[1], "S", 1);
        char c = 0;
        if (read(commands[0], &c, 1) != 1) _exit(1);
        tcsetpgrp(0, job);
        kill(-job, SIGCONT);
      }
    }
    close(events[1]);
    close(commands[0]);
    close(pid_pipe[1]);
    events_ = events[0];
    commands_ = commands[1];
    if (read(pid_pipe[0], &job_, sizeof job_) != sizeof job_) job_ = -1;
    close(pid_pipe[0]);
  }
  ~Job() {
    if (job_ > 0 && !reaped_) {
      kill(job_, SIGKILL);
      kill(job_, SIGCONT);
      waitpid(job_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (shell_ > 0) {
      kill(shell_, SIGKILL);
      waitpid(shell_, nullptr, 0);
    }
    close(events_);
    close(commands_);
  }
  bool started() const { return job_ > 0; }

  // Reads the terminal until `text` has appeared (true) or `seconds` passed.
  bool wait_for(const std::string& text, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (output_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    seen_ = output_.find(text, seen_) + text.size();
    return true;
  }
  void type(char c) { ASSERT_EQ(write(master_, &c, 1), 1); }
  // True when the shell saw the job stop within `seconds`.
  bool stopped(double seconds = 20) {
    pollfd p{events_, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, static_cast<int>(seconds * 1000)) == 1 && read(events_, &c, 1) == 1 && c == 'S';
  }
  void fg() { ASSERT_EQ(write(commands_, "f", 1), 1); }
  // The job's state letter in /proc (R running, S sleeping, T stopped).
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(job_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close_paren = all.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= all.size() ? '?' : all[close_paren + 2];
  }
  tcflag_t lflag() const {
    termios t{};
    tcgetattr(master_, &t);
    return t.c_lflag;
  }
  // Waits until the line discipline's flags satisfy `want` (the job sets them as it resumes).
  bool lflag_becomes(tcflag_t mask, tcflag_t want, double seconds = 20) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while ((lflag() & mask) != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(5000);
    }
    return true;
  }
  // The terminal goes away, as when its window is closed.
  void hang_up() {
    close(master_);
    master_ = -1;
  }
  // The job's exit status (128 + signal), or -1 past `seconds`.
  int wait_exit(double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      int w = 0;
      if (waitpid(job_, &w, WNOHANG) == job_) {
        reaped_ = true;
        return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(5000);
    }
  }
  const std::string& output() const { return output_; }

 private:
  pid_t shell_ = -1, job_ = -1;
  int master_ = -1, events_ = -1, commands_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::size_t seen_ = 0;
};

// Ctrl-Z stops the run with the terminal back in line mode and echo; fg resumes it in single-key
// mode, the board going on; a hang-up while it is stopped ends it.
TEST(CliInteractive, CtrlZStopsFgResumesAndAHangUpEnds) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image (make firmware)";
  Job job({FIRMWARE_ELF_PATH});
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(job.wait_for("running in real time")) << job.output();
  ASSERT_TRUE(job.wait_for("--by Ardune")) << job.output();
  const tcflag_t modes = ICANON | ECHO;
  EXPECT_EQ(job.lflag() & modes, 0u);

  job.type('\x1A');  // Ctrl-Z
  ASSERT_TRUE(job.stopped()) << "the shell never saw the job stop; state " << job.state() << " exit "
                             << job.wait_exit(2) << " out: " << job.output();
  EXPECT_EQ(job.state(), 'T');
  EXPECT_EQ(job.lflag() & modes, modes) << "the shell got its terminal back without line mode and echo";

  job.fg();
  ASSERT_TRUE(job.lflag_becomes(modes, 0)) << "not back in single-key mode";
  EXPECT_NE(job.state(), 'T');
  job.type('\x01');  // Ctrl-A k: the key
  job.type('k');
  EXPECT_TRUE(job.wait_for("User key is pressed!")) << job.output();
  EXPECT_TRUE(job.wait_for("] red PB14 on")) << job.output();

  job.type('\x1A');
  ASSERT_TRUE(job.stopped());
  job.hang_up();
  EXPECT_EQ(job.wait_exit(), 128 + SIGHUP);
}

}  // namespace

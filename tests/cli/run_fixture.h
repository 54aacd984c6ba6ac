// f746sim run as a user runs it, for the front end's tests: a scratch folder per test, the
// binary spawned with a command line and its standard streams as the test wants them, and the
// files it leaves behind.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace cli_test {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // exit status, or 128 + signal; -1 when it had to be killed at the time-out
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the child's peak resident memory
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh scratch folder per test.
class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("f746sim_cli_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  const fs::path& path() const { return dir_; }
  std::vector<fs::path> files() const {
    std::vector<fs::path> all;
    for (const auto& e : fs::directory_iterator(dir_)) all.push_back(e.path().filename());
    return all;
  }

 private:
  fs::path dir_;
};

// An argument vector for execv: the program, then its arguments.
class Argv {
 public:
  explicit Argv(std::vector<std::string> words) : store_(std::move(words)) {
    for (auto& a : store_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> pointers_;
};

inline std::vector<std::string> sim_words(const std::vector<std::string>& args) {
  std::vector<std::string> words{F746SIM_PATH};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// The binary's argument vector: F746SIM_PATH, then `args`.
class SimArgv : public Argv {
 public:
  explicit SimArgv(const std::vector<std::string>& args) : Argv(sim_words(args)) {}
};

// How the child's standard streams and folder are set up.
struct Spawn {
  std::string cwd;            // empty: the test's
  bool close_stdin = false;   // instead of /dev/null
  bool close_stdout = false;  // instead of a file the result reads
  bool close_stderr = false;
  int timeout_s = 60;  // killed past it (status -1), so that no test hangs
  // make's variables removed, as from a shell rather than from the make that may have started
  // the tests: a make inside another make prints its "Entering directory" lines and joins its
  // job server.
  bool shell_environment = false;
};

// Runs `words` (the program, found on PATH unless it has a '/', then its arguments), stdin from
// /dev/null (a batch run), stdout and stderr captured. `meanwhile`, when given, is called with
// the child's pid and stdout file while it runs.
inline Result run_program(const std::vector<std::string>& words, const Scratch& scratch,
                          const std::function<void(pid_t, const fs::path&)>& meanwhile = {}, const Spawn& how = {}) {
  const fs::path out = scratch / ".stdout", err = scratch / ".stderr";
  const Argv argv(words);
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
    if (how.close_stdin) close(0);
    if (how.close_stdout) close(1);
    if (how.close_stderr) close(2);
    if (how.shell_environment)
      for (const char* v : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "MAKE_TERMOUT", "MAKE_TERMERR"})
        unsetenv(v);
    if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(126);
    execvp(argv.get()[0], argv.get());
    _exit(127);
  }
  if (meanwhile) meanwhile(pid, out);
  Result r;
  int wstatus = 0;
  struct rusage usage = {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(how.timeout_s);
  for (;;) {
    const pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid) {
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &wstatus, 0, &usage);
      r.status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.max_rss_kb = usage.ru_maxrss;
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Runs f746sim with `args`, as run_program does.
inline Result run_sim(const std::vector<std::string>& args, const Scratch& scratch,
                      const std::function<void(pid_t, const fs::path&)>& meanwhile = {}, const Spawn& how = {}) {
  return run_program(sim_words(args), scratch, meanwhile, how);
}

// A register-access trace line, parsed strictly: decimal time, R or W, 0x%08x address and
// value, width, 0x%08x pc, then the block, register and field names (no comma in them).
struct TraceLine {
  std::uint64_t time_ns;
  char op;
  std::uint32_t address;
  std::uint32_t value;
  unsigned width;
  std::uint32_t pc = 0;
  std::string block, reg, fields;
};

inline bool parse_trace_line(const std::string& line, TraceLine& t) {
  char op = 0;
  unsigned long long time = 0;
  unsigned address = 0, value = 0, width = 0, pc = 0;
  int consumed = 0;
  if (std::sscanf(line.c_str(), "%llu,%c,0x%8x,0x%8x,%u,0x%8x,%n", &time, &op, &address, &value, &width, &pc,
                  &consumed) != 6)
    return false;
  const std::size_t plain = std::to_string(time).size() + 26;  // the five plain columns
  if (static_cast<std::size_t>(consumed) != plain + 12 || line[plain] != ',') return false;
  std::vector<std::string> names(1);
  for (std::size_t i = static_cast<std::size_t>(consumed); i < line.size(); ++i) {
    if (line[i] == ',')
      names.emplace_back();
    else
      names.back().push_back(line[i]);
  }
  if (names.size() != 3) return false;
  t = {time, op, address, value, width, pc, names[0], names[1], names[2]};
  return true;
}

// A whole trace: the header, then only well-formed lines, the last one ended. The number of
// lines, or -1 with the first bad line in `bad`.
inline long trace_lines(const std::string& text, std::string* bad = nullptr) {
  if (text.rfind("time_ns,op,address,value,width,pc,block,register,fields\n", 0) != 0 || text.back() != '\n') {
    if (bad) *bad = text.substr(0, 64);
    return -1;
  }
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  long n = 0;
  while (std::getline(lines, line)) {
    TraceLine t;
    if (!parse_trace_line(line, t)) {
      if (bad) *bad = line;
      return -1;
    }
    ++n;
  }
  return n;
}

inline bool have_firmware() { return fs::exists(FIRMWARE_ELF_PATH); }

const std::string kBanner("This is a test program! \r\n\t\t--by Ardune\r\n\0", 42);
const std::string kReport("User key is pressed!\r\n\0", 23);

// f746sim on a pseudo-terminal: what it printed, and the terminal settings it left.
class PtyRun {
 public:
  explicit PtyRun(const std::vector<std::string>& args) {
    const SimArgv argv(args);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(F746SIM_PATH, argv.get());
      _exit(127);
    }
  }
  ~PtyRun() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads until `text` has appeared (true) or `seconds` of wall time passed (false).
  bool wait_for(const std::string& text, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct pollfd pfd = {master_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(char c) { ASSERT_EQ(write(master_, &c, 1), 1); }
  void signal(int sig) { kill(pid_, sig); }
  int wait_exit() {
    int w = 0;
    waitpid(pid_, &w, 0);
    status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return status_;
  }
  // The line discipline's settings as the program left them.
  tcflag_t lflag() const {
    struct termios t = {};
    tcgetattr(master_, &t);
    return t.c_lflag;
  }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string output_;
};

}  // namespace cli_test

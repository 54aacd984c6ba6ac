// gdb-multiarch driven through its machine interface (--interpreter=mi), as an IDE drives it:
// commands written to its stdin with a token, records read from its stdout line by line. Every
// wait is bounded by a generous time-out, so that nothing hangs; no assertion depends on time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"

namespace bench_test {

// The value of the first `name="..."` in an MI record, its C escapes undone; none if absent.
inline std::optional<std::string> mi_field(const std::string& record, const std::string& name) {
  const std::string key = name + "=\"";
  std::size_t at = 0;
  for (;;) {
    at = record.find(key, at);
    if (at == std::string::npos) return std::nullopt;
    // a whole name: not the tail of another one
    const char before = at == 0 ? ',' : record[at - 1];
    if (before == ',' || before == '{' || before == '[' || before == '^' || before == '*') break;
    at += key.size();
  }
  std::string value;
  for (std::size_t i = at + key.size(); i < record.size(); ++i) {
    const char c = record[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < record.size()) {
      const char e = record[++i];
      value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
      continue;
    }
    value.push_back(c);
  }
  return std::nullopt;
}

class MiGdb {
 public:
  // gdb-multiarch -nx --interpreter=mi on `elf`, its stderr with its stdout.
  explicit MiGdb(const std::string& elf) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      execlp("gdb-multiarch", "gdb-multiarch", "-nx", "-q", "--interpreter=mi", elf.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~MiGdb() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  MiGdb(const MiGdb&) = delete;
  MiGdb& operator=(const MiGdb&) = delete;

  // Sends a command and waits for its result record ("^done,...", "^running", "^error,...");
  // the record without its token, or none at the time-out or gdb's end. What came before it
  // (console and target output, async records) stays in the transcript.
  std::optional<std::string> command(const std::string& mi) {
    const std::string token = std::to_string(++token_);
    const std::string line = token + mi + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    const std::string prefix = token + "^";
    for (;;) {
      const auto l = next_line();
      if (!l) return std::nullopt;
      if (l->compare(0, prefix.size(), prefix) == 0) return l->substr(token.size());
    }
  }

  // Waits for the next "*stopped" record; the record, or none.
  std::optional<std::string> stopped() {
    for (;;) {
      const auto l = next_line();
      if (!l) return std::nullopt;
      if (l->compare(0, 8, "*stopped") == 0) return *l;
    }
  }

  // Target output ('@' records: the server's monitor output) since the last call.
  std::string target_output() {
    std::string text;
    for (; target_seen_ < transcript_lines_.size(); ++target_seen_) {
      const std::string& l = transcript_lines_[target_seen_];
      if (l.size() > 1 && l[0] == '@') text += mi_field("x=" + l.substr(1), "x").value_or("");
    }
    return text;
  }

  // Closes gdb's input (as an IDE that goes) and waits for its exit status.
  std::optional<int> wait() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    while (next_line()) {
    }
    for (int i = 0; i < kTimeoutMs / 10; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10 * 1000);
    }
    return std::nullopt;
  }

  const std::string& transcript() const { return transcript_; }

 private:
  std::optional<std::string> next_line() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        transcript_ += l + "\n";
        transcript_lines_.push_back(l);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, ms_left(deadline)) <= 0) return std::nullopt;
      char tmp[4096];
      const ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buffer_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool reaped_ = false;
  unsigned token_ = 0;
  std::string buffer_, transcript_;
  std::vector<std::string> transcript_lines_;
  std::size_t target_seen_ = 0;
};

}  // namespace bench_test

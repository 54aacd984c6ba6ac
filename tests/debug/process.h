// Child processes and a loopback client for the bench tests: the program under test, the
// clients users would run against it, each bounded by a generous time-out so that nothing
// hangs (no assertion depends on wall-clock time).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "debug/rsp.h"

namespace bench_test {

inline constexpr int kTimeoutMs = 60'000;

using Clock = std::chrono::steady_clock;

inline int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A program started with its stdout and stderr on pipes; killed and reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

  // Reads stderr until a line holds `needle`; that line, or none at the time-out or the end.
  std::optional<std::string> wait_for_line(const std::string& needle, int timeout_ms = kTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::size_t start = 0;
      for (std::size_t nl; (nl = err_text_.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = err_text_.substr(start, nl - start);
        if (line.find(needle) != std::string::npos && !seen(start)) {
          seen_.push_back(start);
          return line;
        }
      }
      if (!pump(ms_left(deadline))) return std::nullopt;
    }
  }

  // Waits for the exit, reading both streams; the exit status, or none at the time-out.
  std::optional<int> wait(int timeout_ms = kTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pump(ms_left(deadline))) {
    }
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (ms_left(deadline) == 0) return std::nullopt;
      usleep(10 * 1000);
    }
  }

  void signal(int sig) { kill(pid_, sig); }

 private:
  bool seen(std::size_t at) const {
    for (const auto s : seen_)
      if (s == at) return true;
    return false;
  }
  // Reads what is there within the time; false at the end of both streams or the time-out.
  bool pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int n = poll(fds, 2, timeout_ms);
    if (n <= 0) return false;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) {
        open = true;
        continue;
      }
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(got));
        open = true;
      }
    }
    return open;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string out_text_, err_text_;
  std::vector<std::size_t> seen_;
};

// The port of a GDB server, from its line "... GDB server on 127.0.0.1:PORT; ...".
inline std::optional<int> port_of(const std::string& line) {
  const auto at = line.find("127.0.0.1:");
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(line.c_str() + at + 10);
}

// A raw protocol client on the loopback interface.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // each '+' and request leaves at once, as GDB's do (Nagle's wait for the server's delayed
    // acknowledgement would make every request after an ack take about 40 ms)
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { close_now(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Sends all of `bytes` without ever blocking for long: false when the connection ended or
  // the peer took nothing for `timeout_ms` (a server that stopped reading).
  bool send_within(const std::string& bytes, int timeout_ms) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, timeout_ms) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    }
    return true;
  }

  // The next byte, or none at the time-out or the end of the connection.
  std::optional<char> byte(int timeout_ms = kTimeoutMs) {
    if (pos_ == buf_.size() && !fill(timeout_ms)) return std::nullopt;
    return buf_[pos_++];
  }
  // True when the server closed the connection (within the time).
  bool closed_by_peer(int timeout_ms = kTimeoutMs) {
    while (pos_ < buf_.size() || fill(timeout_ms)) pos_ = buf_.size();
    return eof_;
  }
  // The next packet's data (checksum verified and acknowledged), skipping acks.
  std::optional<std::string> packet(int timeout_ms = kTimeoutMs) {
    std::optional<char> c;
    while ((c = byte(timeout_ms)) && *c != '$') {
    }
    if (!c) return std::nullopt;
    std::string data;
    while ((c = byte(timeout_ms)) && *c != '#') data.push_back(*c);
    const auto hi = byte(timeout_ms), lo = byte(timeout_ms);
    if (!c || !hi || !lo) return std::nullopt;
    const auto sum = sim::debug::rsp::parse_number(std::string{*hi, *lo});
    if (!sum || *sum != sim::debug::rsp::checksum(data)) return std::nullopt;
    send_raw("+");
    return sim::debug::rsp::unescape(data);
  }
  // Sends a packet and returns the reply.
  std::optional<std::string> ask(const std::string& data) {
    send_raw(sim::debug::rsp::frame(data));
    return packet();
  }

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[4096];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.assign(tmp, static_cast<std::size_t>(n));
    pos_ = 0;
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace bench_test

#include "debug/pty_console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim::debug {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("serial pseudo-terminal: ") + what + ": " + std::strerror(errno));
}

}  // namespace

PtyConsole::PtyConsole() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  try {
    if (::grantpt(master_) != 0) fail("grantpt");
    if (::unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
    path_ = name;
    // the settings outlive this opening: they belong to the pty while its master is open
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail("open the terminal side");
    termios t{};
    bool ok = ::tcgetattr(slave, &t) == 0;
    if (ok) {
      ::cfmakeraw(&t);
      ok = ::cfsetispeed(&t, B115200) == 0 && ::cfsetospeed(&t, B115200) == 0 && ::tcsetattr(slave, TCSANOW, &t) == 0;
    }
    const int saved = errno;
    ::close(slave);
    errno = saved;
    if (!ok) fail("set raw mode at 115200 baud");
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
  } catch (...) {
    ::close(master_);
    throw;
  }
}

PtyConsole::~PtyConsole() {
  if (master_ >= 0) ::close(master_);
}

bool PtyConsole::terminal_attached() const {
  // the master side hangs up while no one has the terminal side open
  pollfd p{master_, POLLIN, 0};
  return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

bool PtyConsole::wait_for_terminal(const std::function<bool()>& stop) const {
  while (!terminal_attached()) {
    if (stop && stop()) return false;
    ::usleep(20 * 1000);
  }
  return true;
}

void PtyConsole::put(std::uint8_t byte) {
  drain_input();
  for (;;) {
    const ssize_t n = ::write(master_, &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    ++dropped_;  // the queue is full: nobody reads the terminal
    return;
  }
}

void PtyConsole::drain_input() {
  // Read whenever the board writes too, so that the terminal's queue towards the board never
  // fills and blocks the terminal program.
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(master_, buf, sizeof buf)) > 0) {
    const std::size_t room = kInputLimit - std::min(kInputLimit, input_.size());
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    input_.append(buf, keep);
    input_dropped_ += static_cast<std::size_t>(n) - keep;
  }
}

std::string PtyConsole::take_input() {
  drain_input();
  return std::exchange(input_, std::string());
}

}  // namespace sim::debug

#include "cli/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace sim::cli {
namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

// The saved terminal state, for the restore paths that run outside the guard's destructor.
struct termios g_saved;
struct termios g_raw_settings;
volatile std::sig_atomic_t g_raw = 0;

void restore_terminal() {
  if (g_raw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);  // async-signal-safe
    g_raw = 0;
  }
}

void on_stop_signal(int sig) { g_stop_signal = sig; }

// A fatal signal (a crash) restores the terminal, then dies of the signal as it would have.
void on_fatal_signal(int sig) {
  restore_terminal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Ctrl-Z: the shell gets its terminal back in line mode while the run is stopped; single-key
// mode returns when the run continues.
void on_stop_request(int) {
  const bool was_raw = g_raw;
  restore_terminal();
  std::signal(SIGTSTP, SIG_DFL);
  std::raise(SIGTSTP);  // stops here until SIGCONT
  std::signal(SIGTSTP, on_stop_request);
  if (was_raw && tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_settings) == 0) g_raw = 1;
}

}  // namespace

RawTerminal::RawTerminal() {
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  struct termios raw = g_saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  g_raw_settings = raw;
  g_raw = 1;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(restore_terminal);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, on_fatal_signal);
    std::signal(SIGTSTP, on_stop_request);
  }
}

RawTerminal::~RawTerminal() { restore_terminal(); }

std::optional<char> RawTerminal::read_key(int timeout_ms, bool& eof) {
  eof = false;
  struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
  if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    if (!(pfd.revents & POLLIN)) {
      eof = true;
      return std::nullopt;
    }
  }
  char c = 0;
  const ssize_t n = ::read(STDIN_FILENO, &c, 1);
  if (n == 0) {
    eof = true;
    return std::nullopt;
  }
  if (n < 0) return std::nullopt;
  return c;
}

void catch_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

int stop_signal() { return g_stop_signal; }

}  // namespace sim::cli

#include "cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sim::cli {
namespace {

volatile std::sig_atomic_t g_stop_signal = 0;
volatile std::sig_atomic_t g_suspend = 0;

// The saved terminal state, for the restore paths that run outside the guard's destructor.
struct termios g_saved;
volatile std::sig_atomic_t g_raw = 0;

void restore_terminal() {
  if (g_raw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);  // async-signal-safe
    g_raw = 0;
  }
}

// Saves the terminal's settings as they are and turns off line editing and echo.
void enter_raw_mode() {
  struct termios now;
  if (tcgetattr(STDIN_FILENO, &now) != 0) return;
  struct termios raw = now;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // Keys reach the serial line as a terminal program sends them: Enter as CR, untranslated.
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  g_saved = now;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_raw = 1;
}

void (*volatile g_stop_action)() = nullptr;

void on_stop_signal(int sig) {
  g_stop_signal = sig;
  if (void (*action)() = g_stop_action) action();
}

// A fatal signal (a crash) restores the terminal, then dies of the signal as it would have.
void on_fatal_signal(int sig) {
  restore_terminal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Ctrl-Z only asks: the stop itself happens in suspend_if_asked(), outside the handler, where
// SIGTSTP is not blocked (re-raised inside its own handler it would stay pending and come
// straight back, for ever).
void on_suspend_request(int) { g_suspend = 1; }

// `restart`: a system call the signal interrupts goes on (SA_RESTART). Ctrl-Z's handler needs
// it: the request may come in the middle of a write to the terminal, which must not fail for it.
// The signals that end a run must not: they are to interrupt a write that is blocked for good.
void install(int sig, void (*handler)(int), bool restart = false) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

std::optional<ClosedStreams> open_standard_descriptors() {
  ClosedStreams closed;
  bool* flags[3] = {&closed.in, &closed.out, &closed.err};
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *flags[fd] = true;
    // the lowest free number: this one, as the lower ones are open already
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return std::nullopt;
    }
  }
  return closed;
}

RawTerminal::RawTerminal() {
  enter_raw_mode();
  if (!g_raw) return;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(restore_terminal);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, on_fatal_signal);
  }
  install(SIGTSTP, on_suspend_request, true);
}

RawTerminal::~RawTerminal() {
  install(SIGTSTP, SIG_DFL);
  restore_terminal();
}

bool RawTerminal::suspend_if_asked() {
  if (!g_suspend) return false;
  g_suspend = 0;
  restore_terminal();
  // Stop as the default action does: the shell sees a job stopped by SIGTSTP.
  install(SIGTSTP, SIG_DFL);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  std::raise(SIGTSTP);  // stopped here until SIGCONT
  install(SIGTSTP, on_suspend_request, true);
  // The settings may have changed meanwhile (the shell's, stty): keep those as the ones to
  // restore. A terminal that went away leaves the mode as it is; its hang-up ends the run.
  enter_raw_mode();
  return true;
}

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
  if (n < 0) {
    // EIO: the terminal hung up; EINTR and EAGAIN: nothing this time
    if (errno == EIO) eof = true;
    return std::nullopt;
  }
  return c;
}

KeyAction KeyCommands::take(char key) {
  using Kind = KeyAction::Kind;
  if (!prefix_) {
    if (key == kPrefix) {
      prefix_ = true;
      return {Kind::None, 0};
    }
    return {Kind::Line, key};
  }
  prefix_ = false;
  switch (key) {
    case kPrefix: return {Kind::Line, kPrefix};
    case 'k':
    case 'K':
    case 'p':
    case 'P': return {Kind::Press, 0};
    case 'x':
    case 'X':
    case 'q':
    case 'Q': return {Kind::Quit, 0};
    case 'h':
    case 'H':
    case '?': return {Kind::Help, 0};
    default: return {Kind::Unknown, key};
  }
}

std::string key_help(const BoardDescription& board) {
  const std::string key = board.keys.empty() ? std::string("(the board has no key)")
                                             : "press the key on " + board.keys.front().pin.text() + " (" +
                                                   board.keys.front().name + ", held 100 ms)";
  return "typed keys go to the serial line (" + board.console.rx.text() + ", " + board.console.uart_name() +
         " RX); the board's commands follow Ctrl-A:\n"
         "  Ctrl-A k (or p)   " +
         key +
         "\n"
         "  Ctrl-A x (or q)   quit\n"
         "  Ctrl-A Ctrl-A     send a Ctrl-A to the line\n"
         "  Ctrl-A h (or ?)   this help\n"
         "  Ctrl-Z            stop the run (fg resumes it)";
}

void catch_stop_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) install(sig, on_stop_signal);
  install(SIGPIPE, SIG_IGN);
}

int stop_signal() { return g_stop_signal; }

void on_stop_signal_call(void (*action)()) { g_stop_action = action; }

}  // namespace sim::cli

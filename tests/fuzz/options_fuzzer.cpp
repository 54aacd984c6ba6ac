// libFuzzer target: the command line of f746sim. The input is its arguments, separated by NUL
// bytes. Any command line is a run's options or a UsageError with its message (anything else
// thrown would end the front end without one); the options taken keep the bounds the parser
// promises, and the same arguments read again give the same options.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "options fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(static_cast<char>(data[i]));
  }
  sim::cli::Options o;
  try {
    o = sim::cli::parse_options(args);
  } catch (const sim::cli::UsageError& e) {
    if (std::string(e.what()).empty()) fail("a refusal without a message");
    return 0;
  }
  if (!o.help && !o.version && o.firmware.empty()) fail("a run without a firmware image");
  std::uint64_t edges = 0;
  for (const sim::cli::Bounce& b : o.bounces) edges += b.edges;
  if (edges > 100000) fail("more bounce edges than the bound in all");
  for (const sim::cli::Press& p : o.presses)
    if (p.hold == 0 || p.at > sim::kTimeEnd - p.hold) fail("a press whose release lies past the clock's range");
  if (o.vcd_timescale && o.vcd_path.empty()) fail("a time scale without a dump");
  if (o.serial_pty && !o.serial_out_path.empty()) fail("the console in two places");
  for (const auto& u : o.uarts)
    if (u.usart < 1 || u.usart > 8 || u.path.empty()) fail("a capture of no U(S)ART or to no file");
  const sim::cli::Options again = sim::cli::parse_options(args);
  if (again.firmware != o.firmware || again.until != o.until || again.presses.size() != o.presses.size() ||
      again.bounces.size() != o.bounces.size() || again.seed != o.seed)
    fail("the same arguments read twice give other options");
  return 0;
}

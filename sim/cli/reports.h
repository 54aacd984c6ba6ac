// The core's reports for the user, on stderr: each message printed the first time it comes, its
// repeats only counted, and the counts told at the end of the run. A firmware that requests a
// system reset right after each reset gives the same report millions of times a second of
// virtual time; printing each would take the run's time and bury everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim::cli {

// A notice tells what the board does not model (a field or a block the firmware used); -q
// leaves notices out. Every other report (a fault, a lockup, a reset the firmware asked for)
// is always told.
bool is_notice(const std::string& report);

class Reports {
 public:
  using Print = std::function<void(const std::string&)>;
  explicit Reports(Print print) : print_(std::move(print)) {}

  // The message goes out the first time; a repeat is counted. Past kMaxKept different messages,
  // new ones are printed and not kept (what is kept stays bounded).
  void report(const std::string& message);
  // One line per message that repeated, in the order they first came: "MESSAGE (N more times)".
  void summarize();

  static constexpr std::size_t kMaxKept = 4096;

 private:
  Print print_;
  std::unordered_map<std::string, std::uint64_t> repeats_;
  std::vector<const std::string*> order_;  // keys of repeats_, as they first came
};

}  // namespace sim::cli

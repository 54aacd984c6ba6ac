/*
 * Keeps a map from message text to repeat count, plus pointers to its keys in arrival order for
 * the closing summary.
 */
#include "cli/reports.h"

namespace sim::cli {

bool is_notice(const std::string& report) { return report.find(" is not modelled") != std::string::npos; }

void Reports::report(const std::string& message) {
  const auto found = repeats_.find(message);
  if (found != repeats_.end()) {
    ++found->second;
    return;
  }
  print_(message);
  // An unordered_map never moves its elements when it rehashes, so the stored key address stays
  // valid.
  if (repeats_.size() < kMaxKept) order_.push_back(&repeats_.emplace(message, 0).first->first);
}

void Reports::summarize() {
  for (const std::string* message : order_) {
    std::uint64_t& n = repeats_.at(*message);
    if (n == 0) continue;
    print_(*message + " (" + std::to_string(n) + (n == 1 ? " more time)" : " more times)"));
    n = 0;
  }
}

}  // namespace sim::cli

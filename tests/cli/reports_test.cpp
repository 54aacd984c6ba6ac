// The front end's report filter: each message once, repeats counted, counts at the end.
#include <gtest/gtest.h>

#include "cli/reports.h"

TEST(CliReportFilter, EachMessageOnceInTheOrderTheyCameAndTheirRepeatsAtTheEnd) {
  std::vector<std::string> printed;
  sim::cli::Reports reports([&](const std::string& m) { printed.push_back(m); });
  for (const char* m : {"a", "b", "a", "a", "c", "b"}) reports.report(m);
  EXPECT_EQ(printed, (std::vector<std::string>{"a", "b", "c"}));
  reports.summarize();
  EXPECT_EQ(printed, (std::vector<std::string>{"a", "b", "c", "a (2 more times)", "b (1 more time)"}));
  // what was told is not told again; a later repeat is counted afresh
  reports.report("a");
  reports.summarize();
  EXPECT_EQ(printed.back(), "a (1 more time)");
  EXPECT_EQ(printed.size(), 6u);
}

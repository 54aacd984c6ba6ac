// coverage_report as make coverage runs it: records from files and directories merged, the
// tracefile written, the figures printed; a bad record or none at all is an error that names
// the file, and no tracefile is left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/elf.h"

namespace {

namespace fs = std::filesystem;

// Runs the report program through the shell and judges it by its exit status, its two output
// streams and the tracefile. Each test has a scratch folder of its own: it writes records there,
// calls run(), which stores the streams in out and err, and then looks at those and at out.info.
// Record addresses are computed from the symbol pick in the image that the program is given. A
// file that can't be opened reads as empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReportTool : public ::testing::Test {
 protected:
  // The process id and the test's name keep tests that run at the same time apart, and remove_all
  // clears what an earlier process with the same id may have left. The records folder exists from
  // the start, empty until a test writes to it.
  ReportTool() : dir_(fs::temp_directory_path() / ("coverage_report_" + std::to_string(::getpid()) + "_" + name())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "records");
  }
  ~ReportTool() override { fs::remove_all(dir_); }
  static std::string name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // Runs the tool on `records` (paths inside the scratch folder); its exit status.
  int run(const std::vector<std::string>& records) {
    // The quotes keep a path with spaces in one piece through the shell.
    std::string command = std::string("'") + COVERAGE_REPORT + "' --elf '" + COVERAGE_TINY_ELF + "' --root '" +
                          COVERAGE_PROGRAMS + "' --out '" + (dir_ / "out.info").string() + "'";
    for (const auto& r : records) command += " '" + (dir_ / r).string() + "'";
    command += " >'" + (dir_ / "stdout").string() + "' 2>'" + (dir_ / "stderr").string() + "'";
    const int status = std::system(command.c_str());
    out = slurp(dir_ / "stdout");
    err = slurp(dir_ / "stderr");
    // std::system returns a wait status, from which the exit code must be extracted. -1 lies
    // outside the range of exit codes, so it can't be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // run() starts the program.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // The address is in hex without a 0x, as the records have it.
  std::string pick(std::uint32_t offset) const {
    std::ostringstream s;
    s << std::hex << ((image_.symbol("pick")->value & ~1u) + offset);
    return s.str();
  }

  fs::path dir_;
  std::string out, err;
  sim::ElfImage image_ = sim::ElfImage::load(COVERAGE_TINY_ELF);
};

TEST_F(ReportTool, RecordsOfADirectoryAndAFileAreMergedIntoTheTracefile) {
  // pick(5) in one record, pick(0) in another: every line of pick, both ways of its branch
  write("records/a.cov", "f746sim coverage 1\ni " + pick(0) + " 1\ni " + pick(2) + " 1\ni " + pick(4) + " 1\ni " +
                             pick(6) + " 1\nb " + pick(2) + " 0 1\n");
  // The folder is searched for records, and this file must not be taken for one: it would be
  // malformed, and the count below would not be 2.
  write("records/ignored.txt", "not a record");
  write("b.cov", "f746sim coverage 1\ni " + pick(0) + " 1\ni " + pick(2) + " 1\ni " + pick(8) + " 1\ni " + pick(10) +
                     " 1\nb " + pick(2) + " 1 0\n");
  ASSERT_EQ(run({"records", "b.cov"}), 0) << err;
  EXPECT_NE(out.find("from 2 records"), std::string::npos) << out;
  // a.cov covers four lines of pick and b.cov adds the two at offsets 8 and 10, which makes 6. For
  // the branch, 0/1 and 1/0 add up to 1/1, so both of its ways count as hit.
  EXPECT_NE(out.find("lines:     6 of 12 (50.0%)"), std::string::npos) << out;
  EXPECT_NE(out.find("functions: 1 of 2 (50.0%)"), std::string::npos) << out;
  EXPECT_NE(out.find("branches:  2 of 4 (50.0%)"), std::string::npos) << out;
  const std::string info = slurp(dir_ / "out.info");
  EXPECT_NE(info.find("SF:" + std::string(COVERAGE_PROGRAMS) + "/firmware/tiny.S\n"), std::string::npos);
  EXPECT_NE(info.find("FNDA:2,pick\n"), std::string::npos);
}

TEST_F(ReportTool, MalformedRecordIsRefusedWithItsNameAndLine) {
  write("records/good.cov", "f746sim coverage 1\ni " + pick(0) + " 1\n");
  write("records/bad.cov", "f746sim coverage 1\ni " + pick(0) + " many\n");
  // One bad record fails the whole run, even with a good one beside it.
  EXPECT_EQ(run({"records"}), 1);
  EXPECT_NE(err.find("coverage_report: " + (dir_ / "records/bad.cov").string() + ": line 2: malformed"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(dir_ / "out.info"));
}

TEST_F(ReportTool, NoRecordAtAllIsAnError) {
  EXPECT_EQ(run({"records"}), 1);
  EXPECT_NE(err.find("no coverage records"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "out.info"));
}

}  // namespace

// f746sim --coverage FILE: the record of the run, written when it ends; refused before the
// board starts where it cannot be written; a write that fails at the end is an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/coverage.h"
#include "core/elf.h"
#include "run_fixture.h"

namespace cli_test {
namespace {

// ELF sets bit 0 in the value of a Thumb function symbol, while the coverage counts are looked up
// by the instruction's even address: 0x08000101 becomes 0x08000100. The name must exist in the
// image, since the lookup's result is dereferenced unchecked.
std::uint32_t symbol(const sim::ElfImage& image, const char* name) { return image.symbol(name)->value & ~1u; }

TEST(CliCoverage, RecordOfTheRunIsWrittenWhenItEnds) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  Scratch scratch;
  const fs::path record = scratch / "run.cov";
  const Result r = run_sim({"--until", "800ms", "--press", "0.3s", "--serial-out", (scratch / "serial.bin").string(),
                            "--coverage", record.string(), FIRMWARE_ELF_PATH},
                           scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  // Reading the record back through the library's own reader also checks that the file the binary
  // wrote can be parsed.
  std::istringstream text(slurp(record));
  const sim::Coverage c = sim::Coverage::read(text);
  const auto image = sim::ElfImage::load(FIRMWARE_ELF_PATH);
  const auto insns = c.instructions();
  // at() throws for an address with no entry, so a function that never ran fails the test as
  // surely as a wrong count.
  EXPECT_EQ(insns.at(symbol(image, "Reset_Handler")), 1u);  // one reset
  EXPECT_EQ(insns.at(symbol(image, "main")), 1u);
  // The press at 0.3s has the default hold of 100ms, so the release at 0.4s also falls inside the
  // 800ms run; a count of 1 means that it did not enter the handler again.
  EXPECT_EQ(insns.at(symbol(image, "EXTI15_10_IRQHandler")), 1u);  // the press's edge
  // An instruction that never ran has no entry at all, hence count() here where at() would throw.
  EXPECT_EQ(insns.count(symbol(image, "NMI_Handler")), 0u);
  EXPECT_FALSE(c.branches().empty());
}

TEST(CliCoverage, WithoutTheOptionNothingIsWritten) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  Scratch scratch;
  const Result r =
      run_sim({"--until", "100ms", "--serial-out", (scratch / "serial.bin").string(), FIRMWARE_ELF_PATH}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  auto files = scratch.files();
  std::sort(files.begin(), files.end());
  // Comparing the whole list, not just looking for a coverage file, makes a stray output under
  // another name fail too.
  EXPECT_EQ(files, std::vector<fs::path>({"serial.bin"}));
}

TEST(CliCoverage, RecordThatCannotBeWrittenAtTheEndIsAnError) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  Scratch scratch;
  // /dev/full can be opened but refuses the data with ENOSPC, so the run gets past the start and
  // fails only when the record is written.
  const Result r = run_sim({"--until", "100ms", "--serial-out", (scratch / "serial.bin").string(), "--coverage",
                            "/dev/full", FIRMWARE_ELF_PATH},
                           scratch);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("f746sim: cannot write coverage file /dev/full: No space left on device"), std::string::npos)
      << r.err;
}

struct Refused {
  const char* name;
  std::vector<std::string> args;  // "@" is the image, "%" the scratch folder
  // 2 for a command line that is refused, 1 for a file that cannot be written.
  int status;
  const char* message;
};

class CliCoverageRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(CliCoverageRefused, BeforeTheBoardStartsAndNothingWritten) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF_PATH << " (make firmware)";
  const Refused& c = GetParam();
  Scratch scratch;
  const fs::path image = scratch / "image.elf";
  // The over_the_image case names the image as an output, so each case works on a copy and the
  // built firmware is never at risk.
  fs::copy_file(FIRMWARE_ELF_PATH, image);
  std::vector<std::string> args = {"--until", "10ms", "--serial-out", (scratch / "serial.bin").string()};
  // "%" becomes out.txt inside the scratch folder. The case's arguments go last, so in no_file
  // nothing follows --coverage that could be taken as its value.
  for (const auto& a : c.args)
    args.push_back(a == "@" ? image.string() : a == "%" ? (scratch / "out.txt").string() : a);
  const Result r = run_sim(args, scratch);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("] LD"), std::string::npos) << "the board ran: " << r.err;
  // The serial file is requested in every case, so its absence shows that the refusal came before
  // the other outputs were created.
  EXPECT_FALSE(fs::exists(scratch / "serial.bin"));
  EXPECT_FALSE(fs::exists(scratch / "out.txt"));
  EXPECT_EQ(slurp(image), slurp(FIRMWARE_ELF_PATH));
}

// The prefix is left empty, so the suite is listed as plain CliCoverageRefused; the case names
// become test names and must be unique, with only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , CliCoverageRefused,
    ::testing::Values(
        Refused{
            "unwritable", {"--coverage", "/nonexistent-dir/run.cov", "@"}, 1, "f746sim: cannot write coverage file"},
        Refused{"over_the_image", {"--coverage", "@", "@"}, 2, "would overwrite the firmware image"},
        Refused{"same_as_the_trace", {"--coverage", "%", "--trace", "%", "@"}, 2, "name the same file"},
        Refused{"twice", {"--coverage", "a.cov", "--coverage", "b.cov", "@"}, 2, "--coverage given twice"},
        Refused{"no_file", {"@", "--coverage"}, 2, "option --coverage needs a value"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cli_test

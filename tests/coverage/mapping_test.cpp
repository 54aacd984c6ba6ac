// The mapping of coverage records to source lines on a tiny image whose lines are known: which
// lines have code and how often they ran, functions, conditional branches found by the sweep of
// the code (not of its literal pools), the files kept, the lcov text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/elf.h"
#include "report.h"

namespace {

// Builds a coverage record as text from the addresses of symbols in a small ELF image, has it read
// back by the record parser, and checks what map_to_sources makes of it. Expected line numbers are
// not written down: they are looked up through markers in tiny.S, so the assembly can gain or lose
// lines without changing the tests. The fixture holds the image and the record. Most tests then
// map the same runs and look at one part of the report each.
const std::string kTiny = std::string(COVERAGE_PROGRAMS) + "/firmware/tiny.S";

// The line of tiny.S that carries "@ m:<marker>".
unsigned line_of(const std::string& marker) {
  // A file that can't be opened gives no lines, so it ends in the throw below, just like a marker
  // that isn't there.
  std::ifstream in(kTiny);
  std::string text;
  for (unsigned n = 1; std::getline(in, text); ++n) {
    const auto at = text.find("@ m:" + marker);
    // The marker has to end at a space or at the end of the line. The 4 is the length of "@ m:".
    // Asked for "ret", this finds "@ m:ret1" but sees '1' next and goes on searching, so one
    // marker may be the beginning of another.
    if (at != std::string::npos && (text.size() == at + 4 + marker.size() || text[at + 4 + marker.size()] == ' '))
      return n;
  }
  throw std::runtime_error("no marker " + marker);
}

class Mapping : public ::testing::Test {
 protected:
  // Bit 0 of a Thumb function's symbol value marks the instruction set and is not part of the
  // address, so it is cleared. The name must exist in the image, since the lookup is dereferenced
  // directly.
  std::uint32_t sym(const char* name) const { return image.symbol(name)->value & ~1u; }

  // pick(0) once, pick(5) twice, outside() once; never() not at all
  sim::Coverage record_runs(std::uint32_t alias = 0) const {
    // Only the addresses in pick are moved by the alias; outside keeps its own address in every
    // record.
    const std::uint32_t p = sym("pick") - alias;
    std::ostringstream text;
    // std::hex stays in force for the lines that follow, which the addresses need. The counts are
    // below 10 and read the same in either base.
    text << "f746sim coverage 1\n" << std::hex;
    text << "i " << p << " 3\ni " << p + 2 << " 3\n";       // cmp, beq
    text << "i " << p + 4 << " 2\ni " << p + 6 << " 2\n";   // movs #1, bx lr
    text << "i " << p + 8 << " 1\ni " << p + 10 << " 1\n";  // movs #2, bx lr
    text << "i " << sym("outside") << " 1\n";
    // The address, then how often the branch was taken and not taken. pick(0) takes it once and
    // the two pick(5) fall through, and 1 + 2 matches the 3 runs of the beq above.
    text << "b " << p + 2 << std::dec << " 1 2\n";
    std::istringstream in(text.str());
    return sim::Coverage::read(in);
  }

  // The result refers into the report, which must therefore outlive it. A missing file throws,
  // because gtest's ASSERT macros can't be used in a function that returns a value.
  const coverage::File& tiny(const coverage::Report& r) const {
    const auto it = r.files.find(kTiny);
    if (it == r.files.end()) throw std::runtime_error("tiny.S not in the report");
    return it->second;
  }

  sim::ElfImage image = sim::ElfImage::load(COVERAGE_TINY_ELF);
};

TEST_F(Mapping, LinesWithCodeAndHowOftenTheyRan) {
  const auto r = coverage::map_to_sources(COVERAGE_TINY_ELF, record_runs(), COVERAGE_PROGRAMS, "firmware/");
  ASSERT_EQ(r.files.size(), 1u);  // outside.S is not under firmware/
  std::map<unsigned, std::uint64_t> expected;
  // Lines at 0 belong here as much as the others: the whole map is compared, so a line with code
  // that did not run must be present with a zero, and a line too many fails as well.
  for (const auto& [m, n] : std::vector<std::pair<const char*, std::uint64_t>>{{"cmp", 3},
                                                                               {"beq", 3},
                                                                               {"one", 2},
                                                                               {"ret1", 2},
                                                                               {"two", 1},
                                                                               {"ret2", 1},
                                                                               {"cbz", 0},
                                                                               {"ite", 0},
                                                                               {"moveq", 0},
                                                                               {"movne", 0},
                                                                               {"literal", 0},
                                                                               {"ret3", 0}})
    expected[line_of(m)] = n;
  EXPECT_EQ(tiny(r).lines, expected);  // nothing of `dropped`, which the linker left out
  EXPECT_FALSE(image.symbol("dropped"));
}

TEST_F(Mapping, FunctionsAtTheLineOfTheirFirstInstruction) {
  const auto r = coverage::map_to_sources(COVERAGE_TINY_ELF, record_runs(), COVERAGE_PROGRAMS, "firmware/");
  const auto& f = tiny(r).functions;
  // The size is checked first because got[...] below would quietly insert an empty entry for a
  // name that is missing. Going through a map also leaves the order of the functions open.
  ASSERT_EQ(f.size(), 2u);
  std::map<std::string, std::pair<unsigned, std::uint64_t>> got;
  for (const auto& fn : f) got[fn.name] = {fn.line, fn.count};
  // A function's count is that of its first instruction, here the 3 of the cmp.
  EXPECT_EQ(got["pick"], std::make_pair(line_of("cmp"), std::uint64_t{3}));
  EXPECT_EQ(got["never"], std::make_pair(line_of("cbz"), std::uint64_t{0}));
}

TEST_F(Mapping, ConditionalBranchesOfTheCodeReachedOrNotAndNoneInTheLiteralPool) {
  const auto r = coverage::map_to_sources(COVERAGE_TINY_ELF, record_runs(), COVERAGE_PROGRAMS, "firmware/");
  const auto& b = tiny(r).branches;
  // Read as Thumb code, each half of that pool word would be a beq, so a sweep that ran into the
  // pool would report more than two. The conditional moves after the ite are not counted as
  // branches either.
  ASSERT_EQ(b.size(), 2u);  // beq and cbz; the pool's 0xD000D000 is data
  EXPECT_EQ(b[0].line, line_of("beq"));
  EXPECT_TRUE(b[0].reached);
  EXPECT_EQ(b[0].taken, 1u);
  EXPECT_EQ(b[0].not_taken, 2u);
  EXPECT_EQ(b[1].line, line_of("cbz"));
  EXPECT_FALSE(b[1].reached);
  const auto t = coverage::totals(r);
  // The twelve lines are the twelve markers of the first test. The six hit are cmp, beq, one,
  // ret1, two and ret2.
  EXPECT_EQ(t.lines, 12u);
  EXPECT_EQ(t.lines_hit, 6u);
  EXPECT_EQ(t.functions, 2u);
  EXPECT_EQ(t.functions_hit, 1u);
  // Each conditional branch counts as two, one per way: 2 x 2 = 4. Both ways of the beq were seen
  // and neither way of the cbz, which gives 2 hit.
  EXPECT_EQ(t.branches, 4u);
  EXPECT_EQ(t.branches_hit, 2u);
}

TEST_F(Mapping, LcovTextForGenhtml) {
  const auto r = coverage::map_to_sources(COVERAGE_TINY_ELF, record_runs(), COVERAGE_PROGRAMS, "firmware/");
  std::ostringstream out;
  coverage::write_lcov(r, out, "board");
  const std::string text = out.str();
  const std::string beq = std::to_string(line_of("beq")), cbz = std::to_string(line_of("cbz"));
  // Each piece is searched for by itself, so the order of the sections is not tested. The newline
  // at the end keeps a count of 1 from matching 12. A branch that was not reached shows "-" for
  // both ways, which lcov tells apart from 0, a way not taken at a branch that did run.
  for (const std::string& want :
       std::vector<std::string>{"TN:board\nSF:" + kTiny + "\n", "FN:" + std::to_string(line_of("cmp")) + ",pick\n",
                                "FNDA:3,pick\n", "FNDA:0,never\n", "FNF:2\nFNH:1\n", "BRDA:" + beq + ",0,0,1\n",
                                "BRDA:" + beq + ",0,1,2\n", "BRDA:" + cbz + ",0,0,-\n", "BRDA:" + cbz + ",0,1,-\n",
                                "BRF:4\nBRH:2\n", "DA:" + std::to_string(line_of("two")) + ",1\n",
                                "DA:" + std::to_string(line_of("ret3")) + ",0\n", "LF:12\nLH:6\nend_of_record\n"})
    EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << text;
  EXPECT_EQ(text.find("outside"), std::string::npos);
}

TEST_F(Mapping, TheFlashSeenThroughTheItcmIsTheSameCode) {
  // 0x00200000 is the flash at 0x08000000 as the ITCM interface sees it
  const auto direct = coverage::map_to_sources(COVERAGE_TINY_ELF, record_runs(), COVERAGE_PROGRAMS, "firmware/");
  // 0x08000000 - 0x00200000 = 0x07E00000, the distance between the two views, so an address at the
  // start of the flash is recorded as 0x00200000.
  const auto alias =
      coverage::map_to_sources(COVERAGE_TINY_ELF, record_runs(0x07E00000), COVERAGE_PROGRAMS, "firmware/");
  EXPECT_EQ(tiny(alias).lines, tiny(direct).lines);
  EXPECT_EQ(tiny(alias).branches[0].taken, 1u);
}

TEST_F(Mapping, OtherFilesAreKeptWithTheirPrefix) {
  // The record is the same one; only the prefix differs, so now pick and never drop out and
  // outside.S stays.
  const auto r = coverage::map_to_sources(COVERAGE_TINY_ELF, record_runs(), COVERAGE_PROGRAMS, "other/");
  ASSERT_EQ(r.files.size(), 1u);
  const auto& f = r.files.begin()->second;
  EXPECT_EQ(r.files.begin()->first, std::string(COVERAGE_PROGRAMS) + "/other/outside.S");
  ASSERT_EQ(f.functions.size(), 1u);
  EXPECT_EQ(f.functions[0].count, 1u);
  ASSERT_EQ(f.branches.size(), 1u);
  EXPECT_FALSE(f.branches[0].reached);  // only the first instruction ran
  // The lines are ordered by number, so the first entry is the lowest line with code, the one
  // whose single run was recorded.
  EXPECT_EQ(f.lines.begin()->second, 1u);
}

TEST(MappingErrors, AnImageThatCannotBeReadIsRefused) {
  const sim::Coverage none;
  EXPECT_THROW(coverage::map_to_sources("/nonexistent/image.elf", none, "/", "firmware/"), std::runtime_error);
  EXPECT_THROW(coverage::map_to_sources(kTiny, none, "/", "firmware/"), std::runtime_error);  // not an ELF file
  // The message matters here as well as the type, so the exception is caught by hand. Without the
  // ADD_FAILURE a call that returned normally would let the test pass.
  try {
    (void)coverage::map_to_sources(COVERAGE_NODEBUG_ELF, none, "/", "firmware/");
    ADD_FAILURE() << "an image without debug information was mapped";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no DWARF debug information"), std::string::npos) << e.what();
  }
}

}  // namespace

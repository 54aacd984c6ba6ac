// The register trace's names: each row's instruction, block, register and the fields the access
// sets, from the chip's tables; the filter by block. On our firmware, whose console set-up
// (RM0385, USART register map) writes BRR, then CR1 with UE and TE, and whose messages go out
// byte by byte through TDR.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/elf.h"
#include "run_fixture.h"

namespace {

using namespace cli_test;

TEST(Trace, RowsCarryTheInstructionTheBlockTheRegisterAndTheFields) {
  Scratch scratch;
  const fs::path trace = scratch / "trace.csv";
  const Result r =
      run_sim({"--until", "20ms", "--trace", trace.string(), "--trace-filter", "USART3,GPIOB", FIRMWARE_ELF_PATH},
              scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  const sim::ElfImage image = sim::ElfImage::load(FIRMWARE_ELF_PATH);
  const auto code = [&](std::uint32_t pc) {  // the function holding an instruction
    for (const sim::ElfSymbol& s : image.symbols())
      if (s.type == 2 && pc >= (s.value & ~1u) && pc < (s.value & ~1u) + s.size) return std::string(s.name);
    return std::string("(none)");
  };
  std::istringstream lines(slurp(trace));
  std::string line;
  std::getline(lines, line);
  std::set<std::string> blocks;
  std::string tdr;
  bool cr1_enable = false;
  while (std::getline(lines, line)) {
    TraceLine t;
    ASSERT_TRUE(parse_trace_line(line, t)) << line;
    blocks.insert(t.block);
    EXPECT_NE(code(t.pc), "(none)") << "no instruction of the image at the row's pc: " << line;
    if (t.block == "USART3" && t.op == 'W' && t.reg == "TDR") {
      tdr.push_back(static_cast<char>(t.value));
      if (t.value != 0) {
        EXPECT_EQ(t.fields, "TDR=" + std::to_string(t.value & 0x1FF)) << line;
      }
    }
    if (t.block == "USART3" && t.op == 'W' && t.reg == "CR1" && (t.value & 1)) {
      cr1_enable = true;
      EXPECT_NE((" " + t.fields + " ").find(" UE "), std::string::npos) << line;
      EXPECT_NE((" " + t.fields + " ").find(" TE "), std::string::npos) << line;
      EXPECT_EQ(code(t.pc), "HAL_UART_Init") << line;
    }
    if (t.address == 0x40004800) {
      EXPECT_EQ(t.reg, "CR1");
    }
    if (t.address == 0x4000480C) {
      EXPECT_EQ(t.reg, "BRR");
    }
  }
  EXPECT_EQ(blocks, (std::set<std::string>{"USART3", "GPIOB"}));
  EXPECT_TRUE(cr1_enable);
  EXPECT_EQ(tdr, kBanner);  // what went out, byte by byte
}

TEST(Trace, TheFilterNamesBlocksOfTheChip) {
  Scratch scratch;
  const Result typo =
      run_sim({"--trace", (scratch / "t.csv").string(), "--trace-filter", "RCC,USRT3", "x.elf"}, scratch);
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("no block 'USRT3'; did you mean USART3?"), std::string::npos) << typo.err;
  const Result alone = run_sim({"--trace-filter", "RCC", "x.elf"}, scratch);
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.err.find("--trace-filter chooses the blocks of --trace FILE"), std::string::npos) << alone.err;
}

}  // namespace

// Where the core executes from: every memory of the chip the default memory map makes
// executable (ARMv7-M, "The system address map": Code and SRAM regions), through every
// interface it has: the ITCM RAM from its very first word, the flash through the ITCM and the
// AXIM, the DTCM, SRAM1 and SRAM2 to their last word.
#include "fixture.h"

namespace sim::test {
namespace {

using Execute = CoreTest;

TEST_F(Execute, FromEveryExecutableMemoryToItsEdges) {
  const std::uint32_t flash = sym("return_one");  // movs r0, #1; bx lr
  std::array<std::uint8_t, 4> code{};
  ASSERT_TRUE(machine.read_memory(flash, code));
  struct Case {
    const char* where;
    std::uint32_t address;
    bool copy;  // the code is copied there (RAM), else it is there already (flash)
  };
  for (const Case k : {Case{"ITCM RAM, first word", 0x00000000, true}, Case{"ITCM RAM, last word", 0x00003FFC, true},
                       Case{"flash through the ITCM", flash - 0x08000000 + 0x00200000, false},
                       Case{"flash through the AXIM", flash, false}, Case{"DTCM", sym("ram_code"), true},
                       Case{"SRAM1, first word", 0x20010000, true}, Case{"SRAM2, last word", 0x2004FFFC, true}}) {
    SCOPED_TRACE(k.where);
    if (k.copy) {
      ASSERT_TRUE(machine.write_memory(k.address, code));
    }
    EXPECT_EQ(machine.call(k.address, {}, machine.now() + 1 * kMs), std::optional<std::uint32_t>{1});
    if (!reports.empty()) ADD_FAILURE() << reports.front();
  }
}

}  // namespace
}  // namespace sim::test

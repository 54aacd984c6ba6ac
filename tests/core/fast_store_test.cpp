// The engine's fast store path (core/engine_patch.h): with Debian's Unicorn 2.0.1 the core's
// stores to RAM that holds no code take the engine's inline path, and stores into RAM that holds
// translated code are still seen by the next run of that code. With any other engine the path
// stays off and everything else is the same.
#include <unicorn/unicorn.h>

#include "fixture.h"

namespace sim::test {
namespace {

class FastStore : public CoreTest {
 protected:
  static bool engine_is_2_0_1() { return (uc_version(nullptr, nullptr) >> 8) == 0x020001; }
  std::uint64_t slow_stores() const { return machine.stats().slow_stores; }
};

TEST_F(FastStore, StoresToDataPagesTakeTheInlinePath) {
  ASSERT_EQ(machine.stats().fast_stores, engine_is_2_0_1());
  if (!engine_is_2_0_1()) GTEST_SKIP() << "the fast store path is for Unicorn 2.0.1 only";
  const std::uint64_t before = slow_stores();
  call("store_words", {sym("store_buffer"), 20000});
  // 20,000 stores, none of them through the engine's slow path
  EXPECT_EQ(slow_stores() - before, 0u);
  // the values are there: the last pass of 256 words wrote 19744..19999
  for (std::uint32_t k = 0; k < 256; ++k) {
    const std::uint32_t expected = 19744 + ((k - 19744) & 0xFF);
    ASSERT_EQ(machine.read32(sym("store_buffer") + 4 * k), expected) << "word " << k;
  }
}

TEST_F(FastStore, CodeCopiedToRamRunsAndStoresIntoItAreSeen) {
  const std::uint32_t code = sym("ram_code");
  // the core copies the function into RAM with its own stores, then runs it there
  call("copy_halfwords", {code, sym("return_one"), 2});
  EXPECT_EQ(call("ram_code"), 1u);
  const std::uint64_t before = slow_stores();
  // a store into the page that now holds translated code: the next run sees the new instruction
  for (std::uint32_t n = 2; n < 40; ++n) {
    call("poke", {code, 0x47702000u | n});  // movs r0, #n; bx lr
    ASSERT_EQ(call("ram_code"), n);
  }
  // those stores went through the engine's check against its translations
  if (machine.stats().fast_stores) {
    EXPECT_GE(slow_stores() - before, 38u);
  }
}

TEST_F(FastStore, DataBesideCodeInOnePageKeepsItsValues) {
  const std::uint32_t code = sym("ram_code");
  call("copy_halfwords", {code, sym("return_one"), 2});
  EXPECT_EQ(call("ram_code"), 1u);
  // the rest of the page is data: stores there are checked against the code and land
  call("store_words", {code + 512, 100});
  for (std::uint32_t k = 0; k < 100; ++k) ASSERT_EQ(machine.read32(code + 512 + 4 * k), k);
  EXPECT_EQ(call("ram_code"), 1u);
  EXPECT_GE(machine.stats().code_pages, machine.stats().fast_stores ? 1u : 0u);
}

}  // namespace
}  // namespace sim::test

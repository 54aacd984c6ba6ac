// The decoder the run loop counts and classifies instructions with.
#include "core/thumb.h"

#include <gtest/gtest.h>

namespace sim::thumb {
namespace {

// One row of the table. first and second are the two halfwords in memory order, and a 16-bit
// instruction leaves second at 0. width is in bytes, 2 or 4, and effects is a bit mask, so an
// instruction can carry two flags at once, as vstr does with kFpu | kStore.
struct Insn {
  const char* text;
  std::uint16_t first, second;
  unsigned width;
  std::uint8_t effects;
};

class Decode : public ::testing::TestWithParam<Insn> {};

// width() has to decide from the first halfword alone, while classify() also gets the second. The
// masks are compared whole, so a surplus flag fails a row just as a missing one does, and the text
// names the row that failed.
TEST_P(Decode, WidthAndEffects) {
  const auto& i = GetParam();
  EXPECT_EQ(width(i.first), i.width) << i.text;
  EXPECT_EQ(classify(i.first, i.second), i.effects) << i.text;
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, Decode,
    ::testing::Values(
        // 16-bit: no memory writes
        Insn{"movs r0, #1", 0x2001, 0, 2, kNone}, Insn{"adds r0, r0, r4", 0x1900, 0, 2, kNone},
        Insn{"ldr r0, [pc, #72]", 0x4812, 0, 2, kNone}, Insn{"ldr r0, [r0]", 0x6800, 0, 2, kNone},
        Insn{"ldrb r0, [r1, r2]", 0x5C88, 0, 2, kNone}, Insn{"ldrsh r0, [r1, r2]", 0x5E88, 0, 2, kNone},
        Insn{"ldr r0, [sp, #4]", 0x9801, 0, 2, kNone}, Insn{"pop {r4, pc}", 0xBD10, 0, 2, kNone},
        Insn{"ldmia r0!, {r1}", 0xC802, 0, 2, kNone}, Insn{"bx lr", 0x4770, 0, 2, kNone},
        Insn{"cbz r1, .+4", 0xB109, 0, 2, kNone}, Insn{"bne .", 0xD1FE, 0, 2, kNone}, Insn{"b .", 0xE7FE, 0, 2, kNone},
        Insn{"it eq", 0xBF08, 0, 2, kNone}, Insn{"nop", 0xBF00, 0, 2, kNone}, Insn{"uxtb r0, r0", 0xB2C0, 0, 2, kNone},
        // 16-bit stores and the unclassified
        Insn{"str r0, [r1]", 0x6008, 0, 2, kStore}, Insn{"strb r0, [r1, r2]", 0x5488, 0, 2, kStore},
        Insn{"strh r0, [r1]", 0x8008, 0, 2, kStore}, Insn{"str r0, [sp]", 0x9000, 0, 2, kStore},
        Insn{"push {r4, lr}", 0xB510, 0, 2, kStore}, Insn{"stmia r0!, {r1}", 0xC002, 0, 2, kStore},
        Insn{"svc #0", 0xDF00, 0, 2, kStore}, Insn{"udf #0", 0xDE00, 0, 2, kStore},
        Insn{"bkpt #0", 0xBE00, 0, 2, kStore}, Insn{"wfi", 0xBF30, 0, 2, kSleep}, Insn{"wfe", 0xBF20, 0, 2, kSleep},
        Insn{"yield", 0xBF10, 0, 2, kSleep}, Insn{"sev", 0xBF40, 0, 2, kSleep | kSev},
        Insn{"hint #7 (a NOP)", 0xBF70, 0, 2, kNone}, Insn{"cpsie i", 0xB662, 0, 2, kMaskChange},
        Insn{"cpsid i", 0xB672, 0, 2, kMaskChange},
        // 32-bit
        Insn{"bl", 0xF7FF, 0xFFF9, 4, kNone}, Insn{"ldr.w r0, [r1, #4]", 0xF8D1, 0x0004, 4, kNone},
        Insn{"ldr r3, [r1, r0, lsl #2]", 0xF851, 0x3020, 4, kNone}, Insn{"ldrd r0, r1, [r2]", 0xE9D2, 0x0100, 4, kNone},
        Insn{"ldrex r0, [r1]", 0xE851, 0x0F00, 4, kNone}, Insn{"tbb [r0, r1]", 0xE8D0, 0xF001, 4, kNone},
        Insn{"orr r0, r0, #0x100", 0xF440, 0x7080, 4, kNone}, Insn{"mrs r0, ipsr", 0xF3EF, 0x8005, 4, kNone},
        Insn{"dsb sy", 0xF3BF, 0x8F4F, 4, kNone}, Insn{"mul r0, r1, r2", 0xFB01, 0xF002, 4, kNone},
        Insn{"str.w r0, [r1, #4]", 0xF8C1, 0x0004, 4, kStore}, Insn{"strb.w r0, [r1, #-1]", 0xF801, 0x0C01, 4, kStore},
        Insn{"strd r0, r1, [r2]", 0xE9C2, 0x0100, 4, kStore}, Insn{"strex r0, r1, [r2]", 0xE842, 0x1000, 4, kStore},
        Insn{"stmdb sp!, {r4-r11, lr}", 0xE92D, 0x4FF0, 4, kStore},
        Insn{"msr primask, r0", 0xF380, 0x8810, 4, kMaskChange},
        Insn{"msr basepri, r0", 0xF380, 0x8811, 4, kMaskChange}, Insn{"wfi.w", 0xF3AF, 0x8003, 4, kSleep},
        Insn{"wfe.w", 0xF3AF, 0x8002, 4, kSleep}, Insn{"yield.w", 0xF3AF, 0x8001, 4, kSleep},
        Insn{"sev.w", 0xF3AF, 0x8004, 4, kSleep | kSev}, Insn{"nop.w", 0xF3AF, 0x8000, 4, kNone},
        Insn{"dbg #5 (a NOP)", 0xF3AF, 0x80F5, 4, kNone}, Insn{"cpsid.w i", 0xF3AF, 0x8640, 4, kMaskChange},
        Insn{"vldr s0, [r0]", 0xED90, 0x0A00, 4, kFpu}, Insn{"vadd.f32 s16, s0, s0", 0xEE30, 0x8A00, 4, kFpu},
        Insn{"vmov s1, r0", 0xEE00, 0x0A90, 4, kFpu}, Insn{"vstr s0, [r0]", 0xED80, 0x0A00, 4, kFpu | kStore},
        Insn{"vpush {s16}", 0xED2D, 0x8A01, 4, kFpu | kStore}, Insn{"udf.w #0", 0xF7F0, 0xA000, 4, kStore}));

}  // namespace
}  // namespace sim::thumb

namespace sim::thumb {
namespace {

TEST(Decode, HintsByTheirNumberInBothEncodings) {
  // ARMv7-M A7.7: the hint number in bits 7..4 of 0xBFx0, in bits 7..0 of F3AF 80xx
  EXPECT_EQ(hint_of(0xBF00, 0), Hint::Nop);
  EXPECT_EQ(hint_of(0xBF10, 0), Hint::Yield);
  EXPECT_EQ(hint_of(0xBF20, 0), Hint::Wfe);
  EXPECT_EQ(hint_of(0xBF30, 0), Hint::Wfi);
  EXPECT_EQ(hint_of(0xBF40, 0), Hint::Sev);
  EXPECT_EQ(hint_of(0xBF08, 0), Hint::None);  // it eq
  EXPECT_EQ(hint_of(0xF3AF, 0x8001), Hint::Yield);
  EXPECT_EQ(hint_of(0xF3AF, 0x8002), Hint::Wfe);
  EXPECT_EQ(hint_of(0xF3AF, 0x8003), Hint::Wfi);
  EXPECT_EQ(hint_of(0xF3AF, 0x8004), Hint::Sev);
  EXPECT_EQ(hint_of(0xF3AF, 0x8640), Hint::None);  // cpsid.w
  EXPECT_EQ(hint_of(0xBF20, 0xF3AF), Hint::Wfe);   // the second halfword of a 16-bit one is ignored
  EXPECT_EQ(hint_of(0x8002, 0), Hint::None);
}

// may_load() sees only the first halfword. pop counts as a load because it reads the stack, and so
// does a literal load relative to the PC.
TEST(Decode, LoadsAreTheInstructionsThatCanFaultOnARead) {
  EXPECT_TRUE(may_load(0x6800));   // ldr r0, [r0]
  EXPECT_TRUE(may_load(0x4812));   // ldr r0, [pc, #72]
  EXPECT_TRUE(may_load(0xBD10));   // pop {r4, pc}
  EXPECT_TRUE(may_load(0xF8D1));   // ldr.w
  EXPECT_TRUE(may_load(0xE9D2));   // ldrd
  EXPECT_FALSE(may_load(0x6008));  // str r0, [r1]
  EXPECT_FALSE(may_load(0xB510));  // push
  EXPECT_FALSE(may_load(0xF8C1));  // str.w
  EXPECT_FALSE(may_load(0x2001));  // movs
}

// A block: movs; cmp; ite eq; moveq; movne; str.w; b
constexpr std::uint16_t kBlock[] = {0x2001, 0x2801, 0xBF0C, 0x2002, 0x2003, 0xF8C1, 0x0004, 0xE7FE};
// Address of the first halfword of kBlock. The block is 16 bytes, so it covers 0x100 to 0x10F,
// with the IT instruction at 0x104 and str.w at 0x10A.
constexpr std::uint32_t kStart = 0x100;
// Fetches the halfword at an address: 0x10A gives index 5, 0xF8C1. There is no range check, so the
// address must lie within the block.
std::uint16_t code(std::uint32_t a) { return kBlock[(a - kStart) / 2]; }

TEST(Walk, CountsInstructionsAndNeverStopsInsideAnItBlock) {
  // Walks on while the index is below k, so it asks for the place where k instructions have been
  // passed. The final true lets the walk move on out of an IT block.
  const auto nth = [](std::uint32_t k) {
    return walk(
        kStart, sizeof kBlock, code, [k](std::uint32_t, std::uint32_t i) { return i < k; }, true);
  };
  EXPECT_EQ(nth(0).address, kStart);
  // Stopping on the IT instruction is allowed, as the block it governs has not begun yet.
  EXPECT_EQ(nth(2).address, kStart + 4);   // the IT instruction itself
  // Index 3 is moveq at +6, the first instruction under the IT. The walk goes on over movne at +8
  // and ends at +10, having counted both, hence index 5 below.
  EXPECT_EQ(nth(3).address, kStart + 10);  // inside "ite": moved on past both of its instructions
  EXPECT_EQ(nth(3).index, 5u);
  EXPECT_EQ(nth(4).address, kStart + 10);
  // str.w has index 5 and fills +10 to +13, so index 6 is the branch at +14.
  EXPECT_EQ(nth(6).address, kStart + 14);  // past the 32-bit str.w
  EXPECT_FALSE(nth(3).in_it);
  // without moving on: where a stop would fall, and that it is inside the IT block
  const auto at = walk(
      kStart, sizeof kBlock, code, [](std::uint32_t a, std::uint32_t) { return a < kStart + 8; }, false);
  // The instructions at +0, +2, +4 and +6 satisfy the condition, so four are counted and the stop
  // falls on movne at +8.
  EXPECT_EQ(at.index, 4u);
  EXPECT_TRUE(at.in_it);
}

TEST(Walk, AnItBlockEnteredHalfWayIsStillMovedPast) {
  // ITSTATE as the architecture advances it for "ittet eq": 0x05 at its first instruction,
  // the mask shifted left at each one after
  struct Case {
    std::uint8_t itstate;
    unsigned left;
  };
  for (const Case k : {Case{0x05, 4}, Case{0x0A, 3}, Case{0x14, 2}, Case{0x08, 1}, Case{0x00, 0}, Case{0xE8, 1}})
    EXPECT_EQ(it_remaining(k.itstate), k.left) << int{k.itstate};
  EXPECT_EQ(itstate_of_xpsr(0x85000800), 0x0A);  // IT[1:0] in bits 26..25, IT[7:2] in 15..10
  // the block "moveq; movne; str.w; b" entered at the IT block's first instruction
  const auto second = walk(
      kStart + 6, sizeof kBlock - 6, code, [](std::uint32_t, std::uint32_t i) { return i < 1; }, true, 2);
  EXPECT_EQ(second.address, kStart + 10);
  EXPECT_FALSE(second.in_it);
  const auto exact = walk(
      kStart + 6, sizeof kBlock - 6, code, [](std::uint32_t, std::uint32_t i) { return i < 1; }, false, 2);
  EXPECT_EQ(exact.address, kStart + 8);
  EXPECT_TRUE(exact.in_it);
}

}  // namespace
}  // namespace sim::thumb

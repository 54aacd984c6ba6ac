// The decoder of the memory access a load or store makes, against the encodings the assembler
// gives and the addresses the ARMv7-M ARM's pseudocode computes for them.
#include "core/thumb_access.h"

#include <gtest/gtest.h>

#include <ostream>

namespace sim::thumb {
namespace {

// Feeds encoded Thumb instructions to memory_access and checks the access it reports. An
// AccessCase holds one or two halfwords, the place the instruction sits at and the expected
// result, and the table at the end supplies the cases to the one parameterized test. That test
// builds a fixed register file, decodes once and compares address, extent, direction and base
// write-back. Expected addresses depend on those register values, so changing the register setup
// means recomputing the table.
struct AccessCase {
  const char* text;
  std::uint32_t offset;  // of the instruction, from 0x08000100
  std::uint16_t first, second;
  bool accesses;
  std::uint32_t address, bytes;
  bool store;
  // -1 means that no write-back is expected. 0 can't serve for that, since r0 is a real base
  // register, as in "stmia r0!".
  int wb_reg = -1;
  std::uint32_t wb_value = 0;
};

// Lets GoogleTest print the instruction text as the parameter of a failing case instead of the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const AccessCase& c) { return os << c.text; }

class Access : public ::testing::TestWithParam<AccessCase> {};

// r0..r12 = 0x20000000 + 0x100 * n, sp 0x20008000, lr 0xFFFFFFF9
TEST_P(Access, AddressExtentDirectionAndWriteback) {
  const AccessCase& c = GetParam();
  CoreRegisters r{};
  // Distinct values make a wrong base register show in the address: r1 is 0x20000100 and r2 is
  // 0x20000200, so [r1, #8] gives 0x20000108 and [r1, r2] gives 0x40000300.
  for (unsigned i = 0; i <= 12; ++i) r[i] = 0x20000000 + 0x100 * i;
  r[13] = 0x20008000;
  r[14] = 0xFFFFFFF9;
  const std::uint32_t pc = 0x08000100 + c.offset;
  // This is the address of the instruction itself. The Thumb PC reads 4 bytes further on, and the
  // expected addresses include that: "ldr r0, [pc, #72]" at 0x08000100 reads 0x08000104 + 0x48 =
  // 0x0800014C.
  r[15] = pc;
  const auto a = memory_access(pc, c.first, c.second, r);
  ASSERT_EQ(a.has_value(), c.accesses);
  // Cases without an access end here, so the zeros in their address and bytes columns are
  // placeholders that are not compared.
  if (!a) return;
  EXPECT_EQ(a->address, c.address);
  EXPECT_EQ(a->bytes, c.bytes);
  EXPECT_EQ(a->store, c.store);
  if (c.wb_reg < 0) {
    EXPECT_FALSE(a->writeback.has_value());
  } else {
    // Must be an ASSERT: the next two lines dereference the optional.
    ASSERT_TRUE(a->writeback.has_value());
    EXPECT_EQ(a->writeback->first, static_cast<unsigned>(c.wb_reg));
    EXPECT_EQ(a->writeback->second, c.wb_value);
  }
}

// 16-bit encodings carry 0 as their second halfword. Push-like stores start at the lowered base:
// push of three registers covers 12 bytes from 0x20008000 - 12 = 0x20007FF4, which is also the new
// sp. Pops start at the old sp and write back the raised one. Post-indexed "[r1], #8" accesses
// 0x20000100 but writes back 0x20000108, while pre-indexed "[r1, #4]!" uses 0x20000104 for both.
INSTANTIATE_TEST_SUITE_P(
    Encodings, Access,
    ::testing::Values(
        AccessCase{"ldr r0, [pc, #72]", 0x00, 0x4812, 0, true, 0x0800014C, 4, false},
        AccessCase{"ldr r0, [r1, r2]", 0x02, 0x5888, 0, true, 0x40000300, 4, false},
        AccessCase{"strh r0, [r1, r2]", 0x04, 0x5288, 0, true, 0x40000300, 2, true},
        AccessCase{"ldrsb r3, [r4, r5]", 0x06, 0x5763, 0, true, 0x40000900, 1, false},
        AccessCase{"str r0, [r1, #8]", 0x08, 0x6088, 0, true, 0x20000108, 4, true},
        AccessCase{"ldrb r0, [r1, #3]", 0x0A, 0x78C8, 0, true, 0x20000103, 1, false},
        AccessCase{"strh r0, [r1, #6]", 0x0C, 0x80C8, 0, true, 0x20000106, 2, true},
        AccessCase{"ldr r0, [sp, #16]", 0x0E, 0x9804, 0, true, 0x20008010, 4, false},
        AccessCase{"push {r4, r5, lr}", 0x10, 0xB530, 0, true, 0x20007FF4, 12, true, 13, 0x20007FF4},
        AccessCase{"pop {r4, pc}", 0x12, 0xBD10, 0, true, 0x20008000, 8, false, 13, 0x20008008},
        AccessCase{"stmia r0!, {r1, r2}", 0x14, 0xC006, 0, true, 0x20000000, 8, true, 0, 0x20000008},
        AccessCase{"ldmia r1, {r0, r1} (base loaded: no write-back)", 0x16, 0xC903, 0, true, 0x20000100, 8, false},
        AccessCase{"ldr.w r0, [r1, #0x123]", 0x18, 0xF8D1, 0x0123, true, 0x20000223, 4, false},
        AccessCase{"strb.w r0, [r1, #-4]", 0x1C, 0xF801, 0x0C04, true, 0x200000FC, 1, true},
        AccessCase{"ldr.w r0, [r1], #8", 0x20, 0xF851, 0x0B08, true, 0x20000100, 4, false, 1, 0x20000108},
        AccessCase{"str.w r0, [r1, #4]!", 0x24, 0xF841, 0x0F04, true, 0x20000104, 4, true, 1, 0x20000104},
        AccessCase{"ldr.w r0, [r1, r2, lsl #2]", 0x28, 0xF851, 0x0022, true, 0xA0000900, 4, false},
        AccessCase{"ldrsh.w r0, [r1, #2]", 0x2C, 0xF9B1, 0x0002, true, 0x20000102, 2, false},
        AccessCase{"ldr.w r0, [pc, #-16]", 0x30, 0xF85F, 0x0010, true, 0x08000124, 4, false},
        AccessCase{"ldrd r0, r1, [r2, #8]", 0x34, 0xE9D2, 0x0102, true, 0x20000208, 8, false},
        AccessCase{"strd r0, r1, [r2, #-8]!", 0x38, 0xE962, 0x0102, true, 0x200001F8, 8, true, 2, 0x200001F8},
        AccessCase{"ldmia.w r3!, {r4, r5, r6}", 0x3C, 0xE8B3, 0x0070, true, 0x20000300, 12, false, 3, 0x2000030C},
        AccessCase{"stmdb sp!, {r4, r5, r6, lr}", 0x40, 0xE92D, 0x4070, true, 0x20007FF0, 16, true, 13, 0x20007FF0},
        AccessCase{"ldrex r0, [r1, #4]", 0x44, 0xE851, 0x0F01, true, 0x20000104, 4, false},
        AccessCase{"strex r2, r0, [r1]", 0x48, 0xE841, 0x0200, true, 0x20000100, 4, true},
        AccessCase{"ldrexb r0, [r1]", 0x4C, 0xE8D1, 0x0F4F, true, 0x20000100, 1, false},
        AccessCase{"strexh r2, r0, [r1]", 0x50, 0xE8C1, 0x0F52, true, 0x20000100, 2, true},
        AccessCase{"tbb [r1, r2]", 0x54, 0xE8D1, 0xF002, true, 0x40000300, 1, false},
        AccessCase{"tbh [pc, r2, lsl #1]", 0x58, 0xE8DF, 0xF012, true, 0x4800055C, 2, false},
        AccessCase{"vldr s0, [r1, #8]", 0x5C, 0xED91, 0x0A02, true, 0x20000108, 4, false},
        AccessCase{"vstr d1, [r2, #-16]", 0x60, 0xED02, 0x1B04, true, 0x200001F0, 8, true},
        AccessCase{"vpush {s16-s31}", 0x64, 0xED2D, 0x8A10, true, 0x20007FC0, 64, true, 13, 0x20007FC0},
        AccessCase{"vpop {d8-d9}", 0x68, 0xECBD, 0x8B04, true, 0x20008000, 16, false, 13, 0x20008010},
        AccessCase{"vldmia r0!, {s0-s3}", 0x6C, 0xECB0, 0x0A04, true, 0x20000000, 16, false, 0, 0x20000010},
        AccessCase{"pld [r1, #4] (a hint)", 0x70, 0xF891, 0xF004, false, 0, 0, false},
        AccessCase{"movs r0, #1", 0x74, 0x2001, 0, false, 0, 0, false},
        AccessCase{"vmov r0, r1, d0 (no memory)", 0x78, 0xEC51, 0x0B10, false, 0, 0, false}));

}  // namespace
}  // namespace sim::thumb

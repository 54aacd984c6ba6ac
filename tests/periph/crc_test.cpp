// The CRC calculation unit against RM0385 section 12, the CRC chapter (CRC registers, CRC functional
// description). The expected CRCs are the catalogued check values of the standard CRCs
// (the CRC of the nine bytes "123456789" under each parameter set), which the unit computes
// with the settings the chapter gives for each: polynomial, initial value, input and output
// reversal; a final XOR is software's.
#include "periph/crc.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim::periph;
using namespace sim::periph::crc;
using periph_test::read16;
using periph_test::read8;
using periph_test::write16;
using periph_test::write32;
using periph_test::write8;

constexpr std::string_view kCheck = "123456789";

void feed_bytes(Crc& c, std::string_view bytes) {
  for (char b : bytes) write8(c, kDr, static_cast<std::uint8_t>(b));
}

TEST(Crc, ResetValuesAreCrc32sAndDrHoldsInit) {
  // RM0385 CRC registers: DR and INIT 0xFFFFFFFF, POL 0x04C11DB7, CR and IDR 0.
  Crc c;
  EXPECT_EQ(c.read(kDr), 0xFFFFFFFFu);
  EXPECT_EQ(c.read(kIdr), 0u);
  EXPECT_EQ(c.read(kCr), 0u);
  EXPECT_EQ(c.read(kInit), 0xFFFFFFFFu);
  EXPECT_EQ(c.read(kPol), 0x04C11DB7u);
  EXPECT_EQ(c.register_name(kPol), "POL");
}

// The standard CRCs from the unit, one parameter set each (polynomial size, polynomial, initial
// value, REV_IN, REV_OUT), fed byte by byte; the expected values are the catalogue's check
// values (with a final XOR undone where the standard has one).
TEST(Crc, StandardCrcsOfTheCheckString) {
  const struct {
    const char* name;
    std::uint32_t polysize, pol, init, rev_in, rev_out, check, mask;
  } cases[] = {
      // CRC-32/MPEG-2: the reset configuration
      {"CRC-32/MPEG-2", 0, 0x04C11DB7, 0xFFFFFFFF, 0, 0, 0x0376E6E7, 0xFFFFFFFF},
      // CRC-32 (ISO-HDLC, zlib's): reflected in and out, final XOR 0xFFFFFFFF -> CBF43926
      {"CRC-32/ISO-HDLC", 0, 0x04C11DB7, 0xFFFFFFFF, 1, 1, ~0xCBF43926u, 0xFFFFFFFF},
      // CRC-16/IBM-3740 (CCITT-FALSE)
      {"CRC-16/IBM-3740", 1, 0x1021, 0xFFFF, 0, 0, 0x29B1, 0xFFFF},
      // CRC-16/MODBUS: reflected; the 16-bit result in DR's low half-word
      {"CRC-16/MODBUS", 1, 0x8005, 0xFFFF, 1, 1, 0x4B37, 0xFFFF},
      // CRC-16/ARC
      {"CRC-16/ARC", 1, 0x8005, 0x0000, 1, 1, 0xBB3D, 0xFFFF},
      // CRC-8/SMBUS
      {"CRC-8/SMBUS", 2, 0x07, 0x00, 0, 0, 0xF4, 0xFF},
      // CRC-7/MMC
      {"CRC-7/MMC", 3, 0x09, 0x00, 0, 0, 0x75, 0x7F},
  };
  for (const auto& k : cases) {
    Crc c;
    write32(c, kCr, kCrPolysize.put(k.polysize) | kCrRevIn.put(k.rev_in) | (k.rev_out ? kCrRevOut.mask() : 0));
    write32(c, kPol, k.pol);
    write32(c, kInit, k.init);  // loads DR
    feed_bytes(c, kCheck);
    EXPECT_EQ(c.read(kDr), k.check & k.mask) << k.name;
    EXPECT_EQ(c.read(kDr) & ~k.mask, 0u) << k.name << ": DR holds the polynomial's width";
  }
}

TEST(Crc, AWordIsFedMostSignificantByteFirst) {
  // A word write is taken MSB first: the little-endian word of bytes b0..b3 feeds b3, b2, b1, b0.
  Crc words, bytes;
  const std::uint32_t data[] = {0x34333231, 0x38373635};  // "12345678" as words read from memory
  for (std::uint32_t w : data) write32(words, kDr, w);
  feed_bytes(bytes, "43218765");
  EXPECT_EQ(words.read(kDr), bytes.read(kDr));
  // Half-words the same: 0x3231 feeds '2' then '1'.
  Crc halves;
  for (std::uint16_t h : {0x3231, 0x3433, 0x3635, 0x3837}) write16(halves, kDr, h);
  Crc pairs;
  feed_bytes(pairs, "21436587");
  EXPECT_EQ(halves.read(kDr), pairs.read(kDr));
}

TEST(Crc, WordReversalOfLittleEndianWordsGivesTheByteStreamsCrc32) {
  // REV_IN by word turns a word read from memory into its bytes in memory order, each reflected:
  // CRC-32 (ISO-HDLC) of "12345678" is 0x9AE0DAAF, fed as two words.
  Crc c;
  write32(c, kCr, kCrRevIn.put(3) | kCrRevOut);
  write32(c, kDr, 0x34333231);
  write32(c, kDr, 0x38373635);
  EXPECT_EQ(~c.read(kDr), 0x9AE0DAAFu);
}

TEST(Crc, InputReversalUnitsAsTheManualsExample) {
  // RM0385: 0x1A2B3C4D is taken as 0x58D43CB2 by byte, 0xD458B23C by half-word, 0xB23CD458 by word.
  EXPECT_EQ(reverse_bits(0x1A2B3C4D, 32, 8), 0x58D43CB2u);
  EXPECT_EQ(reverse_bits(0x1A2B3C4D, 32, 16), 0xD458B23Cu);
  EXPECT_EQ(reverse_bits(0x1A2B3C4D, 32, 32), 0xB23CD458u);
  const std::uint32_t as_fed[] = {0x1A2B3C4D, 0x58D43CB2, 0xD458B23C, 0xB23CD458};
  for (std::uint32_t rev_in = 0; rev_in < 4; ++rev_in) {
    Crc reversed, plain;
    write32(reversed, kCr, kCrRevIn.put(rev_in));
    write32(reversed, kDr, 0x1A2B3C4D);
    write32(plain, kDr, as_fed[rev_in]);
    EXPECT_EQ(reversed.read(kDr), plain.read(kDr)) << "REV_IN " << rev_in;
  }
  // A byte write with half-word or word reversal has only its own 8 bits to reverse.
  Crc by_word, by_byte;
  write32(by_word, kCr, kCrRevIn.put(3));
  write32(by_byte, kCr, kCrRevIn.put(1));
  write8(by_word, kDr, 0x31);
  write8(by_byte, kDr, 0x31);
  EXPECT_EQ(by_word.read(kDr), by_byte.read(kDr));
}

TEST(Crc, ResetLoadsInitAndLeavesIdr) {
  Crc c;
  write32(c, kIdr, 0x12345678);
  EXPECT_EQ(c.read(kIdr), 0x78u) << "IDR has 8 bits";
  write32(c, kInit, 0x12345678);
  EXPECT_EQ(c.read(kDr), 0x12345678u) << "an INIT write loads DR";
  feed_bytes(c, kCheck);
  EXPECT_NE(c.read(kDr), 0x12345678u);
  write32(c, kCr, kCrReset);
  EXPECT_EQ(c.read(kDr), 0x12345678u) << "RESET loads DR with INIT";
  EXPECT_EQ(c.read(kCr), 0u) << "RESET reads 0";
  EXPECT_EQ(c.read(kIdr), 0x78u) << "RESET leaves IDR";
  // The block's own reset (RCC CRCRST) clears everything, IDR too.
  c.reset();
  EXPECT_EQ(c.read(kIdr), 0u);
  EXPECT_EQ(c.read(kDr), 0xFFFFFFFFu);
  EXPECT_EQ(c.read(kInit), 0xFFFFFFFFu);
}

TEST(Crc, NarrowPolynomialUsesTheLowBitsOfInit) {
  Crc c;
  write32(c, kCr, kCrPolysize.put(1));  // 16 bits
  write32(c, kInit, 0xABCD1234);
  EXPECT_EQ(c.read(kDr), 0x1234u);
  EXPECT_EQ(read16(c, kDr), 0x1234u);
  EXPECT_EQ(read8(c, kDr + 1), 0x12u) << "DR reads by byte and half-word too";
}

TEST(Crc, OutputReversalFollowsRevOutAtOnce) {
  Crc c;
  feed_bytes(c, kCheck);
  const std::uint32_t plain = c.read(kDr);
  write32(c, kCr, kCrRevOut);
  EXPECT_EQ(c.read(kDr), reverse_bits(plain, 32, 32));
  write32(c, kCr, 0);
  EXPECT_EQ(c.read(kDr), plain);
}

TEST(Crc, AnEvenPolynomialIsNoticedOnce) {
  Crc c;
  std::vector<std::string> notices;
  c.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40023000);
  write32(c, kPol, 0x04C11DB6);
  write32(c, kPol, 0x04C11DB6);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("even polynomial"), std::string::npos) << notices[0];
  write32(c, kPol, 0x04C11DB7);
  EXPECT_EQ(notices.size(), 1u);
}

}  // namespace

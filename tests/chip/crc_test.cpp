// The CRC unit as a program of our own uses it on the board (RM0385 section 12, CRC): the same
// 16 bytes through the unit at each width of write and with each reversal the standard CRCs
// need. The expected values come from Boost.CRC, an implementation of its own, given each
// standard's parameters (polynomial, initial value, reflection, final XOR).
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <string_view>
#include <vector>

#include "chip_program.h"

namespace chip_test {
namespace {

constexpr std::string_view kBuffer = "0123456789ABCDEF";

template <class Crc>
std::uint32_t of(std::string_view bytes) {
  Crc c;
  c.process_bytes(bytes.data(), bytes.size());
  return c.checksum();
}

// The bytes of each little-endian unit of `unit` bytes, most significant first: the order a
// word (or half-word) write feeds them to the unit.
std::string by_units(std::string_view bytes, std::size_t unit) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += unit)
    for (std::size_t k = unit; k-- > 0;) out.push_back(bytes[i + k]);
  return out;
}

TEST(Crc, ABufferAtEveryWidthAndTheStandardCrcs) {
  ChipProgram p("crc_buffer");
  ASSERT_TRUE(p.run_to_done(10 * kMs));
  using Mpeg2 = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false>;
  using Modbus = boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true>;
  using Smbus = boost::crc_optimal<8, 0x07, 0, 0, false, false>;
  const std::vector<std::uint32_t> expected = {
      0xFFFFFFFF,  // DR at reset
      0xFFFFFFFF,  // INIT
      0x04C11DB7,  // POL
      0,           // CR
      of<Mpeg2>(by_units(kBuffer, 4)),
      of<Mpeg2>(by_units(kBuffer, 2)),
      of<Mpeg2>(kBuffer),
      of<boost::crc_32_type>(kBuffer),  // CRC-32 with REV_IN by word, REV_OUT and ~DR
      of<Modbus>(kBuffer),
      of<Smbus>(kBuffer),
      0xC3,  // IDR: its 8 bits, kept by RESET
  };
  EXPECT_EQ(p.results(), expected);
}

}  // namespace
}  // namespace chip_test

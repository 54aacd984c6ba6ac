// The protocol's framing on its own: checksums, escapes, numbers, and the stream reader fed
// with what a client can send, whole, split, corrupted or oversized.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/rsp.h"

namespace rsp = sim::debug::rsp;
using Kind = rsp::Event::Kind;

TEST(Rsp, FrameCarriesItsChecksumAndEscapesBinaryCharacters) {
  EXPECT_EQ(rsp::frame("OK"), "$OK#9a");
  EXPECT_EQ(rsp::frame(""), "$#00");
  // '$', '#', '}' and '*' travel as '}' and the byte xor 0x20; the checksum covers the escape
  const std::string framed = rsp::frame("a#b");
  EXPECT_EQ(framed.substr(0, 6), "$a}\x03"
                                 "b#");
  EXPECT_EQ(framed.substr(6), [] {
    char t[3];
    std::snprintf(t, sizeof t, "%02x",
                  rsp::checksum("a}\x03"
                                "b"));
    return std::string(t);
  }());
  EXPECT_EQ(rsp::unescape("a}\x03"
                          "b}]"),
            std::string("a#b}"));
  EXPECT_FALSE(rsp::unescape("abc}"));
}

TEST(Rsp, NumbersAndRegistersParseStrictly) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t value;
  };
  for (const Case& c : std::vector<Case>{{"0", true, 0},
                                         {"20000048", true, 0x20000048},
                                         {"FfFf", true, 0xffff},
                                         {"", false, 0},
                                         {"123456789", false, 0},
                                         {"12x", false, 0},
                                         {"-1", false, 0}}) {
    const auto v = rsp::parse_number(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  EXPECT_EQ(rsp::hex_le32(0x08000298), "98020008");
  EXPECT_EQ(rsp::parse_le32("98020008"), 0x08000298u);
  EXPECT_FALSE(rsp::parse_le32("980200"));
  EXPECT_EQ(rsp::unhex(rsp::hex(std::string("\x00\xff\x10", 3))), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(rsp::unhex("abc"));
  EXPECT_FALSE(rsp::unhex("zz"));
  const auto r = rsp::parse_range("20000005,2a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address, 0x20000005u);
  EXPECT_EQ(r->length, 42u);
  EXPECT_FALSE(rsp::parse_range("20000005"));
  EXPECT_FALSE(rsp::parse_range(",4"));
}

TEST(Rsp, ReaderCutsPacketsAcksAndInterruptsOutOfTheStream) {
  rsp::Reader reader(64);
  std::vector<rsp::Event> events;
  const std::string stream = "+" + rsp::frame("g") + "noise-\x03" + rsp::frame("m0,4");
  // byte by byte, as a slow line delivers it
  for (const char c : stream) reader.feed(std::string(1, c), events);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Kind::Ack);
  EXPECT_EQ(events[1].kind, Kind::Packet);
  EXPECT_EQ(events[1].data, "g");
  EXPECT_EQ(events[2].kind, Kind::Nak);
  EXPECT_EQ(events[3].kind, Kind::Interrupt);
  EXPECT_EQ(events[4].data, "m0,4");
}

TEST(Rsp, ReaderRejectsBadChecksumsAndOversizedPacketsThenRecovers) {
  rsp::Reader reader(8);
  std::vector<rsp::Event> events;
  reader.feed("$g#00", events);                 // wrong sum
  reader.feed("$g#zz", events);                 // not a sum
  reader.feed("$0123456789abcdef#00", events);  // longer than the reader takes
  reader.feed(rsp::frame("?"), events);         // and the next packet is fine
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, Kind::BadChecksum);
  EXPECT_EQ(events[1].kind, Kind::BadChecksum);
  EXPECT_EQ(events[2].kind, Kind::Overflow);
  EXPECT_EQ(events[3].kind, Kind::Packet);
  EXPECT_EQ(events[3].data, "?");
}

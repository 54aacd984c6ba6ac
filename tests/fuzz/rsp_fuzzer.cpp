// libFuzzer target: the GDB server's packet reader and the protocol's number, range, hex and
// escape parsers, on any bytes a client may send. Never a crash or an event that breaks the
// framing's rules; the same events however the bytes arrive (the socket cuts them anywhere);
// every packet the server frames read back as it was; what the parsers accept means what it
// says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "debug/rsp.h"

namespace {

using sim::debug::rsp::Event;

constexpr std::size_t kMaxData = 64;  // small, so that inputs reach the overflow path

void fail(const char* what) {
  std::fprintf(stderr, "rsp fuzz: %s\n", what);
  __builtin_trap();
}

bool same(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].data != b[i].data) return false;
  return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rsp = sim::debug::rsp;
  if (size == 0) return 0;
  // the first byte says where the stream is cut, the rest is what the client sent
  const std::size_t cut = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<Event> whole, pieces;
  rsp::Reader(kMaxData).feed(bytes, whole);
  rsp::Reader reader(kMaxData);
  for (std::size_t at = 0, step = cut % 7 + 1; at < bytes.size(); at += step)
    reader.feed(bytes.substr(at, step), pieces);
  if (!same(whole, pieces)) fail("the events depend on how the bytes arrive");
  for (const Event& e : whole) {
    if (e.kind != Event::Kind::Packet && !e.data.empty()) fail("an event that is no packet carries data");
    if (e.data.size() > kMaxData) fail("a packet longer than the reader's bound");
    if (e.kind == Event::Kind::Packet &&
        (e.data.find('$') != std::string::npos || e.data.find('#') != std::string::npos))
      fail("a packet holding a framing character");
  }

  // what the server sends, framed, reads back as one packet with the bytes it escaped
  const std::string_view payload = bytes.substr(0, kMaxData / 2);
  std::vector<Event> back;
  rsp::Reader(kMaxData).feed(rsp::frame(payload), back);
  if (back.size() != 1 || back[0].kind != Event::Kind::Packet) fail("a framed packet does not read back");
  const auto unescaped = rsp::unescape(back[0].data);
  if (!unescaped || *unescaped != payload) fail("a framed packet reads back changed");

  // the parsers: hex and back, numbers of 1 to 8 digits, "addr,length"
  if (rsp::unhex(rsp::hex(payload)) != std::string(payload)) fail("hex does not read back");
  if (const auto h = rsp::unhex(bytes)) {
    if (h->size() * 2 != bytes.size()) fail("unhex of the wrong size");
    for (const char c : bytes)
      if (!is_hex_digit(c)) fail("unhex took a non-digit");
  }
  if (const auto n = rsp::parse_number(bytes)) {
    if (bytes.empty() || bytes.size() > 8) fail("a number of no or too many digits");
    for (const char c : bytes)
      if (!is_hex_digit(c)) fail("a number with a non-digit");
    if (bytes.size() < 8 && *n >> (4 * bytes.size()) != 0) fail("a number larger than its digits");
  }
  if (const auto r = rsp::parse_range(bytes)) {
    const auto comma = bytes.find(',');
    if (rsp::parse_number(bytes.substr(0, comma)) != r->address ||
        rsp::parse_number(bytes.substr(comma + 1)) != r->length)
      fail("a range that is not its two numbers");
  }
  if (bytes.size() >= 8) {
    if (const auto v = rsp::parse_le32(bytes.substr(0, 8))) {
      const std::string back_digits = rsp::hex_le32(*v);
      for (std::size_t i = 0; i < 8; ++i)
        if ((back_digits[i] | 0x20) != (bytes[i] | 0x20)) fail("a register does not read back");
    }
  }
  return 0;
}

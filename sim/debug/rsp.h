// The framing of the GDB remote serial protocol: packets "$data#cs", acknowledgements '+' and
// '-', the interrupt byte 0x03, hexadecimal numbers and the binary escape. Pure functions and
// a byte-stream reader, nothing that touches a socket or the board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::debug::rsp {

// Modulo-256 sum of the bytes between '$' and '#'.
std::uint8_t checksum(std::string_view data);
// "$data#cs", with the binary characters '$', '#', '}' and '*' escaped.
std::string frame(std::string_view data);

std::string hex(std::string_view bytes);                           // two lower-case digits per byte
std::optional<std::string> unhex(std::string_view digits);         // none for an odd count or a non-digit
std::string hex_le32(std::uint32_t value);                         // a register in target (little-endian) order
std::optional<std::uint32_t> parse_le32(std::string_view digits);  // exactly 8 digits
// A protocol number: 1 to 8 hex digits, nothing else.
std::optional<std::uint32_t> parse_number(std::string_view digits);
// Undoes the binary escape ('}' followed by the byte xor 0x20); none for a dangling '}'.
std::optional<std::string> unescape(std::string_view data);
// "addr,length" (both hex).
struct Range {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};
std::optional<Range> parse_range(std::string_view text);

// What a client sends, cut out of the byte stream.
struct Event {
  enum class Kind { Packet, BadChecksum, Ack, Nak, Interrupt, Overflow } kind = Kind::Packet;
  std::string data;  // the packet's data (Packet only)
};

// Feeds on bytes as they arrive and gives back whole events. Bytes outside a packet other than
// '+', '-' and 0x03 are line noise and are dropped; a packet longer than `max_data` is dropped
// whole (an Overflow event) and the reader waits for the next '$'.
class Reader {
 public:
  explicit Reader(std::size_t max_data) : max_data_(max_data) {}
  void feed(std::string_view bytes, std::vector<Event>& out);

 private:
  enum class State { Idle, Data, Check1, Check2, Skip, SkipCheck1, SkipCheck2 } state_ = State::Idle;
  std::size_t max_data_;
  std::string data_;
  char check_hi_ = 0;
};

}  // namespace sim::debug::rsp

/*
 * Turns replies into framed packets and an incoming byte stream into events, with the hexadecimal
 * conversions that packet contents need. On the way out the data is escaped first and the checksum
 * taken over the escaped text. On the way in Reader sums the data as received and hands it on
 * still escaped, so unescape comes after it. The parsers answer malformed input with an empty
 * optional. Reader alone keeps state between calls, so the bytes of one stream must reach the same
 * reader in order.
 */
#include "debug/rsp.h"

namespace sim::debug::rsp {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bare '$' or '#' would look like a packet's start or end, '}' like an escape, and '*' like the
// protocol's run-length mark.
bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

}  // namespace

std::uint8_t checksum(std::string_view data) {
  unsigned sum = 0;
  for (const char c : data) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>(sum);
}

std::string frame(std::string_view data) {
  std::string body;
  body.reserve(data.size() + 8);
  for (const char c : data) {
    if (needs_escape(c)) {
      body.push_back('}');
      // '}' (0x7d) goes out as '}' and ']' (0x5d).
      body.push_back(static_cast<char>(c ^ 0x20));
    } else {
      body.push_back(c);
    }
  }
  // The sum covers the escape bytes too, since the receiver adds up what it sees on the line: "OK"
  // becomes "$OK#9a".
  const std::uint8_t sum = checksum(body);
  return "$" + body + "#" + kDigits[sum >> 4] + kDigits[sum & 15];
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would otherwise shift to a negative index.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Empty input gives an empty string, not none.
std::optional<std::string> unhex(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = digit_value(digits[i]);
    const int lo = digit_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The low byte comes first: 0x08000123 gives "23010008".
std::string hex_le32(std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 24)};
  return hex(std::string_view(bytes, 4));
}

std::optional<std::uint32_t> parse_le32(std::string_view digits) {
  if (digits.size() != 8) return std::nullopt;
  const auto bytes = unhex(digits);
  if (!bytes) return std::nullopt;
  std::uint32_t v = 0;
  // Starts at the last byte, the most significant one, so "23010008" gives back 0x08000123.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
  return v;
}

std::optional<std::uint32_t> parse_number(std::string_view digits) {
  // With at most eight digits of four bits, the shifts below cannot push a bit out of the result.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : digits) {
    const int d = digit_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

std::optional<std::string> unescape(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      out.push_back(data[i]);
      continue;
    }
    // Steps on to the escaped byte, which is taken as it is, even if it is another '}'.
    if (++i == data.size()) return std::nullopt;
    out.push_back(static_cast<char>(data[i] ^ 0x20));
  }
  return out;
}

// "8000000,10" gives address 0x8000000 and length 16. A second comma ends up in the length and
// makes it invalid. Whether address + length overflows is left to the caller.
std::optional<Range> parse_range(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto address = parse_number(text.substr(0, comma));
  const auto length = parse_number(text.substr(comma + 1));
  if (!address || !length) return std::nullopt;
  return Range{*address, *length};
}

// A packet may be split anywhere between calls, as the state and partial data stay in the reader.
// Events are appended to what `out` already holds.
void Reader::feed(std::string_view bytes, std::vector<Event>& out) {
  for (const char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          data_.clear();
          state_ = State::Data;
        } else if (c == '+') {
          out.push_back({Event::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Event::Kind::Nak, {}});
        } else if (c == '\x03') {
          out.push_back({Event::Kind::Interrupt, {}});
        }
        break;
      case State::Data:
        if (c == '#') {
          state_ = State::Check1;
        } else if (c == '$') {
          // '$' can restart a packet here because inside one it is sent only in escaped form.
          data_.clear();  // a new packet starts: the broken one is forgotten
        } else if (data_.size() == max_data_) {
          out.push_back({Event::Kind::Overflow, {}});
          data_.clear();
          state_ = State::Skip;
        } else {
          data_.push_back(c);
        }
        break;
      case State::Check1:
        check_hi_ = c;
        state_ = State::Check2;
        break;
      case State::Check2: {
        const int hi = digit_value(check_hi_);
        const int lo = digit_value(c);
        // The digits are judged only now, both together; a character that is no hex digit counts
        // as a bad checksum.
        const bool good = hi >= 0 && lo >= 0 && checksum(data_) == hi * 16 + lo;
        if (good)
          out.push_back({Event::Kind::Packet, std::move(data_)});
        else
          out.push_back({Event::Kind::BadChecksum, {}});
        // Needed after the move too, which leaves the string's contents unspecified.
        data_.clear();
        state_ = State::Idle;
        break;
      }
      case State::Skip:
        // the rest of an oversized packet, up to its checksum
        if (c == '#') state_ = State::SkipCheck1;
        break;
      // The two checksum characters are passed over unread, so that they are not taken for '+',
      // '-' or an interrupt in Idle.
      case State::SkipCheck1: state_ = State::SkipCheck2; break;
      case State::SkipCheck2: state_ = State::Idle; break;
    }
  }
}

}  // namespace sim::debug::rsp

#include "debug/vcd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace sim::debug {
namespace {

struct Signal {
  const char* name;
  char port;
  unsigned pin;
  char id;  // the VCD identifier code
};

constexpr std::array<Signal, 5> kSignals = {{
    {"PC13_key", Board::kKeyPort, Board::kKeyPin, '!'},
    {"PB0_LD1", 'B', 0, '"'},
    {"PB7_LD2", 'B', 7, '#'},
    {"PB14_LD3", 'B', 14, '$'},
    {"PD8_TX", Board::kSerialPort, Board::kSerialTxPin, '%'},
}};
constexpr std::size_t kTx = 4;

struct Change {
  Time time;
  std::size_t signal;
  bool high;
};

// The transmit line as the frames drive it: start bit, data bits LSB first, stop bit.
void line_changes(const std::vector<SerialFrame>& frames, std::vector<Change>& out) {
  bool level = true;  // idle
  for (const SerialFrame& f : frames) {
    for (unsigned bit = 0; bit < 10; ++bit) {
      const bool high = bit == 0 ? false : bit == 9 ? true : ((f.byte >> (bit - 1)) & 1) != 0;
      if (high == level) continue;
      level = high;
      out.push_back({f.start + bit * f.bit_time, kTx, high});
    }
  }
}

}  // namespace

void write_vcd(const Board& board, std::ostream& out) {
  std::array<bool, kSignals.size()> initial{};
  std::vector<Change> changes;
  for (std::size_t s = 0; s < kSignals.size(); ++s) {
    if (s == kTx) {
      initial[s] = true;
      continue;
    }
    const auto pin = board.pin_changes(kSignals[s].port, kSignals[s].pin);
    initial[s] = pin.empty() ? board.pin_level(kSignals[s].port, kSignals[s].pin) : !pin.front().high;
    for (const PinChange& c : pin) changes.push_back({c.time, s, c.high});
  }
  line_changes(board.serial_frames(), changes);
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.time < b.time; });

  out << "$comment STM32F746ZG simulated board: user key, LEDs, serial console TX $end\n"
      << "$timescale 1 ps $end\n"
      << "$scope module board $end\n";
  for (const Signal& s : kSignals) out << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
  out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (std::size_t s = 0; s < kSignals.size(); ++s) out << (initial[s] ? '1' : '0') << kSignals[s].id << '\n';
  out << "$end\n";

  const Time end = board.now();
  Time current = 0;
  for (const Change& c : changes) {
    if (c.time > end) break;
    if (c.time != current) {
      out << '#' << c.time << '\n';
      current = c.time;
    }
    out << (c.high ? '1' : '0') << kSignals[c.signal].id << '\n';
  }
  if (end > current) out << '#' << end << '\n';
}

VcdFile::VcdFile(std::string path) : path_(std::move(path)) {
  file_ = std::fopen(path_.c_str(), "wb");
  if (!file_) throw std::runtime_error("cannot write waveform file " + path_ + ": " + std::strerror(errno));
}

VcdFile::~VcdFile() {
  if (file_) std::fclose(file_);
}

void VcdFile::write(const Board& board) {
  if (!file_) throw std::logic_error("waveform file " + path_ + " written already");
  std::ostringstream text;
  write_vcd(board, text);
  const std::string s = text.str();
  const bool ok = std::fwrite(s.data(), 1, s.size(), file_) == s.size();
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!ok || !closed) throw std::runtime_error("could not write waveform file " + path_);
}

}  // namespace sim::debug

#include "debug/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::debug {
namespace {

// Where a signal's levels come from.
enum class Source {
  Pin,         // a pin's level as its port reads it (board.pin_changes())
  SerialLine,  // the console's transmit line, drawn from the frames (board.serial_frames())
};

struct Signal {
  const char* name;
  Source source;
  char port;
  unsigned pin;
};

// The dumped signals, in the order of their declarations. Adding one: a line here.
constexpr Signal kSignals[] = {
    {"PC13_key", Source::Pin, Board::kKeyPort, Board::kKeyPin},
    {"PB0_LD1", Source::Pin, 'B', 0},
    {"PB7_LD2", Source::Pin, 'B', 7},
    {"PB14_LD3", Source::Pin, 'B', 14},
    {"PD8_TX", Source::SerialLine, Board::kSerialPort, Board::kSerialTxPin},
};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr std::size_t kNone = ~std::size_t{0};
constexpr unsigned kPinsPerPort = 16;
constexpr unsigned kPorts = 11;  // A to K

// The signal's identifier code: printable characters from '!', more than one past the 94th.
std::string id(std::size_t index) {
  std::string code;
  do {
    code.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index != 0);
  return code;
}

std::size_t pin_slot(char port, unsigned pin) { return static_cast<std::size_t>(port - 'A') * kPinsPerPort + pin; }

}  // namespace

VcdWriter::VcdWriter(const Board& board) : board_(board), pin_signal_(kPorts * kPinsPerPort, kNone) {
  for (std::size_t s = 0; s < kSignalCount; ++s)
    if (kSignals[s].source == Source::Pin) pin_signal_.at(pin_slot(kSignals[s].port, kSignals[s].pin)) = s;

  // The level at power-on: before the first recorded change, or the present one if none.
  bool initial[kSignalCount];
  bool known[kSignalCount] = {};
  for (const PinChange& c : board.pin_changes()) {
    const std::size_t s = pin_signal_[pin_slot(c.port, c.pin)];
    if (s == kNone || known[s]) continue;
    known[s] = true;
    initial[s] = !c.high;
  }
  for (std::size_t s = 0; s < kSignalCount; ++s) {
    if (known[s]) continue;
    initial[s] = kSignals[s].source == Source::SerialLine ? true : board.pin_level(kSignals[s].port, kSignals[s].pin);
  }

  text_ += "$comment STM32F746ZG simulated board: user key, LEDs, serial console TX $end\n";
  text_ += "$timescale 1 ps $end\n";
  text_ += "$scope module board $end\n";
  for (std::size_t s = 0; s < kSignalCount; ++s)
    text_ += "$var wire 1 " + id(s) + ' ' + kSignals[s].name + " $end\n";
  text_ += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (std::size_t s = 0; s < kSignalCount; ++s) text_ += (initial[s] ? '1' : '0') + id(s) + '\n';
  text_ += "$end\n";
}

void VcdWriter::collect() {
  const auto& pins = board_.pin_changes();
  for (; pins_seen_ < pins.size(); ++pins_seen_) {
    const PinChange& c = pins[pins_seen_];
    const std::size_t s = pin_signal_[pin_slot(c.port, c.pin)];
    if (s != kNone) pending_.push_back({c.time, s, c.high});
  }
  const auto& frames = board_.serial_frames();
  for (; frames_seen_ < frames.size(); ++frames_seen_) {
    const SerialFrame& f = frames[frames_seen_];
    for (std::size_t s = 0; s < kSignalCount; ++s) {
      if (kSignals[s].source != Source::SerialLine) continue;
      // start bit, data bits LSB first, stop bit; only changes of level are dumped
      bool level = line_high_;
      for (unsigned bit = 0; bit < 10; ++bit) {
        const bool high = bit == 0 ? false : bit == 9 ? true : ((f.byte >> (bit - 1)) & 1) != 0;
        if (high == level) continue;
        level = high;
        pending_.push_back({f.start + bit * f.bit_time, s, high});
      }
    }
    line_high_ = true;  // every frame ends on its stop bit
  }
  // by time, and at one time in the order of the signals' declarations
  std::stable_sort(pending_.begin(), pending_.end(), [](const Change& a, const Change& b) {
    return a.time != b.time ? a.time < b.time : a.signal < b.signal;
  });
}

void VcdWriter::emit(const Change& c) {
  if (c.time != written_) {
    text_ += '#' + std::to_string(c.time) + '\n';
    written_ = c.time;
  }
  text_ += (c.high ? '1' : '0') + id(c.signal) + '\n';
}

void VcdWriter::advance() {
  if (finished_) return;
  collect();
  // Changes at the present time wait: more may come at that same time, and the order at one
  // time is the signals' order.
  const Time now = board_.now();
  std::size_t n = 0;
  while (n < pending_.size() && pending_[n].time < now) emit(pending_[n++]);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

void VcdWriter::finish() {
  if (finished_) return;
  collect();
  const Time end = board_.now();
  for (const Change& c : pending_) {
    if (c.time > end) break;  // a frame still on the line
    emit(c);
  }
  pending_.clear();
  if (end > written_) text_ += '#' + std::to_string(end) + '\n';
  finished_ = true;
}

std::string VcdWriter::take() {
  std::string out;
  out.swap(text_);
  return out;
}

void write_vcd(const Board& board, std::ostream& out) {
  VcdWriter writer(board);
  writer.finish();
  out << writer.take();
}

VcdFile::VcdFile(const Board& board, std::FILE* file, std::string path)
    : writer_(board), path_(std::move(path)), file_(file) {
  put(writer_.take());
  if (failed_) {
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error("cannot write waveform file " + path_ + ": " + std::strerror(error_));
  }
}

VcdFile::~VcdFile() {
  if (!file_) return;
  writer_.finish();
  put(writer_.take());
  std::fclose(file_);
}

void VcdFile::put(const std::string& text) {
  if (!file_ || failed_ || text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    failed_ = true;
    error_ = errno;
  }
}

void VcdFile::advance() {
  writer_.advance();
  put(writer_.take());
}

void VcdFile::finish() {
  if (!file_) return;
  writer_.finish();
  put(writer_.take());
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (failed_ || !closed)
    throw std::runtime_error("could not write the whole waveform file " + path_ +
                             (error_ ? std::string(": ") + std::strerror(error_) : std::string()));
}

}  // namespace sim::debug

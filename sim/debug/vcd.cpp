#include "debug/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "chip/blocks.h"
#include "chip/pins.h"

namespace sim::debug {
namespace {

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

std::string pin_name(char port, unsigned pin) { return std::string(1, 'P') + port + std::to_string(pin); }

bool is_timescale(Time t) {
  return std::find(std::begin(kVcdTimescales), std::end(kVcdTimescales), t) != std::end(kVcdTimescales);
}

}  // namespace

std::vector<VcdSignal> vcd_signals(const BoardDescription& board) {
  std::vector<VcdSignal> signals;
  for (const KeyDescription& k : board.keys) signals.push_back({k.pin.text() + "_" + k.name, k.pin.port, k.pin.pin});
  for (const LedDescription& l : board.leds)
    signals.push_back({l.pin.text() + "_" + l.name + "_led", l.pin.port, l.pin.pin});
  const ConsoleDescription& c = board.console;
  const std::string console_tx = c.tx.text() + "_" + c.uart_name() + "_TX";
  signals.push_back({console_tx, c.tx.port, c.tx.pin});
  signals.push_back({c.rx.text() + "_" + c.uart_name() + "_RX", c.rx.port, c.rx.pin});
  // Every other U(S)ART transmit pin, named for its port, or for none when it can carry two
  // (PC10: USART3 in AF7, UART4 in AF8).
  for (unsigned n = 1; n <= chip::kUsartNames.size(); ++n)
    for (const chip::PinFunction& pf : chip::pins_of(chip::kUsartNames[n - 1], chip::Signal::Tx)) {
      auto it = std::find_if(signals.begin(), signals.end(),
                             [&](const VcdSignal& s) { return s.port == pf.port && s.pin == pf.pin; });
      const std::string name = pin_name(pf.port, pf.pin);
      if (it == signals.end())
        signals.push_back({name + "_" + std::string(chip::kUsartNames[n - 1]) + "_TX", pf.port, pf.pin});
      else if (it->name.find("_TX") != std::string::npos && it->name != console_tx)
        it->name = name + "_TX";
    }
  // Every pin of the package that carries an SPI or I2C signal, named for it when it carries
  // one (PA5_SPI1_SCK), for its role when it carries several of one role (PA4_NSS: SPI1 and SPI3),
  // by itself when it carries several roles (PB4: SPI1/SPI3 MISO, SPI2 NSS); a pin already in the
  // dump keeps its name (PB7_blue_led is I2C1_SDA too). The LQFP144 bonds ports A to G and PH0,
  // PH1 of the table's pins.
  struct BusPin {
    char port;
    unsigned pin;
    std::vector<chip::PinFunction> functions;
  };
  std::vector<BusPin> bus_pins;
  for (const chip::PinFunction& pf : chip::pin_functions()) {
    if (pf.signal == chip::Signal::Tx || pf.signal == chip::Signal::Rx || pf.port > 'G') continue;
    auto it = std::find_if(bus_pins.begin(), bus_pins.end(),
                           [&](const BusPin& b) { return b.port == pf.port && b.pin == pf.pin; });
    if (it == bus_pins.end()) it = bus_pins.insert(bus_pins.end(), BusPin{pf.port, pf.pin, {}});
    it->functions.push_back(pf);
  }
  const auto has = [&](char port, unsigned pin) {
    return std::any_of(signals.begin(), signals.end(),
                       [&](const VcdSignal& s) { return s.port == port && s.pin == pin; });
  };
  for (const BusPin& b : bus_pins) {
    if (has(b.port, b.pin)) continue;
    const std::string name = pin_name(b.port, b.pin);
    const chip::Signal role = b.functions.front().signal;
    const bool one_role = std::all_of(b.functions.begin(), b.functions.end(),
                                      [&](const chip::PinFunction& f) { return f.signal == role; });
    if (b.functions.size() == 1)
      signals.push_back({name + "_" + std::string(b.functions.front().block) + "_" +
                             std::string(chip::signal_name(role)),
                         b.port, b.pin});
    else if (one_role)
      signals.push_back({name + "_" + std::string(chip::signal_name(role)), b.port, b.pin});
    else
      signals.push_back({name, b.port, b.pin});
  }
  // The chip selects of the board's SPI devices (GPIO outputs of the firmware's).
  for (const BusDeviceConfig& d : bus_device_configs(board))
    if (d.kind == BusDeviceConfig::Kind::SpiFlash && !has(d.cs.port, d.cs.pin))
      signals.push_back({d.cs.text() + "_" + d.bus + "_CS", d.cs.port, d.cs.pin});
  return signals;
}

VcdWriter::VcdWriter(Board& board, Time timescale) : VcdWriter(board, History{}, timescale) {
  pending_.clear();  // live: what happens from now on
  listened_ = &board;
  listener_ = board.add_pin_listener([this](const PinChange& c) { record(c); });
}

VcdWriter::~VcdWriter() {
  if (listened_) listened_->remove_pin_listener(listener_);
}

VcdWriter::VcdWriter(const Board& board, History, Time timescale)
    : board_(board),
      timescale_(timescale),
      signals_(vcd_signals(board.description())),
      pin_signal_(kPorts * kPinsPerPort, kNone) {
  if (!is_timescale(timescale)) throw std::invalid_argument("a dump's timescale is 1 ps to 1 us, a power of ten");
  for (std::size_t s = 0; s < signals_.size(); ++s) pin_signal_.at(pin_slot(signals_[s].port, signals_[s].pin)) = s;

  // The level at power-on: before the first recorded change, or the present one if none.
  std::vector<int> initial(signals_.size(), -1);
  for (const PinChange& c : board.pin_changes()) {
    const std::size_t s = pin_signal_[pin_slot(c.port, c.pin)];
    if (s != kNone && initial[s] < 0) initial[s] = c.high ? 0 : 1;
  }
  for (std::size_t s = 0; s < signals_.size(); ++s)
    if (initial[s] < 0) initial[s] = board.pin_level(signals_[s].port, signals_[s].pin) ? 1 : 0;

  text_ +=
      "$comment STM32F746ZG simulated board: keys, LEDs, the console's lines, U(S)ART transmit lines, SPI and I2C pins "
      "$end\n";
  // "10ns" -> "10 ns", the header's form
  const std::string name = vcd_timescale_name(timescale);
  text_ += "$timescale " + name.substr(0, name.size() - 2) + ' ' + name.substr(name.size() - 2) + " $end\n";
  text_ += "$scope module board $end\n";
  for (std::size_t s = 0; s < signals_.size(); ++s)
    text_ += "$var wire 1 " + id(s) + ' ' + signals_[s].name + " $end\n";
  text_ += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (std::size_t s = 0; s < signals_.size(); ++s) text_ += (initial[s] ? '1' : '0') + id(s) + '\n';
  text_ += "$end\n";
  for (const PinChange& c : board.pin_changes()) record(c);
}

void VcdWriter::record(const PinChange& c) {
  if (finished_) return;
  const std::size_t s = pin_signal_[pin_slot(c.port, c.pin)];
  if (s != kNone) pending_.push_back({c.time, s, c.high});
}

void VcdWriter::sort_pending() {
  // by time, and at one time in the order of the signals' declarations
  std::stable_sort(pending_.begin(), pending_.end(), [](const Change& a, const Change& b) {
    return a.time != b.time ? a.time < b.time : a.signal < b.signal;
  });
}

void VcdWriter::emit(const Change& c) {
  // Rounding keeps the order, so a later change never gets an earlier tick.
  const Time at = tick(c.time);
  if (at != written_) {
    text_ += '#' + std::to_string(at) + '\n';
    written_ = at;
  }
  text_ += (c.high ? '1' : '0') + id(c.signal) + '\n';
}

void VcdWriter::advance() {
  if (finished_) return;
  sort_pending();
  // Changes at the present time wait: more may come at that same time, and the order at one
  // time is the signals' order.
  const Time now = board_.now();
  std::size_t n = 0;
  while (n < pending_.size() && pending_[n].time < now) emit(pending_[n++]);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

void VcdWriter::finish() {
  if (finished_) return;
  sort_pending();
  const Time end = board_.now();
  for (const Change& c : pending_) {
    if (c.time > end) break;  // a frame still on the line
    emit(c);
  }
  pending_.clear();
  // rounded up: no change lies past the end
  const Time last = end / timescale_ + (end % timescale_ != 0 ? 1 : 0);
  if (last > written_) text_ += '#' + std::to_string(last) + '\n';
  finished_ = true;
}

std::string VcdWriter::take() {
  std::string out;
  out.swap(text_);
  return out;
}

void write_vcd(const Board& board, std::ostream& out, Time timescale) {
  VcdWriter writer(board, VcdWriter::History{}, timescale);
  writer.finish();
  out << writer.take();
}

VcdFile::VcdFile(Board& board, std::FILE* file, std::string path, Time timescale) try
    : writer_(board, timescale), path_(std::move(path)), file_(file) {
  put(writer_.take());
  if (failed_) throw std::runtime_error("cannot write waveform file " + path_ + ": " + std::strerror(error_));
} catch (...) {
  // The file was handed over: a dump that cannot start (a header that did not reach it, a
  // timescale the writer refuses) closes it on the way out. The exception goes on.
  std::fclose(file);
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

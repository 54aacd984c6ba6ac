#include "board/board.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <map>
#include <stdexcept>
#include <utility>

#include "chip/pins.h"

namespace sim {

constexpr std::size_t kGpioPorts = 11;  // A .. K

struct Board::Parts {
  Parts(Board& owner, const Faults& f, const BoardDescription& d);

  sim::Line& led_line(const LedDescription& led);
  void update_leds();
  void pin_changed(char port, unsigned pin, bool level, Time time);
  void frame_on_pin(const PinFrame& frame);
  void apply_key(unsigned key, bool pressed);
  void apply_faults();
  const KeyDescription& key_at(unsigned key) const;
  void check_done();
  // Bytes waiting for a line, in the order they were queued, each chunk from its time on.
  struct Chunk {
    Time at;
    std::string bytes;
    std::size_t next = 0;
  };
  // The host's end of a U(S)ART's receive line (the console's, or another's once something is
  // typed on it): the pin it drives, the bytes waiting, the frame on the line bit by bit.
  struct Line {
    char port = 'A';
    unsigned pin = 0;
    bool driven = false;  // the board drives the pin (high while idle)
    SerialLineFormat format;
    std::deque<Chunk> queue;
    std::size_t pending = 0;
    std::size_t sent = 0;
    std::optional<Scheduler::EventId> event;
    bool busy = false;
    Time free_at = 0;      // the end of the last frame's stop bits
    Time frame_start = 0;  // the frame on the line: its start, its levels bit by bit
    std::uint32_t frame_baud = 0;
    std::uint16_t frame_levels = 0;
    unsigned frame_bits = 0;
    unsigned frame_next = 0;  // the bit whose edge comes next
  };
  // The next frame when the line is free, then its bit edges.
  void line_kick(Line& line);
  void line_frame(Line& line);
  void line_edge(Line& line);
  // U(S)ART n's line (1..8), its pin chosen and driven high the first time.
  Line& line_of(unsigned usart);
  void set_analog(char port, unsigned pin, AnalogSignal signal);
  void send(Line& line, Time at, std::string_view bytes);

  Board& board;
  Faults faults;
  BoardDescription description;
  Scheduler scheduler;
  Stm32f746 chip{scheduler, description.hse_hz, description.lse_hz};
  Machine& machine = chip.machine();
  const ConsoleDescription& console = description.console;

  std::optional<ElfImage> image;
  std::vector<bool> keys;  // pressed or not, per key
  std::vector<SerialFrame> frames;
  std::size_t frames_lost = 0;
  std::array<std::vector<SerialFrame>, 8> usart_frames;
  std::vector<bool> leds;  // lit or not, per LED
  std::vector<LedChange> led_changes;
  std::vector<PinChange> pin_changes;
  bool history = true;                             // keep the records above
  std::optional<Time> console_start;               // the last frame PD8 carried
  std::array<std::optional<Time>, 8> usart_start;  // the last frame of each U(S)ART
  std::map<std::size_t, std::function<void(const PinChange&)>> pin_listeners;
  std::size_t next_listener = 0;
  const std::function<bool()>* done = nullptr;  // the condition of a run_until(done, limit)
  bool done_seen = false;

  std::unique_ptr<BusDevices> bus_devices;
  std::array<Line, 8> lines;  // per U(S)ART, by its number - 1
  // The voltages on the analogue inputs (a map: the chip keeps pointers to them).
  std::map<std::pair<char, unsigned>, AnalogSignal> analog;
  Line& console_line = lines[console.uart - 1];
};

Board::Parts::Parts(Board& owner, const Faults& f, const BoardDescription& d)
    : board(owner), faults(f), description(d), keys(d.keys.size(), false), leds(d.leds.size(), false) {
  apply_faults();

  // The levels on the analogue inputs.
  for (const AnalogDescription& a : d.analog) {
    if (!parse_analog_pin(a.pin.text()))
      throw BoardError(a.where + ": analog " + a.name + ": " + a.pin.text() + " is no ADC input (they are " +
                       analog_pin_list() + ")");
    try {
      set_analog(a.pin.port, a.pin.pin,
                 a.signal.empty() ? AnalogSignal::constant(a.volts) : AnalogSignal::parse(a.signal));
    } catch (const AnalogError& e) {
      throw BoardError(a.where + ": analog " + a.name + ": " + e.what());
    }
  }

  // The levels the board gives the chip's pins at power-on: each key released, each resistor's
  // level.
  for (const KeyDescription& k : d.keys) chip.gpio(k.pin.port).set_input(k.pin.pin, !k.pressed_high);
  for (const PullDescription& p : d.pulls) chip.gpio(p.pin.port).set_input(p.pin.pin, p.up);
  // The console receiver on the board (the SWD probe's virtual COM port) holds the line high
  // while the transmit pin does not drive it.
  chip.gpio(console.tx.port).set_input(console.tx.pin, true);
  // Its transmitter holds the console's input line high while it sends nothing.
  console_line.port = console.rx.port;
  console_line.pin = console.rx.pin;
  console_line.driven = true;
  chip.gpio(console.rx.port).set_input(console.rx.pin, true);

  // The devices on the chip's buses, on their pins.
  bus_devices = std::make_unique<BusDevices>(chip, scheduler, description);

  // Every pin's history is kept; each LED lights while its pin drives the LED's level.
  for (char letter = 'A'; letter <= 'K'; ++letter)
    for (unsigned pin = 0; pin < periph::kGpioPinCount; ++pin)
      chip.gpio(letter).pin(pin).subscribe([this, letter, pin](bool level) {
        pin_changed(letter, pin, level, scheduler.now());
      });
  for (const LedDescription& l : d.leds) led_line(l).subscribe([this](bool) { update_leds(); });

  // The serial lines: every U(S)ART's frames on the pins that carry them.
  chip.pin_frames().subscribe([this](const PinFrame& f) { frame_on_pin(f); });
  // (the chip subscribed first: a frame the console's pin carried is on the console by now)
  chip.usart(console.uart).frames().subscribe([this](const periph::UsartFrame& frame) {
    if (frame.kind != periph::UsartFrame::Kind::Data) return;
    if (console_start != frame.start) ++frames_lost;
  });
}

void Board::Parts::apply_faults() {
  // Each switch to the model that has the failing hardware. A board without a crystal is one
  // whose crystal never starts.
  const Faults& f = faults;
  chip.rcc().faults.no_hse = f.no_hse || description.hse_hz == 0;
  chip.rcc().faults.pll_no_lock = f.pll_no_lock;
  chip.rcc().faults.switch_stuck = f.switch_stuck;
  chip.pwr().faults.overdrive_stuck = f.overdrive_stuck;
  chip.pwr().faults.odswitch_stuck = f.odswitch_stuck;
  chip.flash().faults.latency_stuck = f.latency_stuck;
  chip.usart(console.uart).faults.tx_stuck = f.tx_stuck;
  chip.usart(console.uart).faults.no_teack = f.no_teack;
  chip.rng().faults.seed_error = f.rng_seed_error;
}

// Lit while the pin drives the LED's level: high only push-pull, low push-pull or open drain.
sim::Line& Board::Parts::led_line(const LedDescription& led) {
  periph::Gpio& port = chip.gpio(led.pin.port);
  return led.lit_high ? port.driven_high(led.pin.pin) : port.driven_low(led.pin.pin);
}

void Board::Parts::update_leds() {
  for (std::size_t i = 0; i < description.leds.size(); ++i) {
    const bool on = led_line(description.leds[i]).level();
    if (on == leds[i]) continue;
    leds[i] = on;
    const LedChange change{scheduler.now(), static_cast<Led>(i), on};
    if (history) led_changes.push_back(change);
    if (board.on_led) board.on_led(change);
  }
  check_done();
}

void Board::Parts::pin_changed(char port, unsigned pin, bool level, Time time) {
  const PinChange change{time, port, pin, level};
  if (history) pin_changes.push_back(change);
  for (auto& [id, listener] : pin_listeners) listener(change);
  check_done();
}

void Board::Parts::frame_on_pin(const PinFrame& f) {
  if (f.frame.kind != periph::UsartFrame::Kind::Data) return;
  const SerialFrame frame{static_cast<std::uint8_t>(f.frame.word & 0xFF), f.frame.start, f.frame.bit_time, f.port,
                          f.pin};
  auto& last = usart_start[f.usart - 1];
  if (last != frame.start) {  // a frame two pins carry is one frame
    last = frame.start;
    if (history) usart_frames[f.usart - 1].push_back(frame);
    if (board.on_usart_frame) board.on_usart_frame(f.usart, frame);
  }
  if (f.usart == console.uart && f.port == console.tx.port && f.pin == console.tx.pin) {
    console_start = frame.start;
    if (history) frames.push_back(frame);
    if (board.on_serial) board.on_serial(frame);
  }
  check_done();
}

void Board::Parts::check_done() {
  if (done && !done_seen && (*done)()) {
    done_seen = true;
    machine.halt();
  }
}

void Board::Parts::line_kick(Line& line) {
  if (line.busy || line.event || line.queue.empty()) return;
  const Time at = std::max({line.queue.front().at, line.free_at, scheduler.now()});
  line.event = scheduler.at(at, [this, &line] {
    line.event.reset();
    line_frame(line);
  });
}

void Board::Parts::line_frame(Line& line) {
  // One frame as a UART sends it: the start bit low, the data bits LSB first, the parity bit
  // (even: the ones of data and parity together even), the stop bits high.
  Chunk& chunk = line.queue.front();
  const auto byte = static_cast<std::uint8_t>(chunk.bytes[chunk.next]);
  if (++chunk.next == chunk.bytes.size()) line.queue.pop_front();
  const SerialLineFormat& f = line.format;
  const unsigned data = f.data_bits >= 9 ? byte : byte & ((1u << f.data_bits) - 1);  // a 9th data bit is 0
  unsigned levels = data << 1;
  unsigned bits = 1 + f.data_bits;
  if (f.parity != 'N') {
    const unsigned ones = static_cast<unsigned>(std::popcount(data));
    const unsigned parity = (ones & 1u) ^ (f.parity == 'O' ? 1u : 0u);
    levels |= parity << bits;
    ++bits;
  }
  for (unsigned k = 0; k < f.stop_bits; ++k) levels |= 1u << bits++;
  line.busy = true;
  line.frame_start = scheduler.now();
  line.frame_baud = f.baud;
  line.frame_levels = static_cast<std::uint16_t>(levels);
  line.frame_bits = bits;
  line.frame_next = 0;
  line_edge(line);
}

void Board::Parts::line_edge(Line& line) {
  // Bit k starts at frame_start + k / baud, rounded down to the picosecond from the frame's
  // start, so that rounding does not build up along the frame.
  const auto bit_at = [&line](unsigned k) {
    return line.frame_start + static_cast<Time>(static_cast<Wide>(k) * kS / line.frame_baud);
  };
  const bool level = (line.frame_levels >> line.frame_next) & 1u;
  if (line.frame_next < line.frame_bits) chip.gpio(line.port).set_input(line.pin, level);
  unsigned next = line.frame_next + 1;
  while (next < line.frame_bits && (((line.frame_levels >> next) & 1u) != 0) == level) ++next;
  if (line.frame_next >= line.frame_bits) {  // the end of the last stop bit
    line.busy = false;
    line.free_at = scheduler.now();
    ++line.sent;
    --line.pending;
    line_kick(line);
    return;
  }
  line.frame_next = next;
  line.event = scheduler.at(bit_at(next), [this, &line] {
    line.event.reset();
    line_edge(line);
  });
}

Board::Parts::Line& Board::Parts::line_of(unsigned usart) {
  if (usart < 1 || usart > lines.size()) throw std::out_of_range("no U(S)ART" + std::to_string(usart) + " (1..8)");
  Line& line = lines[usart - 1];
  if (line.driven) return line;
  // The receive pin in the U(S)ART's alternate function now, or else its first one.
  const auto pins = chip::pins_of(chip::kUsartNames[usart - 1], chip::Signal::Rx);
  if (pins.empty()) throw std::out_of_range(std::string(chip::kUsartNames[usart - 1]) + " has no receive pin");
  const chip::PinFunction* chosen = &pins.front();
  for (const chip::PinFunction& f : pins) {
    const periph::Gpio& g = chip.gpio(f.port);
    if (g.mode(f.pin) == periph::PinMode::Alternate && g.alternate_function(f.pin) == f.af) {
      chosen = &f;
      break;
    }
  }
  line.port = chosen->port;
  line.pin = chosen->pin;
  line.driven = true;
  chip.gpio(line.port).set_input(line.pin, true);  // idle
  return line;
}

void Board::Parts::send(Line& line, Time at, std::string_view bytes) {
  if (bytes.empty()) return;
  // The bytes' frames must end inside the clock's range, even behind everything queued so far
  // (at most 13 bits a frame).
  const SerialLineFormat& f = line.format;
  const Wide frame = static_cast<Wide>(1 + f.data_bits + (f.parity != 'N' ? 1 : 0) + f.stop_bits) * kS / f.baud + 1;
  const Wide end = static_cast<Wide>(std::max({at, line.free_at, scheduler.now()})) +
                   static_cast<Wide>(line.pending + bytes.size()) * frame;
  if (end > static_cast<Wide>(~Time{0}))
    throw std::invalid_argument("serial input that would end past the clock's range");
  line.queue.push_back({std::max(at, scheduler.now()), std::string(bytes)});
  line.pending += bytes.size();
  line_kick(line);
}

const KeyDescription& Board::Parts::key_at(unsigned key) const {
  if (key >= description.keys.size())
    throw std::out_of_range(description.keys.empty() ? "the board has no key"
                                                     : "the board has no key " + std::to_string(key));
  return description.keys[key];
}

void Board::Parts::apply_key(unsigned key, bool pressed) {
  const KeyDescription& k = description.keys[key];
  keys[key] = pressed;
  chip.gpio(k.pin.port).set_input(k.pin.pin, pressed == k.pressed_high);
}

// --- Board ---

Board::Board(const Faults& faults, const BoardDescription& description)
    : parts_(std::make_unique<Parts>(*this, faults, description)) {}
Board::Board(const BoardDescription& description, const Faults& faults) : Board(faults, description) {}
Board::~Board() = default;

const BoardDescription& Board::description() const { return parts_->description; }
BusDevices& Board::bus_devices() { return *parts_->bus_devices; }

void Board::load(const std::string& elf_path) {
  if (parts_->image) throw std::logic_error("the board has an image loaded already");
  ElfImage image = ElfImage::load(elf_path);  // its errors name the file already
  try {
    load(std::move(image));
  } catch (const ElfError& e) {
    throw ElfError(elf_path + ": " + e.what());
  }
}

void Board::load(ElfImage image) {
  if (parts_->image) throw std::logic_error("the board has an image loaded already");
  parts_->machine.load(image);
  parts_->machine.reset();
  parts_->image = std::move(image);
}

const ElfImage* Board::image() const { return parts_->image ? &*parts_->image : nullptr; }

std::optional<std::uint32_t> Board::symbol(std::string_view name) const {
  if (!parts_->image) return std::nullopt;
  auto sym = parts_->image->symbol(name);
  if (!sym) sym = parts_->image->function(name);  // a C++ function by its demangled name
  if (!sym) return std::nullopt;
  return sym->type == 2 /* STT_FUNC */ ? (sym->value & ~1u) : sym->value;
}

std::uint32_t Board::symbol_or_throw(std::string_view name) const {
  const auto address = symbol(name);
  if (!address) throw std::invalid_argument("the firmware image has no symbol '" + std::string(name) + "'");
  return *address;
}

StopReason Board::run_until(Time limit) { return parts_->machine.run_until(limit); }

bool Board::run_until(const std::function<bool()>& done, Time limit, StopReason* why) {
  if (why) *why = StopReason::TimeReached;
  if (done()) return true;
  Parts& p = *parts_;
  p.done = &done;
  p.done_seen = false;
  struct Clear {
    Parts& p;
    ~Clear() { p.done = nullptr; }
  } clear{p};
  const StopReason stop = p.machine.run_until(limit);
  if (why) *why = stop;
  return p.done_seen || done();
}

StopReason Board::run_to(std::string_view name, Time limit) {
  return parts_->machine.run_to(symbol_or_throw(name), limit);
}

Time Board::now() const { return parts_->scheduler.now(); }

void Board::set_key(Time at, bool pressed) { set_key(0, at, pressed); }

void Board::set_key(unsigned key, Time at, bool pressed) {
  parts_->key_at(key);
  parts_->scheduler.at(at, [parts = parts_.get(), key, pressed] { parts->apply_key(key, pressed); });
}

void Board::press(Time at, Time hold) { press(0, at, hold); }

void Board::press(unsigned key, Time at, Time hold) {
  parts_->key_at(key);
  if (at > ~Time{0} - hold) throw std::invalid_argument("a press whose release lies past the clock's range");
  set_key(key, at, true);
  set_key(key, at + hold, false);
}

void Board::bounce(Time at, unsigned edges, Time hold) { bounce(0, at, edges, hold); }

void Board::bounce(unsigned key, Time at, unsigned edges, Time hold) {
  parts_->key_at(key);
  if (edges == 0) throw std::invalid_argument("a bounce needs at least one edge");
  if (edges > (~Time{0} - hold) / kBouncePeriod || at > ~Time{0} - hold - edges * kBouncePeriod)
    throw std::invalid_argument("a bounce whose release lies past the clock's range");
  for (unsigned k = 0; k + 1 < edges; ++k) {
    set_key(key, at + k * kBouncePeriod, true);
    set_key(key, at + k * kBouncePeriod + kBounceHigh, false);
  }
  press(key, at + (edges - 1) * static_cast<Time>(kBouncePeriod), hold);
}

bool Board::key() const { return key(0); }
bool Board::key(unsigned key) const {
  parts_->key_at(key);
  return parts_->keys[key];
}

void Board::set_serial_line(const SerialLineFormat& format) {
  if (const std::string why = serial_line_error(format); !why.empty())
    throw std::invalid_argument("serial line " + std::to_string(format.baud) + " " + std::to_string(format.data_bits) +
                                format.parity + std::to_string(format.stop_bits) + ": " + why);
  parts_->console_line.format = format;
}

const SerialLineFormat& Board::serial_line() const { return parts_->console_line.format; }

void Board::send_serial(Time at, std::string_view bytes) { parts_->send(parts_->console_line, at, bytes); }

void Board::send_serial(unsigned usart, Time at, std::string_view bytes) {
  if (bytes.empty()) return;
  parts_->send(parts_->line_of(usart), at, bytes);
}

std::size_t Board::serial_input_sent() const { return parts_->console_line.sent; }
std::size_t Board::serial_input_pending() const { return parts_->console_line.pending; }

const std::vector<SerialFrame>& Board::serial_frames() const { return parts_->frames; }

std::string Board::serial_text() const {
  std::string text;
  text.reserve(parts_->frames.size());
  for (const auto& f : parts_->frames) text.push_back(static_cast<char>(f.byte));
  return text;
}

std::size_t Board::frames_lost() const { return parts_->frames_lost; }

bool Board::led(Led led) const { return parts_->leds.at(static_cast<unsigned>(led)); }
bool Board::led(std::string_view name) const {
  const int i = parts_->description.led_index(name);
  if (i < 0) throw std::out_of_range("the board has no LED named '" + std::string(name) + "'");
  return parts_->leds[static_cast<std::size_t>(i)];
}
std::size_t Board::led_count() const { return parts_->leds.size(); }
const LedDescription& Board::led_description(Led led) const {
  return parts_->description.leds.at(static_cast<unsigned>(led));
}
const std::vector<LedChange>& Board::led_changes() const { return parts_->led_changes; }

bool Board::pin_level(char port, unsigned pin) const { return parts_->chip.gpio(port).level(pin); }
const std::vector<PinChange>& Board::pin_changes() const { return parts_->pin_changes; }

std::vector<PinChange> Board::pin_changes(char port, unsigned pin) const {
  std::vector<PinChange> out;
  for (const auto& c : parts_->pin_changes)
    if (c.port == port && c.pin == pin) out.push_back(c);
  return out;
}

void Board::keep_history(bool keep) { parts_->history = keep; }

void Board::Parts::set_analog(char port, unsigned pin, AnalogSignal signal) {
  const std::pair<char, unsigned> key{port, pin};
  chip.set_analog_input(port, pin, nullptr);  // throws for a pin that is no ADC input
  analog.insert_or_assign(key, std::move(signal));
  chip.set_analog_input(port, pin, &analog.at(key));
}

void Board::set_analog(char port, unsigned pin, AnalogSignal signal) {
  parts_->set_analog(port, pin, std::move(signal));
}

const std::map<std::pair<char, unsigned>, AnalogSignal>& Board::analog_inputs() const { return parts_->analog; }

std::size_t Board::add_pin_listener(std::function<void(const PinChange&)> listener) {
  const std::size_t id = ++parts_->next_listener;
  parts_->pin_listeners.emplace(id, std::move(listener));
  return id;
}

void Board::remove_pin_listener(std::size_t id) { parts_->pin_listeners.erase(id); }

const std::vector<SerialFrame>& Board::usart_frames(unsigned n) const {
  if (n < 1 || n > 8) throw std::out_of_range("no U(S)ART" + std::to_string(n) + " (1..8)");
  return parts_->usart_frames[n - 1];
}

std::string Board::usart_text(unsigned n) const {
  std::string text;
  for (const auto& f : usart_frames(n)) text.push_back(static_cast<char>(f.byte));
  return text;
}

Scheduler& Board::scheduler() { return parts_->scheduler; }
Stm32f746& Board::chip() { return parts_->chip; }
Machine& Board::machine() { return parts_->machine; }
periph::Usart& Board::console_usart() { return parts_->chip.usart(parts_->console.uart); }
const Faults& Board::faults() const { return parts_->faults; }
void Board::set_faults(const Faults& faults) {
  parts_->faults = faults;
  parts_->apply_faults();
}

}  // namespace sim

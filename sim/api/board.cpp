/*
 * Wraps the simulator's own board in the test API. Callbacks of the simulated board turn serial
 * frames, LED and pin changes and reports into events, which are stored and then passed to the
 * listeners while the simulation runs. Waits advance the simulated clock until a condition holds,
 * the time limit is reached or the run is stopped, and a core lock-up leaves them as an exception.
 * Names of pins, keys, ports and LEDs are checked before they reach the simulator, and its error
 * types are translated to standard ones, so that callers need none of its headers.
 */
#include "f746sim/board.h"

#include <regex>
#include <utility>

#include "api/internal.h"
#include "board/analog.h"
#include "board/board.h"
#include "board/description.h"
#include "chip/blocks.h"
#include "cli/options.h"
#include "sim_version.h"

namespace f746sim {

// The two forms of the switches (f746sim::Faults, sim::Faults), field by field: the same names.
#define F746SIM_FAULTS(F) \
  F(no_hse)               \
  F(pll_no_lock)          \
  F(overdrive_stuck) F(odswitch_stuck) F(switch_stuck) F(latency_stuck) F(tx_stuck) F(no_teack) F(rng_seed_error)

// A switch added to one form and not to the other changes its size.
static_assert(sizeof(Faults) == sizeof(sim::Faults), "f746sim::Faults and sim::Faults differ: add the switch to both");

namespace {

// The fault switches by name, in Faults' order.
struct FaultSwitch {
  const char* name;
  bool Faults::*field;
};
// The macro list makes the table: F(no_hse) becomes {"no_hse", &Faults::no_hse}. The name that
// set_fault accepts is thus the field's own spelling, and a switch added to the list also enters
// both copy functions and fault_names.
constexpr FaultSwitch kFaults[] = {
#define F746SIM_SWITCH(name) {#name, &Faults::name},
    F746SIM_FAULTS(F746SIM_SWITCH)
#undef F746SIM_SWITCH
};

// The length limit leaves at most two digits for std::stoul, which therefore can neither fail nor
// overflow, and it runs only once the form is right. "PC13" gives port C, pin 13; "PC07" gives pin
// 7; "PK16" has the right form but fails the range check.
sim::PinName pin_or_throw(const std::string& text) {
  const bool ok = text.size() >= 3 && text.size() <= 4 && text[0] == 'P' && text[1] >= 'A' && text[1] <= 'K' &&
                  text.find_first_not_of("0123456789", 2) == std::string::npos;
  const unsigned n = ok ? static_cast<unsigned>(std::stoul(text.substr(2))) : 99;
  if (!ok || n > 15) throw std::invalid_argument("'" + text + "' is not a pin (P, a port A to K, a pin 0 to 15: PC13)");
  return {text[1], n};
}

}  // namespace

std::string version() { return F746SIM_VERSION; }

// The parser reports failure as an empty result plus a reason; here both become one exception with
// a readable message.
Time parse_time(std::string_view text) {
  sim::cli::TimeError why = sim::cli::TimeError::Malformed;
  const auto t = sim::cli::parse_time(text, &why);
  if (!t) throw std::invalid_argument(sim::cli::time_error_message(text, why));
  return *t;
}

// The two structs are unrelated types, so the switches are copied by name and do not depend on the
// order of the fields.
sim::Faults to_sim(const Faults& f) {
  sim::Faults s;
#define F746SIM_COPY(name) s.name = f.name;
  F746SIM_FAULTS(F746SIM_COPY)
#undef F746SIM_COPY
  return s;
}

Faults from_sim(const sim::Faults& from) {
  Faults to;
#define F746SIM_BACK(name) to.name = from.name;
  F746SIM_FAULTS(F746SIM_BACK)
#undef F746SIM_BACK
  return to;
}

// The callbacks capture this, so an Impl must stay at one address; Board holds it through a
// unique_ptr.
struct Board::Impl {
  // An empty file name selects the default board. The callbacks are installed in the body, when
  // events and listeners already exist.
  Impl(const std::string& file, const Faults& faults)
      : description(file.empty() ? sim::default_board() : sim::load_board_description(file)),
        board(to_sim(faults), description),
        faults(faults) {
    // The board's own callbacks feed the events; every record stays (the waits read them).
    board.on_usart_frame = [this](unsigned n, const sim::SerialFrame& f) {
      Event e;
      e.kind = Event::Kind::Serial;
      e.time = f.start;
      // USART numbers start at 1 and the name table at 0: n = 3 reads entry 2.
      e.source = std::string(sim::chip::kUsartNames[n - 1]);
      e.byte = f.byte;
      emit(std::move(e));
    };
    board.on_led = [this](const sim::LedChange& c) {
      Event e;
      e.kind = Event::Kind::Led;
      e.time = c.time;
      e.source = board.led_description(c.led).name;
      e.on = c.on;
      emit(std::move(e));
    };
    board.add_pin_listener([this](const sim::PinChange& c) {
      Event e;
      e.kind = Event::Kind::Pin;
      e.time = c.time;
      e.source = sim::PinName{c.port, c.pin}.text();
      e.on = c.high;
      emit(std::move(e));
    });
    board.machine().on_report = [this](const std::string& message) {
      Event e;
      e.kind = Event::Kind::Report;
      // A report brings no time of its own, so it is stamped with the board's clock.
      e.time = board.now();
      e.text = message;
      emit(std::move(e));
    };
  }

  // The event is stored before the listeners run, so a listener that looks at events() finds it
  // there. The reference they get points into the vector and holds until the vector grows; a
  // listener that keeps the event has to copy it.
  void emit(Event e) {
    events.push_back(std::move(e));
    for (const auto& listener : listeners) listener(events.back());
  }

  // An empty name means the board's console port. The result counts from 1, as the simulator's
  // USART functions expect: "USART3" gives 3.
  unsigned port_or_throw(const std::string& port) const {
    if (port.empty()) return description.console.uart;
    for (unsigned n = 1; n <= sim::chip::kUsartNames.size(); ++n)
      if (port == sim::chip::kUsartNames[n - 1]) return n;
    throw std::invalid_argument("'" + port +
                                "' is no serial port (USART1, USART2, USART3, UART4, UART5, USART6, UART7, UART8)");
  }

  // An empty name means the first key, index 0, which is why a board without keys has to be
  // refused first.
  unsigned key_or_throw(const std::string& key) const {
    if (description.keys.empty()) throw std::invalid_argument("the board " + description.name + " has no key");
    if (key.empty()) return 0;
    const int i = description.key_index(key);
    if (i < 0) throw std::invalid_argument("the board " + description.name + " has no key '" + key + "'");
    return static_cast<unsigned>(i);
  }

  // Turns only a lock-up into an exception; what the other stop reasons mean is left to the
  // caller.
  void check(sim::StopReason why) {
    if (why == sim::StopReason::Lockup)
      throw LockupError("the core locked up at pc " + sim::regs::address_text(board.machine().reg(sim::Reg::PC)));
  }

  // Runs until `done` or `limit`, as sim::Board does, throwing for a lockup; breakpoints and
  // watchpoints of the project's own tools end the run too.
  bool run(const std::function<bool()>& done, Time limit) {
    while (true) {
      // The loop goes round again only if the inner run came back without the condition, short of
      // the limit and with TimeReached as its reason.
      sim::StopReason why = sim::StopReason::TimeReached;
      if (board.run_until(done, limit, &why)) return true;
      check(why);
      // the time-out, or a stop of the project's own tools (a breakpoint, a halt)
      if (board.now() >= limit || why != sim::StopReason::TimeReached) return false;
    }
  }

  // Has to stay declared before board: members are built in this order, and board's constructor
  // takes the finished description.
  sim::BoardDescription description;
  sim::Board board;
  // The current state of the switches, kept here so that set_fault can change one and hand over
  // the whole set.
  Faults faults;
  std::vector<Event> events;
  std::vector<std::function<void(const Event&)>> listeners;
};

sim::Board& Access::board(Board& b) { return b.impl_->board; }
const sim::Board& Access::board(const Board& b) { return b.impl_->board; }

// The function try block also covers the initializer list, where the description file is loaded; a
// try inside the body would miss those errors.
Board::Board(const std::string& description_file, const Faults& faults) try
    : impl_(std::make_unique<Impl>(description_file, faults)) {
} catch (const sim::BoardError& e) {
  throw std::runtime_error(e.what());
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Board::~Board() = default;

void Board::load(const std::string& elf_path) {
  try {
    impl_->board.load(elf_path);
  } catch (const sim::ElfError& e) {
    throw std::runtime_error(e.what());
  }
}

std::string Board::name() const { return impl_->description.name; }

std::vector<std::string> Board::keys() const {
  std::vector<std::string> out;
  for (const auto& k : impl_->description.keys) out.push_back(k.name);
  return out;
}

std::vector<std::string> Board::leds() const {
  std::vector<std::string> out;
  for (const auto& l : impl_->description.leds) out.push_back(l.name);
  return out;
}

std::string Board::console() const { return impl_->description.console.uart_name(); }

Time Board::now() const { return impl_->board.now(); }

void Board::run_for(Time duration) {
  // The room left on the clock is found by subtraction, since now() + duration could wrap round
  // before being compared. With 10 ps left, a duration of 10 passes and 11 throws.
  if (duration > ~Time{0} - now()) throw std::invalid_argument("a run past the clock's range");
  run_until(now() + duration);
}

void Board::run_until(Time t) {
  // An inner run may stop early, for instance at a watchpoint, so it is resumed until t. A halt
  // ends the loop, and now() can then still be below t. A t that is not in the future returns at
  // once.
  while (now() < t) {
    const sim::StopReason why = impl_->board.run_until(t);
    impl_->check(why);
    if (why == sim::StopReason::Halted) break;
  }
}

// Lines completed before the call do not count, but a line begun before it does. If "te" was sent
// already and "mp=21\r\n" follows, the line tested is "temp=21". The result is the whole line
// without its line end, or empty if none matched; text not yet ended by LF is not tested.
std::optional<std::string> Board::wait_for_line(const std::string& pattern, Time timeout, const std::string& port) {
  const unsigned n = impl_->port_or_throw(port);
  const std::regex re(pattern, std::regex::ECMAScript);
  // A reference, not a copy: the condition below sees the frames that the run adds.
  const auto& frames = impl_->board.usart_frames(n);
  std::size_t seen = frames.size();
  std::string line;
  // The partial line before the wait: the bytes after the last LF already sent.
  for (std::size_t i = frames.size(); i > 0 && frames[i - 1].byte != '\n'; --i)
    line.insert(line.begin(), static_cast<char>(frames[i - 1].byte));
  // The backward loop took over these characters too; they go here so that both halves of the line
  // are filtered alike.
  std::erase(line, '\0');
  std::erase(line, '\r');
  std::optional<std::string> found;
  const auto done = [&] {
    // seen persists between calls of the condition, so a byte is examined once however often the
    // simulator asks. The loop stops at the first match.
    for (; !found && seen < frames.size(); ++seen) {
      const char c = static_cast<char>(frames[seen].byte);
      if (c == '\n') {
        if (std::regex_search(line, re)) found = line;
        line.clear();
      } else if (c != '\r' && c != '\0') {
        line.push_back(c);
      }
    }
    return found.has_value();
  };
  impl_->run(done, now() + timeout);
  return found;
}

// The name is parsed once, before the run, so a bad pin throws without moving the clock.
bool Board::wait_for_pin(const std::string& pin, bool high, Time timeout) {
  const sim::PinName p = pin_or_throw(pin);
  return wait_until([&] { return impl_->board.pin_level(p.port, p.pin) == high; }, timeout);
}

bool Board::wait_for_led(const std::string& name, bool on, Time timeout) {
  led(name);  // the name is checked first
  return wait_until([&] { return impl_->board.led(name) == on; }, timeout);
}

bool Board::wait_for_write(const std::string& name, Time timeout) {
  const sim::ElfImage* image = impl_->board.image();
  // Before a firmware is loaded there is no image, and the name is reported as unknown.
  const auto sym = image ? image->symbol(name) : std::nullopt;
  if (!sym) throw std::invalid_argument("the firmware image has no variable '" + name + "'");
  // A symbol without a recorded size is watched as one 32-bit word.
  const std::uint32_t length = sym->size ? sym->size : 4;
  sim::Machine& m = impl_->board.machine();
  if (!m.add_watchpoint(sym->value, length, sim::WatchKind::Write))
    throw std::invalid_argument("'" + name + "' is not in RAM (or four watches are set already)");
  const Time limit = now() + timeout;
  bool hit = false;
  try {
    while (now() < limit) {
      // Stops other than a watchpoint or a halt lead to another run towards the same limit.
      const sim::StopReason why = impl_->board.run_until(limit);
      impl_->check(why);
      if (why == sim::StopReason::Watchpoint) {
        hit = true;
        break;
      }
      if (why == sim::StopReason::Halted) break;
    }
  } catch (...) {
    // A lock-up leaves the loop as an exception; without this the watch would stay set and go on
    // stopping later runs.
    m.remove_watchpoint(sym->value, length, sim::WatchKind::Write);
    throw;
  }
  m.remove_watchpoint(sym->value, length, sim::WatchKind::Write);
  return hit;
}

// Returns false for a time-out as well as for a run stopped early, so a false result does not
// prove that the full time has passed.
bool Board::wait_until(const std::function<bool()>& condition, Time timeout) {
  if (timeout > ~Time{0} - now()) throw std::invalid_argument("a time-out past the clock's range");
  return impl_->run(condition, now() + timeout);
}

// Returns without waiting for the hold to pass; the key's release comes in a later run.
void Board::press(const std::string& key, Time hold) {
  impl_->board.press(impl_->key_or_throw(key), now(), hold);
  impl_->board.run_until(now());  // pressed from the present time on
}

void Board::set_key(const std::string& key, bool pressed) {
  impl_->board.set_key(impl_->key_or_throw(key), now(), pressed);
  // at the present time: the key's level is there before the next instruction
  impl_->board.run_until(now());
}

bool Board::key(const std::string& key) const { return impl_->board.key(impl_->key_or_throw(key)); }

// Queues the text from the present time on and runs nothing itself; the firmware receives it
// during later runs.
void Board::type(const std::string& text, const std::string& port) {
  impl_->board.send_serial(impl_->port_or_throw(port), now(), text);
}

void Board::set_analog(const std::string& pin, const std::string& signal) {
  const std::optional<sim::AnalogPin> p = sim::parse_analog_pin(pin);
  if (!p) throw std::invalid_argument("'" + pin + "' is no ADC input (they are " + sim::analog_pin_list() + ")");
  try {
    impl_->board.set_analog(p->port, p->pin, sim::AnalogSignal::parse(signal));
  } catch (const sim::AnalogError& e) {
    // The message starts with the assignment it concerns, such as "PA3=".
    throw std::invalid_argument(pin + "=" + e.what());
  }
}

bool Board::pin(const std::string& pin) const {
  const sim::PinName p = pin_or_throw(pin);
  return impl_->board.pin_level(p.port, p.pin);
}

// The lookup comes first so that an unknown name gets a message naming the board; wait_for_led
// relies on this check.
bool Board::led(const std::string& name) const {
  if (impl_->description.led_index(name) < 0)
    throw std::invalid_argument("the board " + impl_->description.name + " has no LED '" + name + "'");
  return impl_->board.led(name);
}

std::string Board::output(const std::string& port) const { return impl_->board.usart_text(impl_->port_or_throw(port)); }

// "a\r\n\nb" gives "a", "" and "b": empty lines inside the output are kept and an unfinished last
// line is included. The list starts with one empty string to append to.
std::vector<std::string> Board::lines(const std::string& port) const {
  std::vector<std::string> out(1);
  for (const char c : output(port)) {
    if (c == '\n')
      out.emplace_back();
    else if (c != '\r' && c != '\0')
      out.back().push_back(c);
  }
  // Output that ends in LF, or is empty, leaves an empty string at the end that is no line.
  if (out.back().empty()) out.pop_back();
  return out;
}

std::uint32_t Board::symbol(const std::string& name) const { return impl_->board.symbol_or_throw(name); }

std::vector<std::uint8_t> Board::read(std::uint32_t address, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  if (!impl_->board.machine().read_memory(address, bytes))
    throw std::invalid_argument("nothing to read at " + sim::regs::address_text(address) + " (" +
                                std::to_string(length) + " bytes)");
  return bytes;
}

std::uint32_t Board::read32(std::uint32_t address) {
  const auto b = read(address, 4);
  // Lowest address first: the bytes 78 56 34 12 give 0x12345678. The top byte is widened before
  // the shift so that it is shifted as an unsigned value.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void Board::write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  if (!impl_->board.machine().write_memory(address, bytes))
    throw std::invalid_argument("nothing to write at " + sim::regs::address_text(address));
}

void Board::write32(std::uint32_t address, std::uint32_t value) {
  write(address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                  static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

std::uint32_t Board::read_symbol(const std::string& name) {
  const sim::ElfImage* image = impl_->board.image();
  const auto sym = image ? image->symbol(name) : std::nullopt;
  if (!sym) throw std::invalid_argument("the firmware image has no variable '" + name + "'");
  // One- and two-byte variables are read at their own size, so neighbouring bytes stay out of the
  // value. Other sizes give the first four bytes: a 40-byte array yields its first word.
  const std::size_t size = sym->size == 1 || sym->size == 2 ? sym->size : 4;
  const auto b = read(sym->value, size);
  std::uint32_t v = 0;
  // Bytes are zero-extended, so a signed one-byte variable holding -1 reads as 255.
  for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

void Board::set_fault(const std::string& name, bool on) {
  for (const FaultSwitch& f : kFaults) {
    if (name != f.name) continue;
    impl_->faults.*(f.field) = on;
    // The simulator takes the complete set, so the switches set earlier are passed along
    // unchanged.
    impl_->board.set_faults(to_sim(impl_->faults));
    return;
  }
  std::string names;
  for (const FaultSwitch& f : kFaults) names += (names.empty() ? "" : ", ") + std::string(f.name);
  throw std::invalid_argument("no fault switch '" + name + "' (" + names + ")");
}

std::vector<std::string> Board::fault_names() {
  std::vector<std::string> out;
  for (const FaultSwitch& f : kFaults) out.emplace_back(f.name);
  return out;
}

// Listeners add up and are called in the order they were added; events recorded earlier are not
// replayed to a new one.
void Board::on_event(std::function<void(const Event&)> listener) { impl_->listeners.push_back(std::move(listener)); }

// Refers to the live record, which grows as the board runs; a run can invalidate iterators into
// it.
const std::vector<Event>& Board::events() const { return impl_->events; }

}  // namespace f746sim

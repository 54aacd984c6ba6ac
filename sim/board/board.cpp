#include "board/board.h"

#include <stdexcept>
#include <utility>

namespace sim {
namespace {

constexpr std::array<LedInfo, 3> kLedInfo = {{
    {"LD1", "green", 'B', 0},
    {"LD2", "blue", 'B', 7},
    {"LD3", "red", 'B', 14},
}};

unsigned port_index(char port) {
  if (port < 'A' || port > 'K') throw std::out_of_range(std::string("GPIO port ") + port + ": the chip has A to K");
  return static_cast<unsigned>(port - 'A');
}

// A port seen through the board: forwards every access to the model, then lets the board look
// at what the access changed (a LED's pin can start or stop driving without its level changing,
// e.g. an input pulled up becoming an output at high level).
class WatchedPort final : public Peripheral {
 public:
  WatchedPort(periph::Gpio& port, std::function<void()> after_write) : port_(port), after_write_(std::move(after_write)) {}
  std::string_view name() const override { return port_.name(); }
  std::uint32_t read(std::uint32_t offset) override { return port_.read(offset); }
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override {
    port_.write(offset, value, mask);
    after_write_();
  }
  bool read_is_stable(std::uint32_t offset) const override { return port_.read_is_stable(offset); }

 private:
  periph::Gpio& port_;
  std::function<void()> after_write_;
};

}  // namespace

const LedInfo& led_info(Led led) { return kLedInfo.at(static_cast<unsigned>(led)); }

struct Board::Parts {
  Parts(Board& owner, const Faults& f);

  void update_leds();
  void pin_changed(char port, unsigned pin, bool level, Time time);
  void frame_started(const periph::UsartFrame& frame);
  void apply_key(bool level);
  void check_done();

  Board& board;
  Faults faults;
  Scheduler scheduler;
  Machine machine{scheduler};
  periph::Rcc rcc{scheduler, kHseHz, &machine.interrupt_lines()};
  periph::Pwr pwr{scheduler};
  periph::Flash flash;
  std::array<std::unique_ptr<periph::Gpio>, periph::kGpioPortCount> gpio;
  periph::Syscfg syscfg{scheduler};
  periph::Exti exti{scheduler, machine.interrupt_lines()};
  std::unique_ptr<periph::ExtiMux> mux;
  periph::Usart usart3;
  std::unique_ptr<WatchedPort> port_b;

  std::optional<ElfImage> image;
  bool key = false;
  std::vector<SerialFrame> frames;
  std::size_t frames_lost = 0;
  std::array<bool, 3> leds{};
  std::vector<LedChange> led_changes;
  std::vector<PinChange> pin_changes;
  const std::function<bool()>* done = nullptr;  // the condition of a run_until(done, limit)
  bool done_seen = false;
};

Board::Parts::Parts(Board& owner, const Faults& f)
    : board(owner),
      faults(f),
      usart3(scheduler, machine.interrupt_lines(), "USART3", periph::kUsart3Irq, [this] { return rcc.usart3_kernel_hz(); }) {
  using periph::Bus;
  namespace rcc_bits = periph::rcc;

  // Fault switches, each to the model that has the failing hardware.
  rcc.faults.no_hse = f.no_hse;
  rcc.faults.pll_no_lock = f.pll_no_lock;
  rcc.faults.switch_stuck = f.switch_stuck;
  pwr.faults.overdrive_stuck = f.overdrive_stuck;
  pwr.faults.odswitch_stuck = f.odswitch_stuck;
  flash.faults.latency_stuck = f.latency_stuck;
  usart3.faults.tx_stuck = f.tx_stuck;
  usart3.faults.no_teack = f.no_teack;

  // The regulator's voltage scale follows the main PLL; the core runs at HCLK.
  pwr.follow(rcc);
  machine.set_core_clock([this] { return rcc.hclk_hz(); });

  // Memory map, each block behind its bus clock enable. The RCC and the flash interface are
  // always clocked.
  machine.map(periph::kRccBase, periph::kRccSize, rcc);
  machine.map(periph::kFlashBase, periph::kFlashSize, flash);
  machine.map(periph::kPwrBase, periph::kPwrSize, pwr, [this] { return rcc.enabled(Bus::Apb1, rcc_bits::kApb1Pwr); });
  std::array<periph::Gpio*, periph::kGpioPortCount> ports{};
  for (unsigned p = 0; p < periph::kGpioPortCount; ++p) {
    gpio[p] = std::make_unique<periph::Gpio>(scheduler, p);
    ports[p] = gpio[p].get();
    auto clocked = [this, p] { return rcc.enabled(Bus::Ahb1, rcc_bits::kAhb1GpioA + p); };
    if (p == periph::kPortB) {
      port_b = std::make_unique<WatchedPort>(*gpio[p], [this] { update_leds(); });
      machine.map(periph::gpio_base(p), periph::kGpioSize, *port_b, clocked);
    } else {
      machine.map(periph::gpio_base(p), periph::kGpioSize, *gpio[p], clocked);
    }
  }
  machine.map(periph::kSyscfgBase, periph::kSyscfgSize, syscfg,
              [this] { return rcc.enabled(Bus::Apb2, rcc_bits::kApb2Syscfg); });
  machine.map(periph::kExtiBase, periph::kExtiSize, exti);
  machine.map(periph::kUsart3Base, periph::kUsartSize, usart3,
              [this] { return rcc.enabled(Bus::Apb1, rcc_bits::kApb1Usart3); });

  // Pin levels reach EXTI lines 0..15 through the SYSCFG selection.
  mux = std::make_unique<periph::ExtiMux>(ports, syscfg, exti);

  // Peripheral resets (RCC AHB1RSTR / APBxRSTR) reach the models that have them.
  rcc.add_reset_listener([this](Bus bus, unsigned bit) {
    if (bus == Bus::Ahb1 && bit >= rcc_bits::kAhb1GpioA && bit < rcc_bits::kAhb1GpioA + periph::kGpioPortCount) {
      gpio[bit - rcc_bits::kAhb1GpioA]->reset();
      update_leds();
    } else if (bus == Bus::Apb2 && bit == rcc_bits::kApb2Syscfg) {
      syscfg.reset();
    } else if (bus == Bus::Apb1 && bit == rcc_bits::kApb1Usart3) {
      usart3.reset();
    } else if (bus == Bus::Apb1 && bit == rcc_bits::kApb1Pwr) {
      pwr.reset();
    }
  });

  // A system reset resets every block of the chip; the board's own levels (key, crystal) stay.
  machine.on_system_reset = [this] {
    rcc.reset();
    pwr.reset();
    flash.reset();
    for (auto& port : gpio) port->reset();
    syscfg.reset();
    exti.reset();
    usart3.reset();
    update_leds();
  };

  // The board's side of the pins: the history of every level, the LEDs, the key.
  for (unsigned p = 0; p < periph::kGpioPortCount; ++p) {
    const char letter = static_cast<char>('A' + p);
    gpio[p]->add_listener([this, letter](unsigned pin, bool level, Time time) { pin_changed(letter, pin, level, time); });
  }
  gpio[port_index(kKeyPort)]->set_input(kKeyPin, false);  // released: the key circuit pulls PC13 low

  // The serial console: USART3's frames as they start.
  usart3.add_frame_listener([this](const periph::UsartFrame& frame) { frame_started(frame); });
}

void Board::Parts::update_leds() {
  const periph::Gpio& port = *gpio[periph::kPortB];
  for (Led led : kLeds) {
    const LedInfo& info = led_info(led);
    const bool on = port.mode(info.pin) == periph::PinMode::Output && !port.open_drain(info.pin) && port.output_bit(info.pin);
    bool& shown = leds[static_cast<unsigned>(led)];
    if (on == shown) continue;
    shown = on;
    const LedChange change{scheduler.now(), led, on};
    led_changes.push_back(change);
    if (board.on_led) board.on_led(change);
  }
  check_done();
}

void Board::Parts::pin_changed(char port, unsigned pin, bool level, Time time) {
  pin_changes.push_back({time, port, pin, level});
  if (port == 'B') update_leds();
  check_done();
}

void Board::Parts::frame_started(const periph::UsartFrame& frame) {
  if (frame.kind != periph::UsartFrame::Kind::Data) return;
  const periph::Gpio& tx_port = *gpio[port_index(kSerialPort)];
  if (tx_port.mode(kSerialTxPin) != periph::PinMode::Alternate || tx_port.alternate_function(kSerialTxPin) != kSerialTxAf) {
    ++frames_lost;  // the pin is not connected to the USART: nothing reaches the line
    return;
  }
  const SerialFrame f{static_cast<std::uint8_t>(frame.word & 0xFF), frame.start, frame.bit_time};
  frames.push_back(f);
  if (board.on_serial) board.on_serial(f);
  check_done();
}

void Board::Parts::check_done() {
  if (done && !done_seen && (*done)()) {
    done_seen = true;
    machine.halt();
  }
}

void Board::Parts::apply_key(bool level) {
  key = level;
  gpio[port_index(kKeyPort)]->set_input(kKeyPin, level);
}

// --- Board ---

Board::Board(const Faults& faults) : parts_(std::make_unique<Parts>(*this, faults)) {}
Board::~Board() = default;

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
  const auto sym = parts_->image->symbol(name);
  if (!sym) return std::nullopt;
  return sym->type == 2 /* STT_FUNC */ ? (sym->value & ~1u) : sym->value;
}

std::uint32_t Board::symbol_or_throw(std::string_view name) const {
  const auto address = symbol(name);
  if (!address) throw std::invalid_argument("the firmware image has no symbol '" + std::string(name) + "'");
  return *address;
}

StopReason Board::run_until(Time limit) { return parts_->machine.run_until(limit); }

bool Board::run_until(const std::function<bool()>& done, Time limit) {
  if (done()) return true;
  Parts& p = *parts_;
  p.done = &done;
  p.done_seen = false;
  struct Clear {
    Parts& p;
    ~Clear() { p.done = nullptr; }
  } clear{p};
  p.machine.run_until(limit);
  return p.done_seen || done();
}

StopReason Board::run_to(std::string_view name, Time limit) {
  return parts_->machine.run_to(symbol_or_throw(name), limit);
}

Time Board::now() const { return parts_->scheduler.now(); }

void Board::set_key(Time at, bool pressed) {
  parts_->scheduler.at(at, [parts = parts_.get(), pressed] { parts->apply_key(pressed); });
}

void Board::press(Time at, Time hold) {
  if (at > ~Time{0} - hold) throw std::invalid_argument("a press whose release lies past the clock's range");
  set_key(at, true);
  set_key(at + hold, false);
}

void Board::bounce(Time at, unsigned edges, Time hold) {
  if (edges == 0) throw std::invalid_argument("a bounce needs at least one edge");
  if (edges > (~Time{0} - hold) / kBouncePeriod || at > ~Time{0} - hold - edges * kBouncePeriod)
    throw std::invalid_argument("a bounce whose release lies past the clock's range");
  for (unsigned k = 0; k + 1 < edges; ++k) {
    set_key(at + k * kBouncePeriod, true);
    set_key(at + k * kBouncePeriod + kBounceHigh, false);
  }
  press(at + (edges - 1) * static_cast<Time>(kBouncePeriod), hold);
}

bool Board::key() const { return parts_->key; }

const std::vector<SerialFrame>& Board::serial_frames() const { return parts_->frames; }

std::string Board::serial_text() const {
  std::string text;
  text.reserve(parts_->frames.size());
  for (const auto& f : parts_->frames) text.push_back(static_cast<char>(f.byte));
  return text;
}

std::size_t Board::frames_lost() const { return parts_->frames_lost; }

bool Board::led(Led led) const { return parts_->leds.at(static_cast<unsigned>(led)); }
const std::vector<LedChange>& Board::led_changes() const { return parts_->led_changes; }

bool Board::pin_level(char port, unsigned pin) const { return parts_->gpio[port_index(port)]->level(pin); }
const std::vector<PinChange>& Board::pin_changes() const { return parts_->pin_changes; }

std::vector<PinChange> Board::pin_changes(char port, unsigned pin) const {
  std::vector<PinChange> out;
  for (const auto& c : parts_->pin_changes)
    if (c.port == port && c.pin == pin) out.push_back(c);
  return out;
}

Scheduler& Board::scheduler() { return parts_->scheduler; }
Machine& Board::machine() { return parts_->machine; }
periph::Rcc& Board::rcc() { return parts_->rcc; }
periph::Pwr& Board::pwr() { return parts_->pwr; }
periph::Flash& Board::flash() { return parts_->flash; }
periph::Gpio& Board::gpio(char port) { return *parts_->gpio[port_index(port)]; }
periph::Syscfg& Board::syscfg() { return parts_->syscfg; }
periph::Exti& Board::exti() { return parts_->exti; }
periph::Usart& Board::usart3() { return parts_->usart3; }
const Faults& Board::faults() const { return parts_->faults; }

}  // namespace sim

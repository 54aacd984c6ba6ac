#include "chip/stm32f746.h"

#include "chip/adc_inputs.h"
#include "chip/dma_requests.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sim {
namespace {

unsigned port_index(char port) {
  if (port < 'A' || port > 'K') throw std::out_of_range(std::string("GPIO port ") + port + ": the chip has A to K");
  return static_cast<unsigned>(port - 'A');
}

std::string gpio_name(unsigned p) { return std::string("GPIO") + static_cast<char>('A' + p); }

// The addresses of the blocks on `bus`, from the first to the end of the last.
periph::DmaPorts::Range bus_range(chip::Bus bus) {
  periph::DmaPorts::Range r{0xFFFFFFFF, 0};
  for (const chip::BlockInfo& b : chip::register_blocks())
    if (b.bus == bus) {
      r.base = std::min(r.base, b.base);
      r.end = std::max<std::uint64_t>(r.end, std::uint64_t{b.base} + b.size);
    }
  return r;
}

// The bus whose RCC enable and reset registers hold a block's bits: throws for a block on a bus
// without them.
chip::Bus rcc_bus_of(const chip::BlockInfo& b) {
  if (!chip::has_rcc_bits(b.bus)) throw std::logic_error(std::string(b.name) + " has RCC bits but sits on no RCC bus");
  return b.bus;
}

// The NVIC lines of models that may share them: each source has its own level, the line is
// asserted while any of its sources is (TIM1 UP and TIM10 on 25, TIM8 UP and TIM13 on 44, TIM1
// BRK and TIM9 on 24, ...).
class SharedLines final : public InterruptLines {
 public:
  explicit SharedLines(InterruptLines& nvic) : nvic_(nvic) {}
  // A new source of NVIC line `line`.
  periph::IrqLine source(unsigned line) {
    sources_.push_back({line, false});
    return {this, static_cast<unsigned>(sources_.size() - 1)};
  }
  void set_irq_level(unsigned source, bool asserted) override {
    sources_.at(source).level = asserted;
    const unsigned line = sources_[source].line;
    bool any = false;
    for (const Source& s : sources_) any = any || (s.line == line && s.level);
    nvic_.set_irq_level(line, any);
  }

 private:
  struct Source {
    unsigned line;
    bool level;
  };
  InterruptLines& nvic_;
  std::vector<Source> sources_;
};

// A block on the bus while its RCC reset bit may hold it: the reset bit's rising edge resets the
// model (Parts::reset_line); while the bit stays set the block stays in reset, so writes are lost
// and reads give what the model holds, its reset state.
class HeldInReset final : public Peripheral {
 public:
  HeldInReset(periph::Device& model, std::function<bool()> held) : model_(model), held_(std::move(held)) {}
  std::string_view name() const override { return model_.name(); }
  std::uint32_t read(std::uint32_t offset) override { return model_.read(offset); }
  std::uint32_t read_lanes(std::uint32_t offset, std::uint32_t mask) override {
    return model_.read_lanes(offset, mask);
  }
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override {
    if (!held_()) model_.write(offset, value, mask);
  }
  bool read_is_stable(std::uint32_t offset) const override { return model_.read_is_stable(offset); }

 private:
  periph::Device& model_;
  std::function<bool()> held_;
};

// The voltage of an analogue input pin as the ADC samples it: a push-pull output (or an
// open-drain one pulling low) drives VDD or 0 V; otherwise the board's source if it has one, the
// level the board drives the pin to, the pull resistor (not in analog mode, where it is off), or
// 0 V. RM0385 asks for analog mode on a pin the ADC converts: a conversion of a pin in another
// mode is said once (the chip's digital input stage is then on the pin too).
class PinVoltage final : public periph::AnalogSource {
 public:
  PinVoltage(const periph::Gpio& port, char letter, unsigned pin, double vdd,
             std::function<void(const std::string&)> report)
      : port_(port), letter_(letter), pin_(pin), vdd_(vdd), report_(std::move(report)) {}
  double volts(Time t) const override {
    const periph::PinMode mode = port_.mode(pin_);
    if (mode != periph::PinMode::Analog && !reported_) {
      reported_ = true;
      report_(std::string("ADC: P") + letter_ + std::to_string(pin_) +
              " is converted while not in analog mode (RM0385 asks for MODER 11 on an ADC input)");
    }
    const bool high = port_.output_bit(pin_);
    if (mode == periph::PinMode::Output && !(port_.open_drain(pin_) && high)) return high ? vdd_ : 0;
    if (source) return source->volts(t);
    if (const auto level = port_.board_level(pin_)) return *level ? vdd_ : 0;
    if (mode == periph::PinMode::Input && port_.pull(pin_) != periph::Pull::None)
      return port_.pull(pin_) == periph::Pull::Up ? vdd_ : 0;
    return 0;
  }
  const periph::AnalogSource* source = nullptr;  // the board's

 private:
  const periph::Gpio& port_;
  char letter_;
  unsigned pin_;
  double vdd_;
  std::function<void(const std::string&)> report_;
  mutable bool reported_ = false;
};

}  // namespace

struct Stm32f746::Parts {
  Parts(Stm32f746& owner, Scheduler& s, std::uint64_t hse_hz, std::uint64_t lse_hz);

  periph::IrqLine irq(const chip::BlockInfo& b, unsigned i = 0) {
    if (i >= b.irq_count) throw std::logic_error(std::string(b.name) + " has no interrupt line " + std::to_string(i));
    return {&machine.interrupt_lines(), b.irqs[i]};
  }
  periph::Exti::Outputs exti_outputs() {
    periph::Exti::Outputs out{};
    for (unsigned line = 0; line < out.size(); ++line)
      out[line] = {&machine.interrupt_lines(), chip::kExtiLineIrq[line]};
    return out;
  }
  // Whether the block's RCC enable bit is set (always, for a block without one), and whether its
  // RCC reset bit holds it in reset (never, without one).
  std::function<bool()> clock_enabled(const chip::BlockInfo& b);
  // The NVIC line `irq` follows a model's request `line`; the core looks at it at once.
  void to_nvic(Line& line, periph::IrqLine irq) {
    line.subscribe([this, irq](bool level) {
      irq.set(level);
      if (level) scheduler.request_attention();
    });
  }
  std::function<bool()> held_in_reset(const chip::BlockInfo& b);
  // Maps `model` at its block, behind the block's clock gate, and gives it the notices.
  // `gate`, when given, stands for the block's enable bit (a block whose parts have several).
  void attach(const chip::BlockInfo& b, periph::Device& model, std::function<bool()> gate = {});
  void reset_line(chip::Bus bus, unsigned bit);

  // --- the U(S)ARTs' transmit lines ---
  void frame_started(unsigned n, const periph::UsartFrame& frame);
  // Every pin in an alternate function follows what drives it there (all of them, or those
  // `source` drives).
  void drive_pins(std::optional<std::size_t> source = std::nullopt);
  // --- the U(S)ARTs' receive lines ---
  // Each receiver's input follows the receive pins in its alternate function (all receivers,
  // or those with a receive pin at `port`/`pin`).
  void route_rx(std::optional<std::pair<unsigned, unsigned>> changed = std::nullopt);
  bool rx_input(unsigned n) const;

  Stm32f746& owner;
  Scheduler& scheduler;
  Machine machine{scheduler};
  periph::Rcc rcc;
  periph::Pwr pwr{scheduler};
  periph::Flash flash{scheduler};
  std::array<std::unique_ptr<periph::Gpio>, periph::kGpioPortCount> gpio;
  periph::Syscfg syscfg{scheduler};
  periph::Exti exti;
  std::unique_ptr<periph::ExtiMux> mux;
  std::array<std::unique_ptr<periph::Usart>, 8> usarts;
  periph::Dbgmcu dbgmcu;
  // The flash's information block, read-only, through its two interfaces.
  periph::SystemMemory system_memory{"SYSTEM MEMORY"};
  periph::SystemMemory system_memory_itcm{"SYSTEM MEMORY (ITCM)"};
  SharedLines timer_lines{machine.interrupt_lines()};
  std::array<std::unique_ptr<periph::Timer>, 14> timers;  // TIM1..TIM14
  periph::Crc crc;
  // The backup domain's blocks: the RTC with its backup registers, the backup SRAM.
  periph::Rtc rtc{scheduler};
  periph::BackupSram backup_sram;
  periph::Adc adc{scheduler};
  // The analogue input pins' voltages, as the ADCs sample them (chip/adc_inputs.h).
  std::vector<std::unique_ptr<PinVoltage>> analog_pins;
  std::array<std::unique_ptr<periph::Dma>, chip::kDmaControllers> dmas;  // DMA1, DMA2
  // The lines of a block's DMA request in the request map, where the block is modelled: the
  // request, and the inputs that take the DMA's acknowledge (a timer's update request, which
  // it ends) and its end of transfer (an ADC's, for DDS).
  struct DmaEnds {
    Line* request = nullptr;
    Line* acknowledged = nullptr;
    Line* last = nullptr;
  };
  DmaEnds dma_ends(const chip::DmaRoute& route);
  void connect_dma_requests();
  std::vector<std::unique_ptr<AnyOf>> dma_joins;  // inputs that several outputs drive
  // Each U(S)ART's transmit and receive pins (chip/pins.h).
  struct UsartPins {
    std::vector<chip::PinFunction> tx, rx;
  };
  std::array<UsartPins, 8> usart_pins;
  periph::Rng rng{scheduler};
  periph::Iwdg iwdg{scheduler};
  periph::Wwdg wwdg{scheduler};
  // The cause of the next system reset when a watchdog asks for it (else SYSRESETREQ's).
  std::optional<periph::ResetCause> reset_cause;
  void watchdog_reset(periph::ResetCause cause) {
    reset_cause = cause;
    machine.request_system_reset();
  }
  // Each transmitter's output: its level, or nullopt while it does not drive its pins.
  std::array<std::optional<bool>, 8> tx;
  std::array<std::unique_ptr<periph::Spi>, 6> spis;  // SPI1..SPI6
  std::array<std::unique_ptr<periph::I2c>, 4> i2cs;  // I2C1..I2C4
  // The SPIs' and I2Cs' signals, each with the pins that carry it (chip/pins.h).
  struct BusSignal {
    periph::PinSignal* signal;
    bool idle;  // what the block reads while no pin carries the signal
    std::vector<chip::PinFunction> pins;
  };
  std::vector<BusSignal> bus_signals;
  // What drives a pin in an alternate function: U(S)ART n's transmitter (sources 0..7), then
  // each bus signal (8 + its index): a level, or nullopt while it does not drive.
  std::optional<bool> source_level(std::size_t source) const;
  // Every pin some block drives in an alternate function, with the (AF code, source) pairs it
  // offers.
  struct AltPin {
    unsigned port;
    unsigned pin;
    std::vector<std::pair<unsigned, std::size_t>> functions;
  };
  std::vector<AltPin> alt_pins;
  void add_alt_pin(const chip::PinFunction& pf, std::size_t source);
  // The bus signals whose pins include each pin (port * 16 + pin).
  std::array<std::vector<std::size_t>, periph::kGpioPortCount * periph::kGpioPinCount> pin_signals;
  void add_bus_signal(periph::PinSignal& signal, std::string_view block, chip::Signal which);
  void route_bus_input(std::size_t k);
  void add_buses();

  struct Attached {
    const chip::BlockInfo* block;
    periph::Device* model;
  };
  std::vector<Attached> attached;
  std::vector<std::unique_ptr<HeldInReset>> holds;
  std::vector<std::function<void(const PinFrame&)>> pin_frame_listeners;
};

Stm32f746::Parts::Parts(Stm32f746& o, Scheduler& s, std::uint64_t hse_hz, std::uint64_t lse_hz)
    : owner(o),
      scheduler(s),
      rcc(s, hse_hz, irq(chip::block("RCC")), periph::OscillatorInputs{.lse_hz = lse_hz}),
      exti(s, exti_outputs()) {
  // Every register block of the chip on the bus; the models are mapped on theirs below, the
  // others read 0 and are reported once.
  for (const chip::BlockInfo& b : chip::register_blocks()) machine.declare_block(std::string(b.name), b.base, b.size);

  // The regulator's voltage scale follows the main PLL, the flash's wait states are checked
  // against HCLK; the core runs at HCLK.
  pwr.follow(rcc);
  flash.follow(rcc);
  machine.set_core_clock([this] { return rcc.hclk_hz(); });

  attach(chip::block("RCC"), rcc);
  // The flash interface programs and erases the machine's flash memory and takes the core's
  // stores to it; its interrupt is the FLASH line.
  attach(chip::block("FLASH"), flash);
  flash.attach_memory(machine.flash_array());
  machine.route_flash_stores(&flash);
  to_nvic(flash.irq(), irq(chip::block("FLASH")));
  attach(chip::block("PWR"), pwr);
  std::array<periph::Gpio*, periph::kGpioPortCount> ports{};
  for (unsigned p = 0; p < periph::kGpioPortCount; ++p) {
    gpio[p] = std::make_unique<periph::Gpio>(scheduler, p);
    ports[p] = gpio[p].get();
    attach(chip::block(gpio_name(p)), *gpio[p]);
    gpio[p]->add_configuration_listener([this] {
      drive_pins();
      route_rx();
      for (std::size_t k = 0; k < bus_signals.size(); ++k) route_bus_input(k);
    });
  }
  attach(chip::block("SYSCFG"), syscfg);
  attach(chip::block("EXTI"), exti);
  for (unsigned n = 1; n <= usarts.size(); ++n) {
    const chip::BlockInfo& b = chip::block(chip::kUsartNames[n - 1]);
    usart_pins[n - 1] = {chip::pins_of(b.name, chip::Signal::Tx), chip::pins_of(b.name, chip::Signal::Rx)};
    // USART1, 2, 3 and 6 have the synchronous and smartcard modes, UART4, 5, 7 and 8 not
    // (RM0385, "USART implementation").
    const auto variant = b.name.starts_with("USART") ? periph::UsartVariant::Usart : periph::UsartVariant::Uart;
    // The block's enable bit gates its kernel clock with its bus clock: with the bit clear the
    // U(S)ART stands still, whatever DCKCFGR2 selects.
    usarts[n - 1] = std::make_unique<periph::Usart>(scheduler, std::string(b.name), variant, irq(b),
                                                    [this, n, clocked = clock_enabled(b)] {
                                                      return clocked() ? rcc.usart_kernel_hz(n) : 0;
                                                    });
    attach(b, *usarts[n - 1]);
    usarts[n - 1]->add_frame_listener([this, n](const periph::UsartFrame& f) { frame_started(n, f); });
    usarts[n - 1]->add_line_listener([this, n](std::optional<bool> out) {
      tx[n - 1] = out;
      drive_pins(n - 1);
    });
  }
  // A kernel clock follows its selection, the bus prescalers, SYSCLK and the oscillators.
  rcc.add_clock_listener([this] {
    for (auto& u : usarts) u->kernel_clock_changed();
  });

  attach(chip::block("DBGMCU"), dbgmcu);
  attach(chip::block("CRC"), crc);
  // The RNG runs on the 48 MHz clock behind its enable bit, and checks it against HCLK.
  {
    const chip::BlockInfo& b = chip::block("RNG");
    attach(b, rng);
    to_nvic(rng.irq(), irq(b));
    const auto clocks = [this, clocked = clock_enabled(b)] {
      rng.clock().set(clocked() ? rcc.ck48_hz() : 0);
      rng.hclk().set(rcc.hclk_hz());
    };
    rcc.add_clock_listener(clocks);
    rcc.ck48_clock().subscribe([clocks](std::uint64_t) { clocks(); });
    clocks();
  }

  // The ADCs: one block of three converters, each on PCLK2 behind its own enable bit (RCC
  // APB2ENR ADC1EN 8, ADC2EN 9, ADC3EN 10; the table's row has ADC1's), the common registers
  // behind any of them; their interrupt on NVIC line 18; their pin channels from the table of
  // analogue inputs; their DMA requests reach DMA2 with the other blocks' (connect_dma_requests).
  // Their external triggers (timers' TRGO and capture/compare, EXTI line 11) have no source yet.
  {
    const chip::BlockInfo& b = chip::block("ADC1/ADC2/ADC3");
    constexpr unsigned kAdc1En = 8;
    const auto enabled = [this](unsigned n) { return rcc.enabled(chip::Bus::Apb2, kAdc1En + n); };
    attach(b, adc, [enabled] { return enabled(0) || enabled(1) || enabled(2); });
    to_nvic(adc.irq_output(), irq(b));
    const auto clocks = [this, enabled] {
      for (unsigned n = 0; n < periph::adc::kUnitCount; ++n) adc.clock_input(n).set(enabled(n) ? rcc.pclk2_hz() : 0);
    };
    rcc.add_clock_listener(clocks);
    clocks();
    for (const chip::AdcInput& in : chip::adc_inputs()) {
      analog_pins.push_back(std::make_unique<PinVoltage>(*gpio[port_index(in.port)], in.port, in.pin, adc.supply().vdda,
                                                         [this](const std::string& m) { owner.report(m); }));
      for (unsigned n = 0; n < periph::adc::kUnitCount; ++n)
        if (in.converters & (1u << n)) adc.set_input(n, in.channel, analog_pins.back().get());
    }
  }

  // The backup domain: RTCCLK and BDRST from the RCC, the write access (DBP) from PWR; the RTC's
  // alarm, tamper/timestamp and wake-up outputs on EXTI lines 17, 21 and 22 (RM0385, "EXTI
  // lines"), which reach the NVIC as RTC_Alarm (41), TAMP_STAMP (2) and RTC_WKUP (3).
  attach(chip::block("RTC/BKP"), rtc);
  attach(chip::block("BKPSRAM"), backup_sram);
  connect(rcc.rtc_clock(), rtc.clock_input());
  connect(rcc.backup_reset(), rtc.backup_reset_input());
  connect(pwr.backup_access(), rtc.backup_access_input());
  connect(pwr.backup_access(), backup_sram.backup_access_input());
  const std::pair<Line*, unsigned> rtc_lines[] = {
      {&rtc.alarm_output(), 17}, {&rtc.tamper_stamp_output(), 21}, {&rtc.wakeup_output(), 22}};
  for (const auto& [line, exti_line] : rtc_lines)
    line->subscribe([this, n = exti_line](bool level) { exti.set_line_level(n, level); });
  attach(chip::block("SYSTEM MEMORY"), system_memory);
  attach(chip::block("SYSTEM MEMORY (ITCM)"), system_memory_itcm);

  // The timers, on the timer clock of their APB behind their enable bit; TIM1 and TIM8 raise the
  // update interrupt on their UP line (the second of theirs), the others on their one line.
  for (unsigned n = 1; n <= timers.size(); ++n) {
    const chip::BlockInfo& b = chip::block("TIM" + std::to_string(n));
    const periph::TimerKind kind = periph::timer_kind(n);
    const unsigned up = kind.family == periph::TimerFamily::Advanced ? 1 : 0;
    if (up >= b.irq_count) throw std::logic_error(std::string(b.name) + " has no update interrupt line");
    timers[n - 1] = std::make_unique<periph::Timer>(
        scheduler, std::string(b.name), kind, timer_lines.source(b.irqs[up]),
        [this, bus = rcc_bus_of(b), clocked = clock_enabled(b)] { return clocked() ? rcc.timer_clock_hz(bus) : 0; });
    attach(b, *timers[n - 1]);
  }
  rcc.add_clock_listener([this] {
    for (auto& t : timers) t->clock_changed();
  });

  // The DMA controllers on HCLK behind their enable bits, their streams' interrupts on their
  // NVIC lines; the requests of the modelled blocks reach them below (connect_dma_requests).
  // RM0385's system architecture: DMA1's peripheral port is wired to APB1 alone (its requests
  // all come from APB1 blocks; only DMA2 does memory to memory), DMA2's and both memory ports
  // to the bus matrix.
  for (unsigned n = 1; n <= dmas.size(); ++n) {
    const chip::BlockInfo& b = chip::block("DMA" + std::to_string(n));
    periph::DmaPorts ports;
    ports.apb1 = bus_range(chip::Bus::Apb1);
    ports.apb2 = bus_range(chip::Bus::Apb2);
    if (n == 1) ports.peripheral_port = ports.apb1;
    dmas[n - 1] = std::make_unique<periph::Dma>(scheduler, std::string(b.name), machine.system_bus(), ports);
    periph::Dma& dma = *dmas[n - 1];
    attach(b, dma);
    for (unsigned s = 0; s < chip::kDmaStreams; ++s)
      dma.interrupt(s).subscribe([line = irq(b, s)](bool level) { line.set(level); });
    const auto clocks = [this, &dma, clocked = clock_enabled(b)] {
      dma.pclk1().set(rcc.pclk1_hz());
      dma.pclk2().set(rcc.pclk2_hz());
      dma.hclk().set(clocked() ? rcc.hclk_hz() : 0);
    };
    clocks();
    rcc.add_clock_listener(clocks);
  }

  for (unsigned n = 1; n <= usarts.size(); ++n)
    for (const chip::PinFunction& pf : usart_pins[n - 1].tx) add_alt_pin(pf, n - 1);
  add_buses();
  connect_dma_requests();

  for (unsigned p = 0; p < periph::kGpioPortCount; ++p)
    gpio[p]->add_listener([this, p](unsigned pin, bool, Time) {
      route_rx(std::pair{p, pin});
      for (std::size_t k : pin_signals[p * periph::kGpioPinCount + pin]) route_bus_input(k);
    });

  // Pin levels reach EXTI lines 0..15 through the SYSCFG selection.
  mux = std::make_unique<periph::ExtiMux>(ports, syscfg, exti);

  // The watchdogs: the IWDG on the LSI, which it forces on while it runs; the WWDG on PCLK1
  // behind its enable bit, its early wakeup on its line. Either resets the whole chip, which
  // RCC_CSR records as their cause; a core that locks up with one of them active is reset by it.
  attach(chip::block("IWDG"), iwdg);
  connect(rcc.lsi_clock(), iwdg.lsi());
  connect(iwdg.lsi_request(), rcc.lsi_forced());
  iwdg.reset_request().subscribe([this](bool asked) {
    if (asked) watchdog_reset(periph::ResetCause::IndependentWatchdog);
  });
  {
    const chip::BlockInfo& b = chip::block("WWDG");
    attach(b, wwdg);
    to_nvic(wwdg.irq(), irq(b));
    const auto clock = [this, clocked = clock_enabled(b)] { wwdg.pclk().set(clocked() ? rcc.pclk1_hz() : 0); };
    rcc.add_clock_listener(clock);
    clock();
    wwdg.reset_request().subscribe([this](bool asked) {
      if (asked) watchdog_reset(periph::ResetCause::WindowWatchdog);
    });
  }
  machine.lockup_ends_in_reset = [this] { return iwdg.running() || wwdg.active(); };

  rcc.add_reset_listener([this](chip::Bus bus, unsigned bit) { reset_line(bus, bit); });
  machine.on_system_reset = [this] {
    owner.reset_blocks(std::exchange(reset_cause, std::nullopt).value_or(periph::ResetCause::Software));
  };
}

std::function<bool()> Stm32f746::Parts::clock_enabled(const chip::BlockInfo& b) {
  if (b.enable < 0) return [] { return true; };
  return [this, bus = rcc_bus_of(b), bit = static_cast<unsigned>(b.enable)] { return rcc.enabled(bus, bit); };
}

std::function<bool()> Stm32f746::Parts::held_in_reset(const chip::BlockInfo& b) {
  if (b.reset < 0) return [] { return false; };
  return [this, bus = rcc_bus_of(b), bit = static_cast<unsigned>(b.reset)] { return rcc.held_in_reset(bus, bit); };
}

void Stm32f746::Parts::attach(const chip::BlockInfo& b, periph::Device& model, std::function<bool()> gate) {
  Peripheral* mapped = &model;
  if (b.reset >= 0) {
    holds.push_back(std::make_unique<HeldInReset>(model, held_in_reset(b)));
    mapped = holds.back().get();
  }
  if (!gate && b.enable >= 0) gate = clock_enabled(b);
  machine.map(b.base, b.size, *mapped, gate);
  model.set_notices([this](const std::string& m) { owner.report(m); }, b.base);
  attached.push_back({&b, &model});
}

void Stm32f746::Parts::reset_line(chip::Bus bus, unsigned bit) {
  for (const Attached& a : attached)
    if (a.block->reset == static_cast<int>(bit) && a.block->bus == bus) a.model->reset();
}

void Stm32f746::Parts::frame_started(unsigned n, const periph::UsartFrame& frame) {
  if (frame.kind == periph::UsartFrame::Kind::Abort) return;
  for (const chip::PinFunction& pf : usart_pins[n - 1].tx) {
    const periph::Gpio& port = *gpio[port_index(pf.port)];
    if (port.mode(pf.pin) != periph::PinMode::Alternate || port.alternate_function(pf.pin) != pf.af) continue;
    const PinFrame pin_frame{n, pf.port, pf.pin, frame};
    for (auto& listener : pin_frame_listeners) listener(pin_frame);
  }
}

std::optional<bool> Stm32f746::Parts::source_level(std::size_t source) const {
  if (source < tx.size()) return tx[source];
  const periph::PinSignal& s = *bus_signals[source - tx.size()].signal;
  return s.drive.level() ? std::optional<bool>(s.out.level()) : std::nullopt;
}

void Stm32f746::Parts::add_alt_pin(const chip::PinFunction& pf, std::size_t source) {
  const unsigned port = port_index(pf.port);
  auto it = std::find_if(alt_pins.begin(), alt_pins.end(),
                         [&](const AltPin& t) { return t.port == port && t.pin == pf.pin; });
  if (it == alt_pins.end()) it = alt_pins.insert(alt_pins.end(), AltPin{port, pf.pin, {}});
  it->functions.emplace_back(pf.af, source);
}

void Stm32f746::Parts::drive_pins(std::optional<std::size_t> source) {
  // A pin can carry one of several blocks (PC10: USART3 in AF7, UART4 in AF8, SPI3_SCK in AF6);
  // its AF code says which, if any. A pin whose block does not drive it (a transmitter with UE
  // or TE clear, an SPI or I2C not enabled) is left to its pull resistor and the board, as an
  // alternate-function pin with its peripheral's output off.
  for (const AltPin& candidate : alt_pins) {
    if (source && std::none_of(candidate.functions.begin(), candidate.functions.end(),
                               [&](const auto& f) { return f.second == *source; }))
      continue;
    periph::Gpio& port = *gpio[candidate.port];
    std::optional<bool> drive;
    if (port.mode(candidate.pin) == periph::PinMode::Alternate) {
      const unsigned af = port.alternate_function(candidate.pin);
      for (const auto& [code, from] : candidate.functions)
        if (code == af) drive = source_level(from);
    }
    port.set_alternate_output(candidate.pin, drive);
  }
}

void Stm32f746::Parts::add_bus_signal(periph::PinSignal& signal, std::string_view block, chip::Signal which) {
  const std::size_t k = bus_signals.size();
  bus_signals.push_back({&signal, signal.in.level(), chip::pins_of(block, which)});
  for (const chip::PinFunction& pf : bus_signals[k].pins) {
    add_alt_pin(pf, tx.size() + k);
    pin_signals[port_index(pf.port) * periph::kGpioPinCount + pf.pin].push_back(k);
  }
  const auto drive = [this, k](bool) { drive_pins(tx.size() + k); };
  signal.out.subscribe(drive);
  signal.drive.subscribe(drive);
}

void Stm32f746::Parts::route_bus_input(std::size_t k) {
  // The block reads the pins in its alternate function, as IDR reads them (a floating pin reads
  // low); low while any of them is (the manual does not say how several combine); its idle
  // level with none.
  const BusSignal& b = bus_signals[k];
  bool any = false, level = true;
  for (const chip::PinFunction& pf : b.pins) {
    const periph::Gpio& port = *gpio[port_index(pf.port)];
    if (port.mode(pf.pin) != periph::PinMode::Alternate || port.alternate_function(pf.pin) != pf.af) continue;
    any = true;
    level = level && port.level(pf.pin);
  }
  b.signal->in.set(any ? level : b.idle);
}

Stm32f746::Parts::DmaEnds Stm32f746::Parts::dma_ends(const chip::DmaRoute& r) {
  // The instance number n of a block named `prefix`n, 0 for another name.
  const auto number = [&r](std::string_view prefix) {
    unsigned n = 0;
    if (!r.block.starts_with(prefix) || r.block.size() == prefix.size()) return 0u;
    for (const char c : r.block.substr(prefix.size())) {
      if (c < '0' || c > '9') return 0u;
      n = 10 * n + static_cast<unsigned>(c - '0');
    }
    return n;
  };
  const auto tx_rx = [&r](Line& tx, Line& rx) {
    return DmaEnds{r.request == "TX" ? &tx : r.request == "RX" ? &rx : nullptr};
  };
  for (unsigned n = 1; n <= usarts.size(); ++n)
    if (r.block == chip::kUsartNames[n - 1])
      return tx_rx(usarts[n - 1]->dma_tx_request(), usarts[n - 1]->dma_rx_request());
  if (const unsigned n = number("SPI"); n >= 1 && n <= spis.size())
    return tx_rx(spis[n - 1]->tx_dma, spis[n - 1]->rx_dma);
  if (const unsigned n = number("I2C"); n >= 1 && n <= i2cs.size())
    return tx_rx(i2cs[n - 1]->tx_dma, i2cs[n - 1]->rx_dma);
  if (const unsigned n = number("ADC"); n >= 1 && n <= periph::adc::kUnitCount && r.request.empty())
    return {&adc.dma_request(n - 1), nullptr, &adc.dma_last_transfer_input(n - 1)};
  if (const unsigned n = number("TIM"); n >= 1 && n <= timers.size() && r.request == "UP")
    return {&timers[n - 1]->update_dma_request(), &timers[n - 1]->update_dma_acknowledge()};
  return {};
}

void Stm32f746::Parts::connect_dma_requests() {
  // Each input with the outputs that drive it, in the order of the request map: a stream's
  // channel takes the OR of the requests in its cell; a block's acknowledge or end-of-transfer
  // input the OR of those of every stream its request reaches.
  std::vector<std::pair<Line*, std::vector<Line*>>> inputs;
  const auto feed = [&inputs](Line& input, Line& output) {
    auto it = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) { return i.first == &input; });
    if (it == inputs.end()) it = inputs.insert(inputs.end(), {&input, {}});
    it->second.push_back(&output);
  };
  for (const chip::DmaRoute& r : chip::dma_routes()) {
    const DmaEnds ends = dma_ends(r);
    if (ends.request == nullptr) continue;
    periph::Dma& dma = *dmas[r.controller - 1];
    feed(dma.request(r.stream, r.channel), *ends.request);
    if (ends.acknowledged != nullptr) feed(*ends.acknowledged, dma.acknowledge(r.stream, r.channel));
    if (ends.last != nullptr) feed(*ends.last, dma.last_transfer(r.stream, r.channel));
  }
  for (const auto& [input, outputs] : inputs) {
    if (outputs.size() == 1) {
      connect(*outputs.front(), *input);
      continue;
    }
    dma_joins.push_back(std::make_unique<AnyOf>(input->name()));
    for (Line* output : outputs) dma_joins.back()->add(*output);
    connect(dma_joins.back()->output(), *input);
  }
}

void Stm32f746::Parts::add_buses() {
  using chip::Signal;
  // SPI1..3 have the I2S mode, SPI4..6 not (RM0385, "SPI implementation"); each runs on its
  // APB's clock behind its enable bit.
  for (unsigned n = 1; n <= spis.size(); ++n) {
    const std::string name = "SPI" + std::to_string(n);
    const chip::BlockInfo& b = chip::instance_block(name);
    auto& spi = spis[n - 1] =
        std::make_unique<periph::Spi>(scheduler, name,
                                      n <= 3 ? periph::SpiVariant::WithI2s : periph::SpiVariant::SpiOnly);
    attach(b, *spi);
    to_nvic(spi->irq, irq(b));
    add_bus_signal(spi->sck, name, Signal::Sck);
    add_bus_signal(spi->miso, name, Signal::Miso);
    add_bus_signal(spi->mosi, name, Signal::Mosi);
    add_bus_signal(spi->nss, name, Signal::Nss);
    const auto clock = [this, s = spi.get(), bus = rcc_bus_of(b), clocked = clock_enabled(b)] {
      s->clock.set(clocked() ? (bus == chip::Bus::Apb1 ? rcc.pclk1_hz() : rcc.pclk2_hz()) : 0);
    };
    rcc.add_clock_listener(clock);
    clock();
  }
  // The I2Cs: the event interrupt on the first line of theirs, the error one on the second; the
  // kernel clock of DCKCFGR2 behind the enable bit.
  for (unsigned n = 1; n <= i2cs.size(); ++n) {
    const std::string name = "I2C" + std::to_string(n);
    const chip::BlockInfo& b = chip::instance_block(name);
    auto& i2c = i2cs[n - 1] = std::make_unique<periph::I2c>(scheduler, name);
    attach(b, *i2c);
    to_nvic(i2c->event_irq, irq(b, 0));
    to_nvic(i2c->error_irq, irq(b, 1));
    add_bus_signal(i2c->scl, name, Signal::Scl);
    add_bus_signal(i2c->sda, name, Signal::Sda);
    const auto clock = [this, i = i2c.get(), n, clocked = clock_enabled(b)] {
      i->clock.set(clocked() ? rcc.i2c_kernel_hz(n) : 0);
    };
    rcc.add_clock_listener(clock);
    clock();
  }
}

bool Stm32f746::Parts::rx_input(unsigned n) const {
  // The receiver sees a pin only in alternate-function mode with the U(S)ART's code selected,
  // and only while something sets its level: the board (the far end of a line) or a pull
  // resistor. A floating pin (no driver, no pull) is left out: the chip's level there is
  // undefined noise, and the model gives no frames from it. With no pin, the receiver's input
  // stays idle (high). When several pins are routed the line is low while any of them is (a
  // choice: the manual does not say how it combines them).
  bool level = true;
  for (const chip::PinFunction& pf : usart_pins[n - 1].rx) {
    const periph::Gpio& port = *gpio[port_index(pf.port)];
    if (port.mode(pf.pin) != periph::PinMode::Alternate || port.alternate_function(pf.pin) != pf.af) continue;
    if (!port.board_level(pf.pin) && port.pull(pf.pin) == periph::Pull::None) continue;
    level = level && port.level(pf.pin);
  }
  return level;
}

void Stm32f746::Parts::route_rx(std::optional<std::pair<unsigned, unsigned>> changed) {
  for (unsigned n = 1; n <= usarts.size(); ++n) {
    if (changed) {
      const auto& pins = usart_pins[n - 1].rx;
      if (std::none_of(pins.begin(), pins.end(), [&](const chip::PinFunction& pf) {
            return port_index(pf.port) == changed->first && pf.pin == changed->second;
          }))
        continue;
    }
    usarts[n - 1]->rx_input(rx_input(n));
  }
}

// --- Stm32f746 ---

Stm32f746::Stm32f746(Scheduler& scheduler, std::uint64_t hse_hz, std::uint64_t lse_hz)
    : parts_(std::make_unique<Parts>(*this, scheduler, hse_hz, lse_hz)) {}
Stm32f746::~Stm32f746() = default;

Machine& Stm32f746::machine() { return parts_->machine; }
periph::Rcc& Stm32f746::rcc() { return parts_->rcc; }
periph::Pwr& Stm32f746::pwr() { return parts_->pwr; }
periph::Flash& Stm32f746::flash() { return parts_->flash; }
periph::Gpio& Stm32f746::gpio(char port) { return *parts_->gpio[port_index(port)]; }
periph::Syscfg& Stm32f746::syscfg() { return parts_->syscfg; }
periph::Exti& Stm32f746::exti() { return parts_->exti; }

periph::Usart& Stm32f746::usart(unsigned n) {
  if (n < 1 || n > parts_->usarts.size()) throw std::out_of_range("no U(S)ART" + std::to_string(n) + " (1..8)");
  return *parts_->usarts[n - 1];
}

periph::Dbgmcu& Stm32f746::dbgmcu() { return parts_->dbgmcu; }
periph::SystemMemory& Stm32f746::system_memory() { return parts_->system_memory; }

periph::Spi& Stm32f746::spi(unsigned n) {
  if (n < 1 || n > parts_->spis.size()) throw std::out_of_range("no SPI" + std::to_string(n) + " (1..6)");
  return *parts_->spis[n - 1];
}

periph::I2c& Stm32f746::i2c(unsigned n) {
  if (n < 1 || n > parts_->i2cs.size()) throw std::out_of_range("no I2C" + std::to_string(n) + " (1..4)");
  return *parts_->i2cs[n - 1];
}

periph::Timer& Stm32f746::timer(unsigned n) {
  if (n < 1 || n > parts_->timers.size()) throw std::out_of_range("no TIM" + std::to_string(n) + " (1..14)");
  return *parts_->timers[n - 1];
}

periph::Crc& Stm32f746::crc() { return parts_->crc; }
periph::Rng& Stm32f746::rng() { return parts_->rng; }
periph::Iwdg& Stm32f746::iwdg() { return parts_->iwdg; }
periph::Wwdg& Stm32f746::wwdg() { return parts_->wwdg; }
periph::Rtc& Stm32f746::rtc() { return parts_->rtc; }
periph::BackupSram& Stm32f746::backup_sram() { return parts_->backup_sram; }
periph::Adc& Stm32f746::adc() { return parts_->adc; }

void Stm32f746::set_analog_input(char port, unsigned pin, const periph::AnalogSource* source) {
  const auto inputs = chip::adc_inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].port == port && inputs[i].pin == pin) {
      parts_->analog_pins[i]->source = source;
      return;
    }
  throw std::invalid_argument(std::string("P") + port + std::to_string(pin) + " is no ADC input");
}

periph::Dma& Stm32f746::dma(unsigned n) {
  if (n < 1 || n > parts_->dmas.size()) throw std::out_of_range("no DMA" + std::to_string(n) + " (1, 2)");
  return *parts_->dmas[n - 1];
}

void Stm32f746::add_pin_frame_listener(std::function<void(const PinFrame&)> listener) {
  parts_->pin_frame_listeners.push_back(std::move(listener));
}

void Stm32f746::report(const std::string& message) {
  if (parts_->machine.on_report) parts_->machine.on_report(message);
}

void Stm32f746::reset_blocks(periph::ResetCause cause) {
  // The RCC first: the models that follow its clocks (PWR's voltage scale) see them at reset.
  parts_->rcc.reset(cause);
  for (const auto& a : parts_->attached)
    if (a.model != &parts_->rcc) a.model->reset();
  // The option loader: the watchdogs the option bytes select as hardware ones start with the
  // reset (RM0385 option bytes: IWDG_SW, WWDG_SW).
  if (parts_->flash.hardware_iwdg()) parts_->iwdg.start();
  if (parts_->flash.hardware_wwdg()) parts_->wwdg.activate();
}

const periph::Device* Stm32f746::model_at(std::uint32_t address) const {
  for (const auto& a : parts_->attached)
    if (address - a.block->base < a.block->size) return a.model;
  return nullptr;
}

std::vector<Stm32f746::Model> Stm32f746::models() const {
  std::vector<Model> out;
  for (const auto& a : parts_->attached) out.push_back({a.block, a.model});
  return out;
}

}  // namespace sim

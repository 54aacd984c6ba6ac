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

// The wake-up pins WKUP1..WKUP6 of the F746 (datasheet DS10916, pin definitions: PA0-WKUP1,
// PA2-WKUP2, PC1-WKUP3, PC13-WKUP4, PI8-WKUP5, PI11-WKUP6).
constexpr std::pair<char, unsigned> kWakeupPins[] = {{'A', 0}, {'A', 2}, {'C', 1}, {'C', 13}, {'I', 8}, {'I', 11}};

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

// A block on the bus while its RCC reset bit may hold it: the reset line's rise resets the model
// (Parts::attach); while the line stays high the block stays in reset, so writes are lost and
// reads give what the model holds, its reset state.
class HeldInReset final : public Peripheral {
 public:
  HeldInReset(periph::Device& model, const Line& held) : model_(model), held_(held) {}
  std::string_view name() const override { return model_.name(); }
  std::uint32_t read(std::uint32_t offset) override { return model_.read(offset); }
  std::uint32_t read_lanes(std::uint32_t offset, std::uint32_t mask) override {
    return model_.read_lanes(offset, mask);
  }
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override {
    if (!held_.level()) model_.write(offset, value, mask);
  }
  bool read_is_stable(std::uint32_t offset) const override { return model_.read_is_stable(offset); }

 private:
  periph::Device& model_;
  const Line& held_;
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

  // Maps `model` at its block, behind the block's clock gate and reset line, gives it the
  // notices, and connects its ports from the block's row: its interrupt requests to the NVIC's
  // inputs of the row's lines, its clock input to the RCC's clock of the block. `gate`, when
  // given, stands for the block's enable bit (a block whose parts have several).
  void attach(const chip::BlockInfo& b, periph::Device& model, const Line* gate = nullptr);
  periph::Device* model_of(std::string_view instance) const;

  // --- the pins' alternate functions (chip/pins.h) ---
  // One entry of the pin table whose block has a model with that signal.
  struct Route {
    periph::Gpio* gpio;
    unsigned pin;
    Line* selected;  // the pin is in alternate-function mode with the entry's code
    periph::PinSignal* signal;
  };
  // A pin with the routes through it, and a signal with its routes.
  struct RoutedPin {
    periph::Gpio* gpio;
    unsigned pin;
    std::vector<const Route*> routes;
  };
  struct RoutedSignal {
    periph::PinSignal* signal;
    bool idle;              // the level of `in` while no pin carries the signal
    bool ignores_floating;  // a U(S)ART's line: a floating pin is left out (see follow_pins)
    std::vector<const Route*> routes;
  };
  void route_pins();
  void drive_pin(const RoutedPin& p);
  void follow_pins(const RoutedSignal& s);
  void frame_started(unsigned n, const periph::UsartFrame& frame);

  Stm32f746& owner;
  Scheduler& scheduler;
  Machine machine{scheduler};
  periph::Rcc rcc;
  periph::Pwr pwr{scheduler};
  periph::Flash flash{scheduler};
  std::array<std::unique_ptr<periph::Gpio>, periph::kGpioPortCount> gpio;
  periph::Syscfg syscfg{scheduler};
  periph::Exti exti{scheduler};
  std::array<std::unique_ptr<periph::Usart>, 8> usarts;
  periph::Dbgmcu dbgmcu;
  // The flash's information block, read-only, through its two interfaces.
  periph::SystemMemory system_memory{"SYSTEM MEMORY"};
  periph::SystemMemory system_memory_itcm{"SYSTEM MEMORY (ITCM)"};
  std::array<std::unique_ptr<periph::Timer>, 14> timers;  // TIM1..TIM14
  periph::Crc crc;
  periph::Rng rng{scheduler};
  // The backup domain's blocks: the RTC with its backup registers, the backup SRAM.
  periph::Rtc rtc{scheduler};
  periph::BackupSram backup_sram;
  periph::Adc adc{scheduler};
  AnyOf adc_gate{"ADC1EN | ADC2EN | ADC3EN"};
  // The analogue input pins' voltages, as the ADCs sample them (chip/adc_inputs.h).
  std::vector<std::unique_ptr<PinVoltage>> analog_pins;
  std::array<std::unique_ptr<periph::Dma>, chip::kDmaControllers> dmas;  // DMA1, DMA2
  void connect_dma_requests();
  std::vector<std::unique_ptr<AnyOf>> dma_joins;  // inputs that several outputs drive
  periph::Iwdg iwdg{scheduler};
  periph::Wwdg wwdg{scheduler};
  // The cause of the next system reset when a watchdog asks for it (else SYSRESETREQ's).
  std::optional<periph::ResetCause> reset_cause;
  void watchdog_reset(periph::ResetCause cause) {
    reset_cause = cause;
    machine.request_system_reset();
  }
  // --- the low-power modes ---
  void add_low_power();
  AnyOf exti_events{"EXTI events"};        // the core's RXEV
  AnyOf exti_pending{"EXTI pending"};      // a pending line keeps the chip out of Stop
  AnyOf rtc_events{"RTC wake-up events"};  // PWR's internal wake-up line
  // Standby switches the 1.2 V domain off: every block but the backup domain's, the RCC's and
  // PWR's own (their registers are in the VDD domain), DBGMCU's and the IWDG, which runs on the
  // LSI, loses its state; the RAM its contents, the backup SRAM too unless the backup regulator
  // runs.
  void power_down();
  std::array<std::unique_ptr<periph::Spi>, 6> spis;  // SPI1..SPI6
  std::array<std::unique_ptr<periph::I2c>, 4> i2cs;  // I2C1..I2C4

  struct Attached {
    const chip::BlockInfo* block;
    periph::Device* model;
  };
  std::vector<Attached> attached;
  std::vector<std::unique_ptr<HeldInReset>> holds;
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<std::unique_ptr<RoutedPin>> routed_pins;
  std::vector<std::unique_ptr<RoutedSignal>> routed_signals;
  // Each U(S)ART's transmit pins, with the line that says a pin carries it.
  std::array<std::vector<std::pair<chip::PinFunction, const Line*>>, 8> tx_pins;
  Events<PinFrame> pin_frames{"pin frames"};
};

Stm32f746::Parts::Parts(Stm32f746& o, Scheduler& s, std::uint64_t hse_hz, std::uint64_t lse_hz)
    : owner(o), scheduler(s), rcc(s, hse_hz, periph::OscillatorInputs{.lse_hz = lse_hz}) {
  // Every register block of the chip on the bus; the models are mapped on theirs below, the
  // others read 0 and are reported once.
  for (const chip::BlockInfo& b : chip::register_blocks()) machine.declare_block(std::string(b.name), b.base, b.size);

  // The core runs at HCLK. The regulator's voltage scale follows the main PLL, HCLK and SYSCLK are
  // checked against it, and it guards the backup domain (DBP); the flash's wait states are
  // checked against HCLK.
  connect(rcc.hclk(), machine.core_clock());
  connect(rcc.pll_on(), pwr.pll_on());
  connect(rcc.sysclk_from_pll(), pwr.sysclk_from_pll());
  connect(rcc.sysclk(), pwr.sysclk());
  connect(rcc.hclk(), pwr.hclk());
  connect(pwr.backup_access(), rcc.backup_domain_writable());
  connect(rcc.hclk(), flash.hclk());

  attach(chip::block("RCC"), rcc);
  // The flash interface programs and erases the machine's flash memory and takes the core's
  // stores to it; its interrupt is the FLASH line.
  attach(chip::block("FLASH"), flash);
  flash.attach_memory(machine.flash_array());
  machine.route_flash_stores(&flash);
  attach(chip::block("PWR"), pwr);
  for (unsigned p = 0; p < periph::kGpioPortCount; ++p) {
    gpio[p] = std::make_unique<periph::Gpio>(scheduler, p);
    attach(chip::block(gpio_name(p)), *gpio[p]);
  }
  attach(chip::block("SYSCFG"), syscfg);
  attach(chip::block("EXTI"), exti);
  for (unsigned n = 1; n <= usarts.size(); ++n) {
    const chip::BlockInfo& b = chip::block(chip::kUsartNames[n - 1]);
    // USART1, 2, 3 and 6 have the synchronous and smartcard modes, UART4, 5, 7 and 8 not
    // (RM0385, "USART implementation").
    const auto variant = b.name.starts_with("USART") ? periph::UsartVariant::Usart : periph::UsartVariant::Uart;
    usarts[n - 1] = std::make_unique<periph::Usart>(scheduler, std::string(b.name), variant);
    attach(b, *usarts[n - 1]);
    usarts[n - 1]->frames().subscribe([this, n](const periph::UsartFrame& f) { frame_started(n, f); });
  }
  attach(chip::block("DBGMCU"), dbgmcu);
  attach(chip::block("CRC"), crc);
  // The RNG runs on the 48 MHz clock behind its enable bit, and checks it against HCLK.
  // The RNG runs on the 48 MHz clock behind its enable bit, and checks it against HCLK.
  attach(chip::block("RNG"), rng);
  connect(rcc.hclk(), rng.hclk());

  // The ADCs: one block of three converters, each on PCLK2 behind its own enable bit (RCC
  // APB2ENR ADC1EN 8, ADC2EN 9, ADC3EN 10; the table's row has ADC1's), the common registers
  // behind any of them; their interrupt on NVIC line 18; their pin channels from the table of
  // analogue inputs; their DMA requests reach DMA2 with the other blocks' (connect_dma_requests).
  // Their external triggers are wired with the timers, below.
  {
    constexpr unsigned kAdc1En = 8;
    for (unsigned n = 0; n < periph::adc::kUnitCount; ++n) {
      adc_gate.add(rcc.enable_line(chip::Bus::Apb2, kAdc1En + n));
      connect(rcc.gated_clock(chip::Bus::Apb2, kAdc1En + n, rcc.pclk2()), adc.clock_input(n));
    }
    attach(chip::block("ADC1/ADC2/ADC3"), adc, &adc_gate.output());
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
  connect(rtc.alarm_output(), exti.input(17));
  connect(rtc.tamper_stamp_output(), exti.input(21));
  connect(rtc.wakeup_output(), exti.input(22));
  attach(chip::block("SYSTEM MEMORY"), system_memory);
  attach(chip::block("SYSTEM MEMORY (ITCM)"), system_memory_itcm);
  for (unsigned n = 1; n <= timers.size(); ++n) {
    timers[n - 1] = std::make_unique<periph::Timer>(scheduler, "TIM" + std::to_string(n), periph::timer_kind(n));
    attach(chip::block("TIM" + std::to_string(n)), *timers[n - 1]);
  }

  // The ADCs' external triggers (ADC_CR2 EXTSEL, JEXTSEL): the timers' TRGO and TRGO2 outputs, and
  // EXTI line 11 (the pin SYSCFG EXTICR3 selects for it). The timers' capture/compare events are
  // not modelled: those triggers stay unwired, and choosing one is reported.
  const auto adc_trigger_source = [this](std::string_view name) -> Line* {
    if (name == "EXTI11") return &syscfg.exti_line(11);
    const std::size_t trgo = name.find("_TRGO");
    if (!name.starts_with("TIM") || trgo == std::string_view::npos) return nullptr;
    const unsigned n = static_cast<unsigned>(std::stoul(std::string(name.substr(3, trgo - 3))));
    return name.ends_with("TRGO2") ? &timers.at(n - 1)->trgo2() : &timers.at(n - 1)->trgo();
  };
  for (const auto group : {periph::AdcUnit::Group::Regular, periph::AdcUnit::Group::Injected})
    for (unsigned code = 0; code < 16; ++code)
      if (Line* source = adc_trigger_source(periph::Adc::trigger_name(group, code))) {
        connect(*source, adc.trigger_input(group, code));
        adc.wire_trigger(group, code);
      }

  // The SPIs: SPI1..3 have the I2S mode, SPI4..6 not (RM0385, "SPI implementation"); each runs
  // on its APB's clock behind its enable bit. The I2Cs: the event interrupt on the first line of
  // their row, the error one on the second; the kernel clock of DCKCFGR2 behind the enable bit.
  for (unsigned n = 1; n <= spis.size(); ++n) {
    const std::string name = "SPI" + std::to_string(n);
    spis[n - 1] = std::make_unique<periph::Spi>(scheduler, name,
                                                n <= 3 ? periph::SpiVariant::WithI2s : periph::SpiVariant::SpiOnly);
    attach(chip::instance_block(name), *spis[n - 1]);
  }
  for (unsigned n = 1; n <= i2cs.size(); ++n) {
    const std::string name = "I2C" + std::to_string(n);
    i2cs[n - 1] = std::make_unique<periph::I2c>(scheduler, name);
    attach(chip::instance_block(name), *i2cs[n - 1]);
  }

  // The DMA controllers on HCLK behind their enable bits (their row's clock), their streams'
  // interrupts on their NVIC lines (overrides of the model). RM0385's system architecture: DMA1's
  // peripheral port is wired to APB1 alone (its requests all come from APB1 blocks; only DMA2
  // does memory to memory), DMA2's and both memory ports to the bus matrix.
  for (unsigned n = 1; n <= dmas.size(); ++n) {
    const chip::BlockInfo& b = chip::block("DMA" + std::to_string(n));
    periph::DmaPorts ports;
    ports.apb1 = bus_range(chip::Bus::Apb1);
    ports.apb2 = bus_range(chip::Bus::Apb2);
    if (n == 1) ports.peripheral_port = ports.apb1;
    dmas[n - 1] = std::make_unique<periph::Dma>(scheduler, std::string(b.name), machine.system_bus(), ports);
    attach(b, *dmas[n - 1]);
    connect(rcc.pclk1(), dmas[n - 1]->pclk1());
    connect(rcc.pclk2(), dmas[n - 1]->pclk2());
  }

  // EXTI's lines reach the NVIC through their table of lines (EXTI9_5 and EXTI15_10 shared).
  for (unsigned line = 0; line < periph::kExtiLineCount; ++line)
    machine.interrupt_input(chip::kExtiLineIrq[line]).add(exti.request(line));

  route_pins();
  connect_dma_requests();

  // Pin levels reach EXTI lines 0..15 through SYSCFG's multiplexer.
  for (unsigned p = 0; p < periph::kGpioPortCount; ++p)
    for (unsigned pin = 0; pin < periph::kGpioPinCount; ++pin) connect(gpio[p]->pin(pin), syscfg.pin_input(p, pin));
  for (unsigned line = 0; line < 16; ++line) connect(syscfg.exti_line(line), exti.input(line));

  // The watchdogs: the IWDG on the LSI, which it forces on while it runs; the WWDG on PCLK1
  // behind its enable bit (its row's clock), its early wakeup on its line. Either resets the
  // whole chip, which RCC_CSR records as their cause; a core that locks up with one of them
  // active is reset by it.
  attach(chip::block("IWDG"), iwdg);
  connect(rcc.lsi_clock(), iwdg.lsi());
  connect(iwdg.lsi_request(), rcc.lsi_forced());
  iwdg.reset_request().subscribe([this](bool asked) {
    if (asked) watchdog_reset(periph::ResetCause::IndependentWatchdog);
  });
  attach(chip::block("WWDG"), wwdg);
  wwdg.reset_request().subscribe([this](bool asked) {
    if (asked) watchdog_reset(periph::ResetCause::WindowWatchdog);
  });
  machine.lockup_ends_in_reset = [this] { return iwdg.running() || wwdg.active(); };
  add_low_power();

  machine.on_system_reset = [this] {
    owner.reset_blocks(std::exchange(reset_cause, std::nullopt).value_or(periph::ResetCause::Software));
  };
}

void Stm32f746::Parts::add_low_power() {
  // The core's SLEEPDEEP and SLEEPING to PWR, which makes them Sleep, Stop or Standby; its modes
  // to the RCC (the Sleep-mode gates, the clocks stopped in Stop and Standby, the HSI a debugger
  // keeps); DBGMCU's DBG_STOP and DBG_STANDBY to PWR.
  connect(machine.sleep_deep(), pwr.core_sleep_deep());
  connect(machine.sleeping(), pwr.core_sleeping());
  connect(dbgmcu.debug_stop(), pwr.debug_stop());
  connect(dbgmcu.debug_standby(), pwr.debug_standby());
  connect(pwr.debug_clock(), rcc.debug_clock_input());
  connect(pwr.sleep_mode(), rcc.sleep_mode_input());
  connect(pwr.stop_mode(), rcc.stop_mode_input());
  // The EXTI: the events of its lines (EMR) are the core's RXEV; a pending line keeps the chip
  // out of Stop.
  for (unsigned line = 0; line < periph::kExtiLineCount; ++line) {
    exti_events.add(exti.event(line));
    exti_pending.add(exti.request(line));
  }
  connect(exti_events.output(), machine.event_input());
  connect(exti_pending.output(), pwr.exti_pending());
  // Standby's wake-up sources: the RTC's alarm, tamper and timestamp and wake-up events (those
  // of EXTI lines 17, 21, 22), the wake-up pins' levels.
  rtc_events.add(rtc.alarm_output());
  rtc_events.add(rtc.tamper_stamp_output());
  rtc_events.add(rtc.wakeup_output());
  connect(rtc_events.output(), pwr.internal_wakeup());
  for (unsigned n = 1; n <= std::size(kWakeupPins); ++n) {
    const auto [port, pin] = kWakeupPins[n - 1];
    connect(gpio[port_index(port)]->pin(pin), pwr.wakeup_pin(n));
  }
  // Standby: the 1.2 V domain off at its start, the power reset at its end.
  pwr.standby().subscribe([this](bool off) {
    if (off) power_down();
  });
  pwr.standby_exit().subscribe([this](bool exit) {
    if (!exit) return;
    reset_cause = periph::ResetCause::Standby;
    machine.request_system_reset();
  });
}

void Stm32f746::Parts::power_down() {
  for (const Attached& a : attached) {
    const periph::Device* m = a.model;
    if (m == &rcc || m == &pwr || m == &rtc || m == &backup_sram || m == &iwdg || m == &dbgmcu) continue;
    a.model->reset();
  }
  machine.lose_ram();
  // BRE: "the backup regulator (used to maintain backup SRAM content in Standby and VBAT modes)"
  if (!(pwr.read(periph::pwr::kCsr1) & periph::pwr::kCsr1Brr)) backup_sram.erase();
}

void Stm32f746::Parts::attach(const chip::BlockInfo& b, periph::Device& model, const Line* gate) {
  Peripheral* mapped = &model;
  if (b.reset >= 0) {
    // The reset bit's rise resets the block; while it stays set the block is held in reset.
    Line& held = rcc.reset_line(b.bus, static_cast<unsigned>(b.reset));
    held.subscribe([&model](bool asserted) {
      if (asserted) model.reset();
    });
    holds.push_back(std::make_unique<HeldInReset>(model, held));
    mapped = holds.back().get();
  }
  if (!gate && b.enable >= 0) gate = &rcc.enable_line(b.bus, static_cast<unsigned>(b.enable));
  machine.map(b.base, b.size, *mapped, gate);
  model.set_notices([this](const std::string& m) { owner.report(m); }, b.base);
  for (unsigned i = 0; i < b.irq_count; ++i)
    if (Line* request = model.nvic_request(i)) machine.interrupt_input(b.irqs[i]).add(*request);
  // A block with an enable bit counts the RCC's clock of the block behind it: with the bit clear
  // it stands still, whatever its kernel clock selection. (A block without one, which runs from
  // an oscillator of its own, connects that itself.)
  if (Clock* clock = model.rcc_clock_input(); clock && b.enable >= 0) connect(rcc.block_clock(b), *clock);
  attached.push_back({&b, &model});
}

periph::Device* Stm32f746::Parts::model_of(std::string_view instance) const {
  const chip::BlockInfo& b = chip::instance_block(instance);
  for (const Attached& a : attached)
    if (a.block == &b) return a.model;
  return nullptr;
}

void Stm32f746::Parts::route_pins() {
  // Every entry of the pin table whose block has a model that has the signal: a pin in the
  // entry's alternate function carries the signal both ways.
  for (const chip::PinFunction& f : chip::pin_functions()) {
    periph::Device* model = model_of(f.block);
    periph::PinSignal* signal = model ? model->pin_signal(f.block, f.signal) : nullptr;
    if (!signal) continue;
    periph::Gpio& port = *gpio[port_index(f.port)];
    routes.push_back(std::make_unique<Route>(Route{&port, f.pin, &port.function_selected(f.pin, f.af), signal}));
    const Route* route = routes.back().get();
    auto p = std::find_if(routed_pins.begin(), routed_pins.end(),
                          [&](const auto& r) { return r->gpio == &port && r->pin == f.pin; });
    if (p == routed_pins.end())
      p = routed_pins.insert(routed_pins.end(), std::make_unique<RoutedPin>(RoutedPin{&port, f.pin, {}}));
    (*p)->routes.push_back(route);
    auto s =
        std::find_if(routed_signals.begin(), routed_signals.end(), [&](const auto& r) { return r->signal == signal; });
    if (s == routed_signals.end())
      s = routed_signals.insert(
          routed_signals.end(),
          std::make_unique<RoutedSignal>(RoutedSignal{
              signal, signal->in.level(), f.signal == chip::Signal::Tx || f.signal == chip::Signal::Rx, {}}));
    (*s)->routes.push_back(route);
  }
  // A pin's drive follows the selection and what its signals drive; a signal's input follows the
  // selection and the levels of its pins.
  for (const auto& p : routed_pins) {
    const RoutedPin* pin = p.get();
    const auto drive = [this, pin](bool) { drive_pin(*pin); };
    for (const Route* route : pin->routes) {
      route->selected->subscribe(drive);
      route->signal->drive.subscribe(drive);
      route->signal->out.subscribe(drive);
    }
  }
  for (const auto& s : routed_signals) {
    const RoutedSignal* signal = s.get();
    const auto follow = [this, signal](bool) { follow_pins(*signal); };
    for (const Route* route : signal->routes) {
      route->selected->subscribe(follow);
      route->gpio->pin(route->pin).subscribe(follow);
      route->gpio->floating(route->pin).subscribe(follow);
    }
  }
  for (unsigned n = 1; n <= tx_pins.size(); ++n)
    for (const chip::PinFunction& f : chip::pins_of(chip::kUsartNames[n - 1], chip::Signal::Tx))
      tx_pins[n - 1].emplace_back(f, &gpio[port_index(f.port)]->function_selected(f.pin, f.af));
}

void Stm32f746::Parts::drive_pin(const RoutedPin& p) {
  // A pin can carry one of several signals (PC10: SPI3_SCK in AF6, USART3_TX in AF7, UART4_TX in
  // AF8); the code selected says which, if any. A pin whose block does not drive it (a
  // transmitter with UE or TE clear, an input) is left to its pull resistor and the board, as an
  // alternate-function pin with its peripheral's output off.
  std::optional<bool> level;
  for (const Route* route : p.routes)
    if (route->selected->level() && route->signal->drive.level()) level = route->signal->out.level();
  p.gpio->set_alternate_output(p.pin, level);
}

void Stm32f746::Parts::follow_pins(const RoutedSignal& s) {
  // A block sees a pin only in alternate-function mode with its code selected, at the level IDR
  // reads (a floating pin reads low: an I2C bus without pull-ups stays low, as on the chip). A
  // U(S)ART's line is the exception: there a floating pin (no driver, no board, no pull) is left
  // out, as the chip's level there is undefined noise and the model gives no frames from it.
  // With no pin the signal's input stays at its idle level (a receiver's line high). When
  // several pins are routed the input is low while any of them is (a choice: the manual does
  // not say how it combines them).
  bool any = false;
  bool level = true;
  for (const Route* route : s.routes) {
    if (!route->selected->level()) continue;
    if (s.ignores_floating && route->gpio->floating(route->pin).level()) continue;
    any = true;
    level = level && route->gpio->level(route->pin);
  }
  s.signal->in.set(any ? level : s.idle);
}

void Stm32f746::Parts::frame_started(unsigned n, const periph::UsartFrame& frame) {
  if (frame.kind == periph::UsartFrame::Kind::Abort) return;
  for (const auto& [pf, selected] : tx_pins[n - 1])
    if (selected->level()) pin_frames.emit(PinFrame{n, pf.port, pf.pin, frame});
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
    periph::Device* model = model_of(r.block);
    if (model == nullptr) continue;
    const periph::Device::DmaEnds ends = model->dma_request(r.block, r.request);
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

Events<PinFrame>& Stm32f746::pin_frames() { return parts_->pin_frames; }

void Stm32f746::report(const std::string& message) {
  if (parts_->machine.on_report) parts_->machine.on_report(message);
}

void Stm32f746::reset_blocks(periph::ResetCause cause) {
  // The RCC first: the models that follow its clocks (PWR's voltage scale) see them at reset.
  parts_->rcc.reset(cause);
  for (const auto& a : parts_->attached)
    if (a.model != &parts_->rcc) a.model->reset();
  start_hardware_watchdogs();
}

void Stm32f746::start_hardware_watchdogs() {
  if (parts_->flash.hardware_iwdg()) parts_->iwdg.start();
  if (parts_->flash.hardware_wwdg()) parts_->wwdg.activate();
}

void Stm32f746::restore_option_bytes(std::uint32_t optcr, std::uint32_t optcr1) {
  parts_->flash.restore_option_bytes(optcr, optcr1);
  start_hardware_watchdogs();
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

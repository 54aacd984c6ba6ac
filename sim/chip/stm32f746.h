// The STM32F746ZG: its Cortex-M7 core and the models of its register blocks, connected as the
// chip's tables say. Every block comes from the block table (blocks.h): its bus address, its RCC
// clock gate (a write to a block whose clock is off is lost, a read returns 0), its RCC reset
// line, its NVIC lines (an NVIC input is the OR of the requests on it: TIM1's update and TIM10),
// the RCC's clock of the block behind its enable bit (a timer's TIMxCLK, a U(S)ART's kernel
// clock). A system reset (AIRCR.SYSRESETREQ) resets every block. Every entry of the pin table
// (pins.h) whose block has a model routes that block's signal through the pin while the pin is
// in that alternate function: the pin takes what the block drives (nothing while it drives
// nothing, so the pull resistor decides), the block reads the pin's level. DMA1 and DMA2 master
// the buses through the core's bus-master port (DMA1's peripheral port reaches APB1 alone), run
// on HCLK behind their enable bits, and take the blocks' requests (dma_request()) on the streams
// and channels of the request map (dma_requests.h).
//
// What lies outside the chip (the crystal's frequency, what drives the pins) is the board's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chip/blocks.h"
#include "chip/pins.h"
#include "core/machine.h"
#include "periph/adc.h"
#include "periph/backup_sram.h"
#include "periph/crc.h"
#include "periph/dbgmcu.h"
#include "periph/dma.h"
#include "periph/exti.h"
#include "periph/flash.h"
#include "periph/gpio.h"
#include "periph/i2c.h"
#include "periph/iwdg.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "periph/rng.h"
#include "periph/rtc.h"
#include "periph/spi.h"
#include "periph/syscfg.h"
#include "periph/system_memory.h"
#include "periph/timer.h"
#include "periph/usart.h"
#include "periph/wwdg.h"

namespace sim {

// A frame of a U(S)ART as it starts on one of its transmit pins.
struct PinFrame {
  unsigned usart = 0;  // 1..8
  char port = 'A';
  unsigned pin = 0;
  const periph::UsartFrame& frame;
};

class Stm32f746 {
 public:
  // `hse_hz`: the frequency of the crystal or clock on OSC_IN.
  // `lse_hz`: the crystal's on OSC32_IN (0: none fitted, the LSE never starts).
  Stm32f746(Scheduler& scheduler, std::uint64_t hse_hz, std::uint64_t lse_hz = 32'768);
  ~Stm32f746();
  Stm32f746(const Stm32f746&) = delete;
  Stm32f746& operator=(const Stm32f746&) = delete;

  Machine& machine();
  periph::Rcc& rcc();
  periph::Pwr& pwr();
  periph::Flash& flash();
  periph::Gpio& gpio(char port);  // 'A'..'K'; std::out_of_range for another
  periph::Syscfg& syscfg();
  periph::Exti& exti();
  periph::Usart& usart(unsigned n);  // 1..8 as DCKCFGR2 numbers them; std::out_of_range for another
  periph::Dbgmcu& dbgmcu();
  periph::SystemMemory& system_memory();  // on the AXIM interface (0x1FF00000)
  periph::Timer& timer(unsigned n);       // TIM1..TIM14; std::out_of_range for another n
  periph::Spi& spi(unsigned n);           // SPI1..SPI6; std::out_of_range for another n
  periph::I2c& i2c(unsigned n);           // I2C1..I2C4; std::out_of_range for another n
  periph::Crc& crc();
  periph::Rng& rng();
  periph::Iwdg& iwdg();
  periph::Wwdg& wwdg();
  periph::Rtc& rtc();                 // with its backup registers (the block RTC/BKP)
  periph::BackupSram& backup_sram();  // BKPSRAM, 4 KB at 0x40024000
  periph::Adc& adc();                 // ADC1..ADC3 and their common registers
  // What the board puts on analogue input pin `port`/`pin` (an ADC123_INx pin,
  // chip/adc_inputs.h): its voltage while no output drives the pin; null: nothing (the pin
  // floats, 0 V). std::invalid_argument for a pin that is no ADC input.
  void set_analog_input(char port, unsigned pin, const periph::AnalogSource* source);
  periph::Dma& dma(unsigned n);  // DMA1, DMA2; std::out_of_range for another n

  // Every frame a U(S)ART starts, once per transmit pin that carries it (none while no pin is in
  // its alternate function).
  Events<PinFrame>& pin_frames();

  // Messages for the user from the models (fields the firmware uses and a model does not
  // implement), through the machine's report observer.
  void report(const std::string& message);

  // The model on the bus at `address` (its block's whole range), null where there is none.
  const periph::Device* model_at(std::uint32_t address) const;
  // Every model on the bus with its block, in the order they were wired.
  struct Model {
    const chip::BlockInfo* block;
    const periph::Device* model;
  };
  std::vector<Model> models() const;

  // A system reset: every block to its reset state, RCC_CSR's flags recording `cause`. The core
  // takes its own reset.
  void reset_blocks(periph::ResetCause cause = periph::ResetCause::Software);

  // The option bytes a board kept over a power cycle (--flash-file), as the option loader takes
  // them at power-on: in force in the flash interface, and the hardware watchdogs they select
  // started. Throws std::invalid_argument for a value the option bytes cannot hold (nothing is
  // changed then).
  void restore_option_bytes(std::uint32_t optcr, std::uint32_t optcr1);

 private:
  // The option loader's part of a reset: the watchdogs the option bytes select as hardware ones
  // start (RM0385 option bytes: IWDG_SW, WWDG_SW).
  void start_hardware_watchdogs();

  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace sim

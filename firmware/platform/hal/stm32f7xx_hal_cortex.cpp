/*
 * Programs the interrupt controller and SysTick. Priority bytes come from hal_arith and are stored
 * by set_priority_byte; HAL_NVIC_SetPriority encodes under the grouping it reads from AIRCR, so
 * set the grouping first.
 */
#include "hal_arith.h"
#include "stm32f7xx_hal.h"

namespace {

void set_priority_byte(IRQn_Type IRQn, std::uint8_t byte) {
  if (IRQn < 0) {
    // SHPR starts at exception 4, and the low four bits of a negative IRQn give the exception
    // number: SysTick, -1, becomes 15 and lands in SHPR[11].
    SCB->SHPR[(static_cast<std::uint32_t>(IRQn) & 0xFU) - 4U] = byte;  // exceptions 4..15
  } else {
    NVIC->IP[static_cast<std::uint32_t>(IRQn)] = byte;
  }
}

}  // namespace

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup) {
  const std::uint32_t group = PriorityGroup & 0x7U;
  // The core ignores an AIRCR write without the key, and the field reads back differently, so it
  // is cleared first.
  SCB->AIRCR = (SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk)) | SCB_AIRCR_VECTKEY |
               (group << SCB_AIRCR_PRIGROUP_Pos);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority) {
  const std::uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
  set_priority_byte(IRQn, hal_arith::nvic_priority_byte(group, PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    const auto line = static_cast<std::uint32_t>(IRQn);
    NVIC->ISER[line >> 5U] = 1U << (line & 0x1FU);  // write 1 to set: other lines unchanged
  }
}

std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb) {
  // Zero wraps to 0xFFFFFFFF, so one test rejects both zero and counts too large for the reload
  // field.
  if ((TicksNumb - 1U) > SysTick_LOAD_RELOAD_Msk) return 1U;
  SysTick->LOAD = TicksNumb - 1U;
  set_priority_byte(SysTick_IRQn, hal_arith::nvic_priority_byte((1U << __NVIC_PRIO_BITS) - 1U));  // 0xF0
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0;
}

void HAL_SYSTICK_CLKSourceConfig(std::uint32_t CLKSource) {
  if (CLKSource == SYSTICK_CLKSOURCE_HCLK) {
    set_bits(SysTick->CTRL, SYSTICK_CLKSOURCE_HCLK);
  } else {
    clear_bits(SysTick->CTRL, SYSTICK_CLKSOURCE_HCLK);
  }
}

void HAL_SYSTICK_IRQHandler() { HAL_SYSTICK_Callback(); }

[[gnu::weak]] void HAL_SYSTICK_Callback() {}

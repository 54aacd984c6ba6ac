/*
 * Configures pins one by one from a mask, drives and reads them, and dispatches external
 * interrupts. Configuration modifies just the pin's own fields, so the port's other pins keep
 * theirs. The packed Mode word decides which registers are touched and whether config_exti runs.
 */
#include "stm32f7xx_hal.h"

namespace {

constexpr std::uint32_t GPIO_NUMBER = 16;  // pins per port
// Values of a pin's mode field (GPIO_InitTypeDef.Mode & GPIO_MODE).
constexpr std::uint32_t MODE_OUTPUT = 0x1;
constexpr std::uint32_t MODE_AF = 0x2;

// Routes the pin's EXTI line to the port and sets its mask and trigger bits from the mode.
void config_exti(GPIO_TypeDef* GPIOx, std::uint32_t position, std::uint32_t mode) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  // Four lines share each EXTICR register: pin 13 uses EXTICR[3] with a shift of 4.
  const std::uint32_t shift = SYSCFG_EXTICR_FIELD_WIDTH * (position & 0x3U);
  modify_bits(SYSCFG->EXTICR[position >> 2U], 0xFU << shift, gpio_port_index(GPIOx) << shift);

  const std::uint32_t line = 1U << position;
  modify_bits(EXTI->IMR, line, (mode & GPIO_MODE_IT) != 0 ? line : 0);
  modify_bits(EXTI->EMR, line, (mode & GPIO_MODE_EVT) != 0 ? line : 0);
  modify_bits(EXTI->RTSR, line, (mode & RISING_EDGE) != 0 ? line : 0);
  modify_bits(EXTI->FTSR, line, (mode & FALLING_EDGE) != 0 ? line : 0);
}

}  // namespace

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  for (std::uint32_t position = 0; position < GPIO_NUMBER; ++position) {
    if ((GPIO_Init->Pin & (1U << position)) == 0) continue;
    const std::uint32_t mode = GPIO_Init->Mode & GPIO_MODE;
    const std::uint32_t field2 = 0x3U << (position * 2U);  // this pin's 2-bit field

    // The alternate function is selected before MODER hands the pin over, so the pin does not
    // start out on a previously selected function.
    if (mode == MODE_AF) {
      const std::uint32_t shift = 4U * (position & 0x7U);
      modify_bits(GPIOx->AFR[position >> 3U], 0xFU << shift, GPIO_Init->Alternate << shift);
    }
    modify_bits(GPIOx->MODER, field2, mode << (position * 2U));
    if (mode == MODE_OUTPUT || mode == MODE_AF) {
      modify_bits(GPIOx->OSPEEDR, field2, GPIO_Init->Speed << (position * 2U));
      // Bit 4 of Mode is the output type: GPIO_MODE_AF_OD, 0x12, yields 1, open drain.
      modify_bits(GPIOx->OTYPER, 1U << position, ((GPIO_Init->Mode & GPIO_OUTPUT_TYPE) >> 4U) << position);
    }
    modify_bits(GPIOx->PUPDR, field2, GPIO_Init->Pull << (position * 2U));
    if ((GPIO_Init->Mode & EXTI_MODE) != 0) config_exti(GPIOx, position, GPIO_Init->Mode);
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState) {
  // The low half of BSRR sets pins and the high half resets them; zero bits change nothing, so no
  // read of ODR is needed.
  GPIOx->BSRR = PinState != GPIO_PIN_RESET ? std::uint32_t{GPIO_Pin} : std::uint32_t{GPIO_Pin} << 16U;
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) { GPIOx->ODR = GPIOx->ODR ^ GPIO_Pin; }

void HAL_GPIO_EXTI_IRQHandler(std::uint16_t GPIO_Pin) {
  if ((EXTI->PR & GPIO_Pin) != 0) {
    // Clearing comes before the callback, so an edge arriving while it runs becomes pending again
    // instead of being lost.
    EXTI->PR = GPIO_Pin;  // write 1 to clear: other pending lines stay
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

[[gnu::weak]] void HAL_GPIO_EXTI_Callback(std::uint16_t) {}

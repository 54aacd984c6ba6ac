#include "main.h"

#include "gpio.h"
#include "usart.h"

// Initialised data, in this order after SystemCoreClock (see the linker script).
[[gnu::section(".data.pressed")]] volatile std::uint8_t pressed = 0;
[[gnu::section(".data.txBuffer")]] std::uint8_t txBuffer[42] = "This is a test program! \r\n\t\t--by Ardune\r\n";
[[gnu::section(".data.txBuffer2")]] std::uint8_t txBuffer2[23] = "User key is pressed!\r\n";

int main() {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_USART3_UART_Init();

  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_7, GPIO_PIN_SET);
  HAL_UART_Transmit(&huart3, txBuffer, 42, 0xFFFF);

  for (;;) {
    if (pressed != 0) {
      HAL_UART_Transmit(&huart3, txBuffer2, 23, 0xFFFF);
      HAL_GPIO_TogglePin(GPIOB, GPIO_PIN_7);
      HAL_GPIO_TogglePin(GPIOB, GPIO_PIN_14);
      pressed = 0;  // cleared last: presses during the report merge into it
    }
    HAL_Delay(500);
  }
}

// EXTI line 13 was pending and is cleared: a press if the key still reads high.
void HAL_GPIO_EXTI_Callback(std::uint16_t GPIO_Pin) {
  if (HAL_GPIO_ReadPin(GPIOC, GPIO_Pin) != GPIO_PIN_RESET) {
    pressed = 1;
  }
}

void SystemClock_Config() {
  RCC_OscInitTypeDef RCC_OscInitStruct;
  RCC_ClkInitTypeDef RCC_ClkInitStruct;
  RCC_PeriphCLKInitTypeDef PeriphClkInitStruct;

  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLM = 8;              // 8 MHz / 8 = 1 MHz PLL input
  RCC_OscInitStruct.PLL.PLLN = 432;            // x 432 = 432 MHz VCO
  RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV2;  // / 2 = 216 MHz SYSCLK
  RCC_OscInitStruct.PLL.PLLQ = 2;              // / 2 = 216 MHz, feeds nothing
  HAL_RCC_OscConfig(&RCC_OscInitStruct);

  HAL_PWREx_EnableOverDrive();

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;  // HCLK 216 MHz
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV4;   // PCLK1 54 MHz
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV2;   // PCLK2 108 MHz
  HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_7);

  PeriphClkInitStruct.PeriphClockSelection = RCC_PERIPHCLK_USART3;
  PeriphClkInitStruct.Usart3ClockSelection = RCC_USART3CLKSOURCE_PCLK1;
  HAL_RCCEx_PeriphCLKConfig(&PeriphClkInitStruct);

  HAL_SYSTICK_Config(HAL_RCC_GetHCLKFreq() / 1000);  // 1 ms
  HAL_SYSTICK_CLKSourceConfig(SYSTICK_CLKSOURCE_HCLK);
  HAL_NVIC_SetPriority(SysTick_IRQn, 0, 0);
}

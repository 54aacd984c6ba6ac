#include "hal_arith.h"
#include "stm32f7xx_hal.h"

using hal_detail::wait_for_bits;

namespace {

// The HSE, unless it feeds the system clock: switched off (HSEON, then HSEBYP, which can only
// change while the oscillator is off) and awaited, then on in oscillator mode and awaited.
HAL_StatusTypeDef config_hse(std::uint32_t state) {
  if (state != RCC_HSE_ON) return HAL_ERROR;  // off and bypass: not supported
  const std::uint32_t sws = RCC->CFGR & RCC_CFGR_SWS;
  if (sws == RCC_CFGR_SWS_HSE || (sws == RCC_CFGR_SWS_PLL && (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC) != 0)) {
    return HAL_OK;  // in use: left as it is
  }
  clear_bits(RCC->CR, RCC_CR_HSEON);
  clear_bits(RCC->CR, RCC_CR_HSEBYP);
  if (wait_for_bits(RCC->CR, RCC_CR_HSERDY, 0, HSE_TIMEOUT_VALUE) != HAL_OK) return HAL_TIMEOUT;
  set_bits(RCC->CR, RCC_CR_HSEON);
  return wait_for_bits(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY, HSE_TIMEOUT_VALUE);
}

// The main PLL, unless it is the system clock: stopped and awaited, configured in one store,
// started and awaited.
HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll) {
  if (pll.PLLState == RCC_PLL_NONE) return HAL_OK;
  if (pll.PLLState != RCC_PLL_ON) return HAL_ERROR;                      // off: not supported
  if ((RCC->CFGR & RCC_CFGR_SWS) == RCC_CFGR_SWS_PLL) return HAL_ERROR;  // the PLL is the system clock
  clear_bits(RCC->CR, RCC_CR_PLLON);
  if (wait_for_bits(RCC->CR, RCC_CR_PLLRDY, 0, PLL_TIMEOUT_VALUE) != HAL_OK) return HAL_TIMEOUT;
  RCC->PLLCFGR = hal_arith::pllcfgr_value(pll.PLLSource, pll.PLLM, pll.PLLN, pll.PLLP, pll.PLLQ);
  set_bits(RCC->CR, RCC_CR_PLLON);
  return wait_for_bits(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_VALUE);
}

HAL_StatusTypeDef set_flash_latency(std::uint32_t latency) {
  if (latency > FLASH_ACR_LATENCY) return HAL_ERROR;
  modify_bits(FLASH->ACR, FLASH_ACR_LATENCY, latency);
  return (FLASH->ACR & FLASH_ACR_LATENCY) == latency ? HAL_OK : HAL_ERROR;  // read back
}

// The PLL as system clock: it must be ready; then the switch, and the wait until the switch
// status reports it.
HAL_StatusTypeDef switch_sysclk(std::uint32_t source) {
  if (source != RCC_SYSCLKSOURCE_PLLCLK) return HAL_ERROR;  // HSI, HSE: not supported
  if ((RCC->CR & RCC_CR_PLLRDY) == 0) return HAL_ERROR;
  modify_bits(RCC->CFGR, RCC_CFGR_SW, source);
  return wait_for_bits(RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SWS_PLL, CLOCKSWITCH_TIMEOUT_VALUE);
}

HAL_StatusTypeDef config_ahb_and_sysclk(const RCC_ClkInitTypeDef& clk) {
  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0) modify_bits(RCC->CFGR, RCC_CFGR_HPRE, clk.AHBCLKDivider);
  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0) return switch_sysclk(clk.SYSCLKSource);
  return HAL_OK;
}

}  // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  const std::uint32_t type = RCC_OscInitStruct->OscillatorType;
  if ((type & ~RCC_OSCILLATORTYPE_HSE) != 0) return HAL_ERROR;  // HSI, LSE, LSI: not supported
  if ((type & RCC_OSCILLATORTYPE_HSE) != 0) {
    const HAL_StatusTypeDef status = config_hse(RCC_OscInitStruct->HSEState);
    if (status != HAL_OK) return status;
  }
  return config_pll(RCC_OscInitStruct->PLL);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, std::uint32_t FLatency) {
  const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
  // More wait states before the clock gets faster; fewer (or as many) only once it is slower.
  const bool raise = FLatency > (FLASH->ACR & FLASH_ACR_LATENCY);
  if (raise && set_flash_latency(FLatency) != HAL_OK) return HAL_ERROR;
  const HAL_StatusTypeDef status = config_ahb_and_sysclk(clk);
  if (status != HAL_OK) return status;
  if (!raise && set_flash_latency(FLatency) != HAL_OK) return HAL_ERROR;
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0) modify_bits(RCC->CFGR, RCC_CFGR_PPRE1, clk.APB1CLKDivider);
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0)
    modify_bits(RCC->CFGR, RCC_CFGR_PPRE2, clk.APB2CLKDivider << (RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos));
  HAL_InitTick(TICK_INT_PRIORITY);
  return HAL_OK;
}

std::uint32_t HAL_RCC_GetSysClockFreq() { return hal_arith::sysclk_hz(RCC->CFGR, RCC->PLLCFGR, HSE_VALUE, HSI_VALUE); }

std::uint32_t HAL_RCC_GetHCLKFreq() {
  SystemCoreClock = hal_arith::hclk_hz(HAL_RCC_GetSysClockFreq(), RCC->CFGR);
  return SystemCoreClock;
}

std::uint32_t HAL_RCC_GetPCLK1Freq() { return hal_arith::pclk1_hz(HAL_RCC_GetHCLKFreq(), RCC->CFGR); }

std::uint32_t HAL_RCC_GetPCLK2Freq() { return hal_arith::pclk2_hz(HAL_RCC_GetHCLKFreq(), RCC->CFGR); }

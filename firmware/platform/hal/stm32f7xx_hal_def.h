// Types shared by every module of the HAL layer: the status of an operation and the lock of a
// handle.
#pragma once

#include <cstdint>

enum HAL_StatusTypeDef : std::uint32_t {
  HAL_OK = 0x00,
  HAL_ERROR = 0x01,
  HAL_BUSY = 0x02,
  HAL_TIMEOUT = 0x03,
};

enum HAL_LockTypeDef : std::uint32_t {
  HAL_UNLOCKED = 0x00,
  HAL_LOCKED = 0x01,
};

// The two headers of the CPU core that the peripheral models stand on: the board's clock
// (scheduler.h) and the register-block and interrupt-line interfaces (peripheral.h).
//
// scheduler.h computes with unsigned __int128, which -Wpedantic reports as an extension; the
// warning is silenced here, for these two headers only.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "core/peripheral.h"
#include "core/scheduler.h"
#pragma GCC diagnostic pop

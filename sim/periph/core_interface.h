// The headers of the CPU core that the peripheral models stand on, and the only ones: the
// board's clock and event queue (scheduler.h), the register-block and interrupt-line interfaces
// (peripheral.h), and the register declarations (register_table.h, through periph/register_table.h).
#pragma once

#include "core/peripheral.h"
#include "core/scheduler.h"

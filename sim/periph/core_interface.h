// The headers of the CPU core that the peripheral models stand on, and the only ones: the
// board's clock and event queue (scheduler.h), the register-block interface (peripheral.h), the
// ports models are wired through (ports.h), and the register declarations (register_table.h,
// through periph/register_table.h).
#pragma once

#include "core/peripheral.h"
#include "core/ports.h"
#include "core/scheduler.h"

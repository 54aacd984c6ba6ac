// The two headers of the CPU core that the peripheral models stand on, and the only ones: the
// board's clock and event queue (scheduler.h) and the register-block and interrupt-line
// interfaces (peripheral.h).
#pragma once

#include "core/peripheral.h"
#include "core/scheduler.h"

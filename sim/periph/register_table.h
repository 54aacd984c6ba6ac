// The models declare their registers with the framework the core's system control space uses
// too (core/register_table.h, part of the model interface): Field, flag(), bits(), Register,
// RegisterFile and the rest, under the models' namespace.
#pragma once

#include "core/register_table.h"

namespace sim::periph {
using namespace sim::regs;
}  // namespace sim::periph

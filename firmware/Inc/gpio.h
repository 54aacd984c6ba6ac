// Pin map of the board.
#pragma once

extern "C" {
// Port clocks, the 19 pins of the board in nine groups, and the key's interrupt line (3, 3)
// enabled.
void MX_GPIO_Init();
}

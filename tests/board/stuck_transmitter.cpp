#include "stuck_transmitter.h"

#include <gtest/gtest.h>

#include <array>

#include "board_fixture.h"
#include "loop_run.h"

namespace board_test {

namespace {
namespace c = chip;
namespace d = design;
namespace h = d::huart;

struct Sample {
  bool taken = false;
  std::uint32_t state = 0, lock = 0;
  bool pb7 = false, pb14 = false;
  std::uint8_t pressed = 0;
};

constexpr unsigned kSends = 3;             // the banner and two reports
constexpr std::uint32_t kJumpShort = 10;   // ticks left before the time-out after the jump
constexpr Time kIntoTheWait = 5 * kMs;     // when the short run samples and jumps
}  // namespace

void check_stuck_transmitter(const StuckTransmitterRun& run) {
  sim::Faults f;
  f.tx_stuck = true;
  Firmware fw(f);
  LoopRun loop(fw);
  loop.add(press(Anchor::Delay, 0, 100 * kMs));
  loop.add(press(Anchor::Delay, 1, 100 * kMs));

  // At each send: the tick its waits start from, the handle in the middle of the send (and,
  // run short, the jump of the tick to just before the time-out).
  std::array<Sample, kSends> during{}, after{};
  std::array<std::uint32_t, kSends> start_tick{};
  std::array<Time, kSends> jumped{};
  for (unsigned n = 0; n < kSends; ++n) {
    loop.watch().on_entry("HAL_UART_Transmit", n, [&, n](Firmware& fw2, unsigned, Time at) {
      if (n == 0 && run.banner_tick) fw2.write32(fw2.sym("uwTick"), *run.banner_tick);
      start_tick[n] = fw2.var32("uwTick");
      const Time sample_at = at + (run.whole_waits ? 1 * kS : kIntoTheWait);
      fw2.board().scheduler().at(sample_at, [&, n] {
        during[n] = {true, fw2.huart(h::kState), fw2.huart(h::kLock), false, false, 0};
        if (!run.whole_waits) {
          fw2.write32(fw2.sym("uwTick"), start_tick[n] + 0xFFFFu - kJumpShort);
          jumped[n] = fw2.now();
        }
      });
    });
  }
  for (unsigned n = 0; n < kSends; ++n) {
    loop.watch().on_entry("HAL_Delay", n, [&after, n](Firmware& fw2, unsigned, Time) {
      after[n] = {true, fw2.huart(h::kState), fw2.huart(h::kLock), fw2.board().pin_level('B', 7),
                  fw2.board().pin_level('B', 14), fw2.var8("pressed")};
    });
  }
  loop.run(kSends, 1 * kMs, run.whole_waits ? kSends * d::kSendTimeout : 0);

  ASSERT_EQ(loop.sends(), kSends);
  for (unsigned n = 0; n < kSends; ++n) {
    SCOPED_TRACE("send " + std::to_string(n));
    if (run.whole_waits) {
      // One flag wait gives up once 65,535 ticks have passed: (65,534 ms, 65,535 ms].
      EXPECT_TRUE(in_range(loop.delay_start(n) - loop.send_start(n), d::kSendTimeout - 1 * kMs, d::kSendTimeout + d::kSlack));
    } else {
      // 10 ticks before the time-out: the send ends 10 ticks later.
      EXPECT_TRUE(in_range(loop.delay_start(n) - jumped[n], (kJumpShort - 1) * kMs, kJumpShort * kMs + d::kSlack));
    }
  }
  // Each report's send starts at the poll after the delay in which its key was pressed.
  for (unsigned n = 1; n < kSends; ++n)
    EXPECT_TRUE(in_range(loop.send_start(n), loop.delay_start(n - 1) + d::kLoopDelay - 1 * kMs,
                         loop.delay_start(n - 1) + d::kLoopDelay + d::kSlack));
  EXPECT_TRUE(fw.board().serial_frames().empty()) << "no frame ever completes";

  // During each send the handle is busy and locked: every send really was attempted.
  for (unsigned n = 0; n < kSends; ++n) {
    ASSERT_TRUE(during[n].taken);
    EXPECT_EQ(during[n].state, h::kStateBusyTx) << "send " << n;
    EXPECT_EQ(during[n].lock, h::kLocked) << "send " << n;
  }
  // After each give-up: the handle ready and unlocked, the outputs toggled, the flag cleared.
  const bool pb7[] = {true, false, true}, pb14[] = {false, true, false};
  for (unsigned n = 0; n < kSends; ++n) {
    SCOPED_TRACE("after send " + std::to_string(n));
    ASSERT_TRUE(after[n].taken);
    EXPECT_EQ(after[n].state, h::kStateReady);
    EXPECT_EQ(after[n].lock, h::kUnlocked);
    EXPECT_EQ(after[n].pb7, pb7[n]);
    EXPECT_EQ(after[n].pb14, pb14[n]);
    EXPECT_EQ(after[n].pressed, 0u);
  }
  EXPECT_EQ(fw.read32(c::USART_CR1), 0xDu) << "the give-up clears interrupt enables that were never set";
  if (run.banner_tick) {
    EXPECT_LT(fw.var32("uwTick"), *run.banner_tick) << "the tick wrapped";
  }
}

}  // namespace board_test

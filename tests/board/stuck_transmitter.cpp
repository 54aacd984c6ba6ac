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

constexpr unsigned kSends = 3;            // the banner and two reports
constexpr std::uint32_t kJumpShort = 10;  // ticks left before the time-out after the jump
constexpr Time kIntoTheWait = 5 * kMs;    // when the short run samples and jumps
}  // namespace

namespace {

// Shared end checks: every send attempted (busy and locked in its middle), and after each
// give-up the handle ready and unlocked, the outputs toggled, the flag cleared.
void check_samples(const std::array<Sample, kSends>& during, const std::array<Sample, kSends>& after) {
  for (unsigned n = 0; n < kSends; ++n) {
    ASSERT_TRUE(during[n].taken);
    EXPECT_EQ(during[n].state, h::kStateBusyTx) << "send " << n;
    EXPECT_EQ(during[n].lock, h::kLocked) << "send " << n;
  }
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
}

Sample sample(Firmware& fw) {
  return {true,
          fw.huart(h::kState),
          fw.huart(h::kLock),
          fw.board().pin_level('B', 7),
          fw.board().pin_level('B', 14),
          fw.var8("pressed")};
}

// The whole waits, without a breakpoint near the wait loop (one there keeps the core from
// skipping the spin): each send is followed from its entry to its return into main.
void check_whole(const StuckTransmitterRun& run) {
  sim::Faults f;
  f.tx_stuck = true;
  Firmware fw(f);
  std::array<Sample, kSends> during{}, after{};
  std::array<Time, kSends> send{}, back{}, delay{};
  for (unsigned n = 0; n < kSends; ++n) {
    SCOPED_TRACE("send " + std::to_string(n));
    send[n] = fw.run_to("HAL_UART_Transmit", n == 0 ? 500 * kMs : 600 * kMs);
    if (n == 0 && run.banner_tick) fw.write32(fw.sym("uwTick"), *run.banner_tick);
    const std::uint32_t return_address = fw.machine().reg(sim::Reg::LR);
    fw.board().scheduler().at(send[n] + 1 * kS, [&fw, &during, n] { during[n] = sample(fw); });
    back[n] = fw.run_to_address(return_address, d::kSendTimeout + 1 * kS, "the return of HAL_UART_Transmit");
    // One flag wait gives up once 65,535 ticks have passed: (65,534 ms, 65,535 ms].
    EXPECT_TRUE(in_range(back[n] - send[n], d::kSendTimeout - 1 * kMs, d::kSendTimeout + d::kSlack));
    delay[n] = fw.run_to("HAL_Delay", 10 * kMs);
    after[n] = sample(fw);
    if (n > 0) {
      EXPECT_TRUE(in_range(send[n], delay[n - 1] + d::kLoopDelay - 1 * kMs, delay[n - 1] + d::kLoopDelay + d::kSlack));
    }
    if (n + 1 < kSends) fw.board().press(fw.now() + 100 * kMs);
  }
  EXPECT_TRUE(fw.board().serial_frames().empty()) << "no frame ever completes";
  check_samples(during, after);
  if (run.banner_tick) {
    EXPECT_LT(fw.var32("uwTick"), *run.banner_tick) << "the tick wrapped";
  }
}

void check_short(const StuckTransmitterRun& run) {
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
      fw2.board().scheduler().at(at + kIntoTheWait, [&, n] {
        during[n] = sample(fw2);
        fw2.write32(fw2.sym("uwTick"), start_tick[n] + 0xFFFFu - kJumpShort);
        jumped[n] = fw2.now();
      });
    });
  }
  for (unsigned n = 0; n < kSends; ++n) {
    loop.watch().on_entry("HAL_Delay", n, [&after, n](Firmware& fw2, unsigned, Time) { after[n] = sample(fw2); });
  }
  loop.run(kSends);

  ASSERT_EQ(loop.sends(), kSends);
  for (unsigned n = 0; n < kSends; ++n) {
    SCOPED_TRACE("send " + std::to_string(n));
    // 10 ticks before the time-out: the send ends 10 ticks later.
    EXPECT_TRUE(in_range(loop.delay_start(n) - jumped[n], (kJumpShort - 1) * kMs, kJumpShort * kMs + d::kSlack));
  }
  // Each report's send starts at the poll after the delay in which its key was pressed.
  for (unsigned n = 1; n < kSends; ++n)
    EXPECT_TRUE(in_range(loop.send_start(n), loop.delay_start(n - 1) + d::kLoopDelay - 1 * kMs,
                         loop.delay_start(n - 1) + d::kLoopDelay + d::kSlack));
  EXPECT_TRUE(fw.board().serial_frames().empty()) << "no frame ever completes";

  check_samples(during, after);
  EXPECT_EQ(fw.read32(c::USART_CR1), 0xDu) << "the give-up clears interrupt enables that were never set";
  if (run.banner_tick) {
    EXPECT_LT(fw.var32("uwTick"), *run.banner_tick) << "the tick wrapped";
  }
}

}  // namespace

void check_stuck_transmitter(const StuckTransmitterRun& run) {
  if (run.whole_waits) {
    check_whole(run);
  } else {
    check_short(run);
  }
}

}  // namespace board_test

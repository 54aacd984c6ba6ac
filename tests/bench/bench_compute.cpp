// Speed of the core on compute-bound code (not a test): our own CoreMark-like workload (list
// processing, a matrix product, a state machine, CRC-16; programs/compute_kernel.c), built for
// the Cortex-M7 and run on the core at 216 MHz to its end, without and with a 1 ms SysTick
// interrupt. The result is checked against the same source run on the host. Prints emulated
// MIPS (instructions per wall second), the median of RUNS runs.
//
//   bench_compute [ITERATIONS] [RUNS]     defaults: 2000 iterations, 3 runs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "compute_kernel.h"
#include "core/machine.h"

namespace {

using namespace sim;

struct Figures {
  double wall_s = 0;
  std::uint64_t instructions = 0;
  std::uint32_t result = 0;
  std::uint32_t ticks = 0;
  Machine::Stats stats;
};

Figures run(std::uint32_t iterations, bool tick) {
  Scheduler scheduler;
  Machine machine(scheduler);
  const auto image = ElfImage::load(COMPUTE_ELF);
  const auto sym = [&](const char* name) { return image.symbol(name)->value & ~1u; };
  machine.load(image);
  machine.reset();
  machine.set_core_clock([] { return std::uint64_t{216'000'000}; });
  machine.write32(sym("iterations"), iterations);
  if (tick) {
    machine.write32(0xE000E014, 215999);  // SysTick: 1 ms at 216 MHz
    machine.write32(0xE000E018, 0);
    machine.write32(0xE000E010, 7);
  }
  const auto start = std::chrono::steady_clock::now();
  const StopReason r = machine.run_to(sym("finished"), 3600 * kS);
  Figures f;
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r != StopReason::Breakpoint) std::fprintf(stderr, "bench_compute: the run did not reach its end\n");
  f.instructions = machine.instructions();
  f.result = machine.read32(sym("result"));
  f.ticks = machine.read32(sym("ticks"));
  f.stats = machine.stats();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 2000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (iterations <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: bench_compute [ITERATIONS > 0] [RUNS > 0]\n");
    return 2;
  }
  const std::uint32_t expected = 0x10000u | compute_run(static_cast<std::uint32_t>(iterations));
  std::printf("bench_compute: %ld iterations at 216 MHz, median of %d runs\n", iterations, runs);
  int status = 0;
  for (const bool tick : {false, true}) {
    std::vector<Figures> all;
    for (int i = 0; i < runs; ++i) all.push_back(run(static_cast<std::uint32_t>(iterations), tick));
    std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.wall_s < b.wall_s; });
    const Figures& f = all[all.size() / 2];
    const bool valid = f.result == expected;
    if (!valid) status = 1;
    std::printf(
        "%-22s %11llu instructions in %7.3f s wall: %7.1f MIPS emulated, %.1f x real time; result %s "
        "(%04x); %llu engine starts, %llu translations, %llu cache removals, %llu cut blocks, %u ticks; fast store "
        "path %s, %llu slow stores\n",
        tick ? "with a 1 ms SysTick" : "no interrupts", static_cast<unsigned long long>(f.instructions), f.wall_s,
        static_cast<double>(f.instructions) / f.wall_s / 1e6, static_cast<double>(f.instructions) / 216e6 / f.wall_s,
        valid ? "valid" : "WRONG", f.result & 0xFFFF, static_cast<unsigned long long>(f.stats.engine_runs),
        static_cast<unsigned long long>(f.stats.translations), static_cast<unsigned long long>(f.stats.cache_removals),
        static_cast<unsigned long long>(f.stats.cut_blocks), f.ticks, f.stats.fast_stores ? "on" : "OFF",
        static_cast<unsigned long long>(f.stats.slow_stores));
  }
  return status;
}

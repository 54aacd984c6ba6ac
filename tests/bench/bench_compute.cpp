// Speed of the core on compute-bound code (not a test): our own CoreMark-like workload (list
// processing, a matrix product, a state machine, CRC-16; programs/compute_kernel.c), built for
// the Cortex-M7 and run on the core at 216 MHz to its end, without and with a 1 ms SysTick
// interrupt. The result is checked against the same source run on the host. Prints emulated
// MIPS (instructions per wall second), the median of RUNS runs. Then, where qemu-system-arm is
// installed (tools/setup.sh --bench), the same kernel built for QEMU 7.2's mps2-an500 (a
// Cortex-M7) run there in its exact instruction-count mode (-icount shift=0), and the ratio of
// the two compute times: QEMU's whole process, less its time for a run of one iteration (its
// start-up), against the core's run without interrupts.
//
//   bench_compute [ITERATIONS] [RUNS]     defaults: 2000 iterations, 3 runs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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
  machine.core_clock().set(216'000'000);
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

// One run of QEMU on the kernel: its wall time, or nothing when QEMU cannot run it or its
// result is not `expected`.
std::optional<double> run_qemu(std::uint32_t iterations, std::uint32_t expected) {
  const auto image = ElfImage::load(COMPUTE_QEMU_ELF);
  const auto at = image.symbol("iterations");
  if (!at) return std::nullopt;
  char command[1024];
  std::snprintf(command, sizeof command,
                "qemu-system-arm -M mps2-an500 -icount shift=0 -display none -monitor none -serial none -chardev "
                "stdio,id=semi -semihosting-config enable=on,target=native,chardev=semi -kernel %s -device "
                "loader,addr=0x%x,data=%u,data-len=4 2>/dev/null </dev/null",
                COMPUTE_QEMU_ELF, at->value, iterations);
  const auto start = std::chrono::steady_clock::now();
  std::FILE* p = popen(command, "r");
  if (!p) return std::nullopt;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  const int status = pclose(p);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsigned result = 0;
  if (!read || status != 0 || std::sscanf(line, "result %x", &result) != 1 || result != expected) return std::nullopt;
  return wall;
}

std::optional<double> median_qemu(std::uint32_t iterations, std::uint32_t expected, int runs) {
  std::vector<double> all;
  for (int i = 0; i < runs; ++i) {
    const auto w = run_qemu(iterations, expected);
    if (!w) return std::nullopt;
    all.push_back(*w);
  }
  std::sort(all.begin(), all.end());
  return all[all.size() / 2];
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
  double core_wall = 0, core_instructions = 0;
  for (const bool tick : {false, true}) {
    std::vector<Figures> all;
    for (int i = 0; i < runs; ++i) all.push_back(run(static_cast<std::uint32_t>(iterations), tick));
    std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.wall_s < b.wall_s; });
    const Figures& f = all[all.size() / 2];
    const bool valid = f.result == expected;
    if (!tick) core_wall = f.wall_s, core_instructions = static_cast<double>(f.instructions);
    if (!valid) status = 1;
    std::printf(
        "%-22s %11llu instructions in %7.3f s wall: %7.1f MIPS emulated, %.1f x real time; result %s "
        "(%04x); %llu engine starts, %llu translations, %llu cache removals, %llu cut blocks, %u ticks; fast store "
        "path %s, %llu slow stores; blocks counted in line %s, %llu hook calls\n",
        tick ? "with a 1 ms SysTick" : "no interrupts", static_cast<unsigned long long>(f.instructions), f.wall_s,
        static_cast<double>(f.instructions) / f.wall_s / 1e6, static_cast<double>(f.instructions) / 216e6 / f.wall_s,
        valid ? "valid" : "WRONG", f.result & 0xFFFF, static_cast<unsigned long long>(f.stats.engine_runs),
        static_cast<unsigned long long>(f.stats.translations), static_cast<unsigned long long>(f.stats.cache_removals),
        static_cast<unsigned long long>(f.stats.cut_blocks), f.ticks, f.stats.fast_stores ? "on" : "OFF",
        static_cast<unsigned long long>(f.stats.slow_stores), f.stats.inline_blocks ? "on" : "OFF",
        static_cast<unsigned long long>(f.stats.block_hook_calls));
  }
  if (std::system("command -v qemu-system-arm >/dev/null 2>&1") != 0) {
    std::printf("QEMU: qemu-system-arm is not installed (tools/setup.sh --bench): no comparison\n");
    return status;
  }
  const auto qemu = median_qemu(static_cast<std::uint32_t>(iterations), expected, runs);
  const auto qemu_start = median_qemu(1, 0x10000u | compute_run(1), runs);
  if (!qemu || !qemu_start) {
    std::printf("QEMU: the kernel did not run to its result on qemu-system-arm\n");
    return 1;
  }
  const double qemu_compute = std::max(*qemu - *qemu_start, 1e-6);
  std::printf("QEMU mps2-an500, -icount shift=0: %7.3f s wall (%.3f s of it start-up): %.3f s of compute, "
              "%.1f MIPS (the core's instruction count); the core at %.2f x QEMU's speed\n",
              *qemu, *qemu_start, qemu_compute, core_instructions / qemu_compute / 1e6, qemu_compute / core_wall);
  return status;
}

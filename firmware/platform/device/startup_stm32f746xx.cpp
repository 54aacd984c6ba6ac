// Start-up set of the STM32F746: the vector table at the start of flash, the reset path
// (Reset_Handler -> SystemInit -> __main -> main) and the weak default handlers. The table and
// the handlers are generated from the one list of exceptions and lines (irq_lines.h).
//
// Defaults: the system handlers are each an endless loop of their own; the device lines
// share one endless loop, Default_Handler. A handler of the same name defined elsewhere
// replaces its default (SysTick_Handler, USART3_IRQHandler and EXTI15_10_IRQHandler do).
#include <cstddef>
#include <cstdint>

#include "irq_lines.h"
#include "system_stm32f7xx.h"

// Symbols of the linker script: __initial_sp, the top of the 1024-byte stack; __data_start and
// __data_end, the initialised data in RAM (the zeroed RAM begins at its end); __data_load, the
// image of the initialised data in flash.
extern "C" const std::uint32_t __initial_sp[];

extern "C" {

[[noreturn]] void Reset_Handler();
[[noreturn]] void __main();

// Each system handler loops on its own, so a debugger shows which exception was taken. (The
// loops stay on one line each: clang-format would spread each over four.)
// clang-format off
#define X(name, handler, exception) [[gnu::weak, gnu::no_icf]] void handler() { for (;;) {} }
F746_SYSTEM_EXCEPTIONS(X)
#undef X

// Every device line without a handler of its own ends here.
[[gnu::no_icf]] void Default_Handler() { for (;;) {} }
// clang-format on

#define X(name, line) [[gnu::weak, gnu::alias("Default_Handler")]] void name##_IRQHandler() noexcept;
F746_IRQ_LINES(X)
#undef X

}  // extern "C"

// A list that names a vector word twice, or one of the first two, stops the build: a constant
// evaluation that reaches a call of this function (declared only, never defined, never called
// at run time) is not a constant.
void vector_word_named_twice_or_reserved();

namespace {

// One word of the vector table: the initial stack pointer, a handler, or a reserved zero.
union VectorEntry {
  const void* stack_top;
  void (*handler)();
};
static_assert(sizeof(VectorEntry) == 4);

// 16 core exception words, then one word per device line up to the highest line.
constexpr std::size_t kLines[] = {
#define X(name, line) (line),
    F746_IRQ_LINES(X)
#undef X
};
consteval std::size_t highest_line() {
  std::size_t highest = 0;
  for (const std::size_t line : kLines)
    if (line > highest) highest = line;
  return highest;
}
constexpr std::size_t kVectorWords = 16 + highest_line() + 1;

struct VectorTable {
  VectorEntry word[kVectorWords];
};

// The table, word by word from the lists. Every word the lists do not name stays zero: the
// reserved words and the missing line.
consteval VectorTable vector_table() {
  VectorTable t{};
  bool named[kVectorWords] = {};
  auto set = [&](std::size_t word, void (*handler)()) {
    if (word < 2 || word >= kVectorWords || named[word]) vector_word_named_twice_or_reserved();
    named[word] = true;
    t.word[word].handler = handler;
  };
  t.word[0].stack_top = __initial_sp;
  t.word[1].handler = Reset_Handler;
#define X(name, handler, exception) set(exception, handler);
  F746_SYSTEM_EXCEPTIONS(X)
#undef X
#define X(name, line) set(16 + (line), name##_IRQHandler);
  F746_IRQ_LINES(X)
#undef X
  return t;
}

}  // namespace

// The vector table: 16 core exceptions and the 98 device lines of the STM32F746, 114 words.
// The linker script places it at 0x08000000, where the core fetches words 0 and 1 at reset.
static_assert(kVectorWords == 114);
extern "C" [[gnu::section(".isr_vector"), gnu::used]] constinit const VectorTable __Vectors = vector_table();

// Reset: set up the clock controller and the core, then enter the C run-time start-up.
[[gnu::naked]] void Reset_Handler() {
  asm("bl SystemInit\n\t"
      "b __main");
}

// The C run-time start-up: stack pointer back to its top, initialised data copied from flash,
// then everything from the end of the initialised data up to the stack top (the zeroed data and
// the stack itself) cleared, all in whole words; then a plain jump to main. Nothing is pushed on
// the way, so clearing the stack destroys nothing; no constructors and no library set-up run.
[[gnu::naked]] void __main() {
  asm("ldr r0, =__initial_sp\n\t"
      "mov sp, r0\n\t"
      "ldr r0, =__data_start\n\t"
      "ldr r1, =__data_end\n\t"
      "ldr r2, =__data_load\n"
      "1:\n\t"
      "cmp r0, r1\n\t"
      "bhs 2f\n\t"
      "ldr r3, [r2], #4\n\t"
      "str r3, [r0], #4\n\t"
      "b 1b\n"
      "2:\n\t"
      "ldr r0, =__data_end\n\t"
      "ldr r1, =__initial_sp\n\t"
      "movs r3, #0\n"
      "3:\n\t"
      "cmp r0, r1\n\t"
      "bhs 4f\n\t"
      "str r3, [r0], #4\n\t"
      "b 3b\n"
      "4:\n\t"
      "b main\n\t"
      ".ltorg");
}

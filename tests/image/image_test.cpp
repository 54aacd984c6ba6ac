// Checks of the built firmware image, read from its ELF file: the vector table word by word,
// the initialised-data image byte by byte, the RAM layout, the absence of a heap and of
// constructors, and the flash and RAM budgets.
#include <gtest/gtest.h>

#include <cstdint>
#include <elf.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chip/blocks.h"
#include "core/elf.h"
#include "irq_lines.h"

namespace {

// Both memory ranges are half-open: FLASH_END (1 MiB above the base) and RAM_END (64 KiB above)
// are the first addresses outside, so checks use addr < END for a start and <= END for an end.
constexpr std::uint32_t FLASH_BASE = 0x08000000;
constexpr std::uint32_t FLASH_END = 0x08100000;
constexpr std::uint32_t RAM_BASE = 0x20000000;
constexpr std::uint32_t RAM_END = 0x20010000;
// The sum of the RAM layout checked below: 76 bytes of initialised data, 116 of huart3 and 1024 of
// stack make 1216, or 0x4C0, above RAM_BASE. A change to one of these sizes moves this value too.
constexpr std::uint32_t INITIAL_SP = 0x200004C0;
constexpr std::uint32_t VECTOR_WORDS = 114;
constexpr std::uint16_t BRANCH_TO_SELF = 0xE7FE;  // Thumb "b ."

// Fixture that parses the ELF file once and shares it among the tests through static members. The
// tests only read it, so their order does not matter.
class Image : public ::testing::Test {
 protected:
  // Runs once, before the first test. It stores the reason for a failure instead of asserting, so
  // that SetUp can report it in each test.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(FIRMWARE_ELF)) {
      problem_ = std::string("firmware image ") + FIRMWARE_ELF + " is missing: build it first (make firmware)";
      return;
    }
    try {
      image_ = sim::ElfImage::load(FIRMWARE_ELF);
    } catch (const sim::ElfError& e) {
      problem_ = std::string("cannot read the firmware image: ") + e.what();
    }
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so elf() is not
    // reached with an empty optional.
    if (!image_) GTEST_FAIL() << problem_;
  }

  static const sim::ElfImage& elf() { return *image_; }

  // Gives the symbol's value as the ELF file has it, with no Thumb bit added; handler_word is the
  // one for vector entries. A missing symbol records a failure and yields 0, and the test goes on.
  static std::uint32_t address(const std::string& name) {
    const auto s = elf().symbol(name);
    if (!s) ADD_FAILURE() << "symbol " << name << " is missing";
    return s ? s->value : 0;
  }

  // Records no failure when the name is absent, so it also serves tests that expect absence, such
  // as NoHeap.
  static std::optional<sim::ElfSymbol> symbol(const std::string& name) { return elf().symbol(name); }

  // A byte as the image sets it: flash contents at their address, RAM at its initial value.
  static std::optional<std::uint8_t> byte_at(std::uint32_t addr) {
    // The search goes by run address (vaddr), so initialised data is found at its RAM address, not
    // at its load address in flash. Testing addr >= vaddr first keeps the unsigned subtraction
    // from wrapping. Only bytes stored in the file count: in the 76-byte data segment 0x2000004B
    // is the last hit, and 0x2000004C gives nullopt.
    for (const auto& seg : elf().segments())
      if (addr >= seg.vaddr && addr - seg.vaddr < seg.data.size()) return seg.data[addr - seg.vaddr];
    return std::nullopt;
  }

  // Assembles four bytes in little-endian order: 00 24 F4 00 becomes 0x00F42400, which is
  // 16000000. A byte without contents records a failure and counts as 0.
  static std::uint32_t word_at(std::uint32_t addr) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const auto b = byte_at(addr + i);
      if (!b) ADD_FAILURE() << "no initial contents at " << std::hex << addr + i;
      value |= std::uint32_t{b.value_or(0)} << (8 * i);
    }
    return value;
  }

  // Unlike word_at this stays silent about missing bytes and reads them as 0. Callers clear the
  // Thumb bit first, because the instruction itself lies at the even address; bytes FE E7 there
  // read as 0xE7FE.
  static std::uint16_t halfword_at(std::uint32_t addr) {
    return static_cast<std::uint16_t>(byte_at(addr).value_or(0) | (byte_at(addr + 1).value_or(0) << 8));
  }

  static std::uint32_t vector(unsigned word) { return word_at(FLASH_BASE + 4 * word); }

  // The vector word of a handler: its address with the Thumb bit; the handler must be the
  // image's own function of that name.
  static std::uint32_t handler_word(const std::string& name) {
    // The OR gives the same result whether or not the symbol's value already carries the Thumb
    // bit. A missing handler yields 0 after its failure is recorded.
    const auto s = symbol(name);
    if (!s) {
      ADD_FAILURE() << "handler " << name << " is missing";
      return 0;
    }
    EXPECT_EQ(s->type, STT_FUNC) << name;
    return s->value | 1U;
  }

  // Empty until load succeeds; when it stays empty, problem_ holds the message SetUp prints.
  static std::optional<sim::ElfImage> image_;
  static std::string problem_;
};

std::optional<sim::ElfImage> Image::image_;
std::string Image::problem_;

// The eight system handlers, by vector word.
const std::vector<std::pair<unsigned, std::string>> SYSTEM_HANDLERS = {
    {2, "NMI_Handler"},        {3, "HardFault_Handler"}, {4, "MemManage_Handler"}, {5, "BusFault_Handler"},
    {6, "UsageFault_Handler"}, {11, "SVC_Handler"},      {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},
};
const std::set<unsigned> RESERVED_WORDS = {7, 8, 9, 10, 13, 16 + 79};
constexpr unsigned SYSTICK_WORD = 15;
constexpr unsigned USART3_WORD = 16 + 39;
constexpr unsigned EXTI15_10_WORD = 16 + 40;

TEST_F(Image, VectorTableLiesAtTheStartOfFlash) {
  const auto* sec = elf().section(".isr_vector");
  // section() gives a null pointer for an absent section, so this has to be fatal before the
  // fields are read.
  ASSERT_NE(sec, nullptr) << "no .isr_vector section";
  EXPECT_EQ(sec->addr, FLASH_BASE);
  EXPECT_EQ(sec->size, VECTOR_WORDS * 4);
  EXPECT_EQ(address("__Vectors"), FLASH_BASE);
}

TEST_F(Image, InitialStackPointerAndResetVector) {
  // A Cortex-M core loads its stack pointer from word 0 and its first program counter from word 1,
  // so these two words decide whether the firmware starts at all.
  EXPECT_EQ(vector(0), INITIAL_SP);
  EXPECT_EQ(vector(0), address("__initial_sp"));
  EXPECT_EQ(vector(1), handler_word("Reset_Handler"));
  EXPECT_EQ(elf().entry(), handler_word("Reset_Handler"));
}

TEST_F(Image, ReservedWordsAreZero) {
  for (unsigned word : RESERVED_WORDS) EXPECT_EQ(vector(word), 0U) << "vector word " << word;
}

TEST_F(Image, EverySystemHandlerIsAnEndlessLoopOfItsOwn) {
  std::set<std::uint32_t> seen;
  for (const auto& [word, name] : SYSTEM_HANDLERS) {
    const std::uint32_t entry = vector(word);
    EXPECT_EQ(entry, handler_word(name)) << "vector word " << word;
    EXPECT_EQ(entry & 1U, 1U) << name << " without the Thumb bit";
    EXPECT_EQ(halfword_at(entry & ~1U), BRANCH_TO_SELF) << name << " is not a branch to itself";
    // insert().second is false when the address is already in the set, which catches two names
    // bound to one loop. With separate loops, the address of a stuck core tells which fault it
    // took.
    EXPECT_TRUE(seen.insert(entry).second) << name << " shares its loop";
  }
  EXPECT_EQ(seen.size(), 8U);
  // Distinct addresses alone would still let one system handler be Default_Handler, which is a
  // branch to itself too.
  EXPECT_EQ(seen.count(handler_word("Default_Handler")), 0U) << "a system handler is the shared Default_Handler";
}

TEST_F(Image, TheThreeBoundHandlers) {
  EXPECT_EQ(vector(SYSTICK_WORD), handler_word("SysTick_Handler"));
  EXPECT_EQ(vector(USART3_WORD), handler_word("USART3_IRQHandler"));
  EXPECT_EQ(vector(EXTI15_10_WORD), handler_word("EXTI15_10_IRQHandler"));
  for (const char* name : {"SysTick_Handler", "USART3_IRQHandler", "EXTI15_10_IRQHandler"}) {
    const auto s = symbol(name);
    ASSERT_TRUE(s) << name;
    // A strong definition replaces a weak one at link time, so global binding shows that the
    // firmware's own function was linked. The next check rules out a strong function that merely
    // loops.
    EXPECT_EQ(s->bind, STB_GLOBAL) << name << " is still the weak default";
    EXPECT_NE(halfword_at(s->value & ~1U), BRANCH_TO_SELF) << name << " is an endless loop";
  }
  const std::uint32_t shared = handler_word("Default_Handler");
  EXPECT_NE(vector(USART3_WORD), shared);
  EXPECT_NE(vector(EXTI15_10_WORD), shared);
}

TEST_F(Image, The95OtherDeviceLinesShareDefaultHandler) {
  const std::uint32_t shared = handler_word("Default_Handler");
  EXPECT_EQ(shared & 1U, 1U);
  EXPECT_EQ(halfword_at(shared & ~1U), BRANCH_TO_SELF) << "Default_Handler is not a branch to itself";
  unsigned count = 0;
  for (unsigned word = 16; word < VECTOR_WORDS; ++word) {
    // Of 98 device words, the two bound handlers and reserved word 95 drop out, leaving the 95
    // counted below. The count guards against a skip list that grows and quietly narrows the test.
    if (word == USART3_WORD || word == EXTI15_10_WORD || RESERVED_WORDS.count(word)) continue;
    EXPECT_EQ(vector(word), shared) << "vector word " << word << " (line " << word - 16 << ")";
    ++count;
  }
  EXPECT_EQ(count, 95U);
  // The lines keep their names, bound weakly to the shared loop.
  for (const char* name : {"WWDG_IRQHandler", "USART1_IRQHandler", "USART2_IRQHandler", "EXTI9_5_IRQHandler",
                           "DCMI_IRQHandler", "RNG_IRQHandler", "SPDIF_RX_IRQHandler"})
    EXPECT_EQ(handler_word(name), shared) << name;
}

// The firmware's one list of interrupt lines (irq_lines.h) against the simulated chip's table of
// blocks and their NVIC lines (sim/chip/blocks.h), written apart from it: every line the chip
// raises has its named handler in its vector word, and the list has no line the chip lacks. The
// FPU's line is the core's, not a block's, so the chip's table does not list it.
TEST_F(Image, EveryLineOfTheChipHasItsNamedHandlerInItsVectorWord) {
  struct Line {
    const char* handler;
    unsigned number;
  };
  // The X macro turns each entry of the list into a handler name and its number, so a new entry is
  // checked here without editing the test.
  const std::vector<Line> lines = {
#define X(name, line) {#name "_IRQHandler", line},
      F746_IRQ_LINES(X)
#undef X
  };
  // The set merges the EXTI lines' interrupts with those of the register blocks; lines shared by
  // several sources collapse into one entry.
  std::set<unsigned> raised(sim::chip::kExtiLineIrq.begin(), sim::chip::kExtiLineIrq.end());
  for (const auto& b : sim::chip::register_blocks()) raised.insert(b.interrupts().begin(), b.interrupts().end());
  constexpr unsigned kFpuLine = 81;
  std::set<unsigned> listed;
  for (const Line& l : lines) {
    // Sets drop duplicates silently, so the result of the insert is what reveals a number listed
    // twice.
    EXPECT_TRUE(listed.insert(l.number).second) << "line " << l.number << " listed twice";
    EXPECT_TRUE(raised.count(l.number) || l.number == kFpuLine) << l.handler << ": the chip has no line " << l.number;
    EXPECT_EQ(vector(16 + l.number), handler_word(l.handler)) << l.handler;
  }
  // The loop above finds listed lines the chip lacks; this one finds chip lines the list lacks.
  // Both directions are needed for the two tables to agree.
  for (unsigned line : raised) EXPECT_TRUE(listed.count(line)) << "the chip's line " << line << " has no handler";
  EXPECT_EQ(listed.size(), VECTOR_WORDS - 16 - 1) << "every line but the missing one";
  EXPECT_FALSE(listed.count(79));
}

TEST_F(Image, EveryHandlerWordHasTheThumbBit) {
  // Starts at 1 because word 0 is the stack pointer, which is an even RAM address.
  for (unsigned word = 1; word < VECTOR_WORDS; ++word) {
    if (RESERVED_WORDS.count(word)) continue;
    const std::uint32_t entry = vector(word);
    EXPECT_EQ(entry & 1U, 1U) << "vector word " << word;
    EXPECT_TRUE(entry >= FLASH_BASE && entry < FLASH_END) << "vector word " << word << " points outside flash";
  }
}

// The initialised data, as the tables of the banner and the report give it.
std::vector<std::uint8_t> banner() {
  std::vector<std::uint8_t> b;
  for (char c : std::string("This is a test program!")) b.push_back(static_cast<std::uint8_t>(c));  // 0-22
  b.push_back(0x20);                                                                                // 23
  b.push_back(0x0D);                                                                                // 24
  b.push_back(0x0A);                                                                                // 25
  b.push_back(0x09);                                                                                // 26
  b.push_back(0x09);                                                                                // 27
  for (char c : std::string("--by ")) b.push_back(static_cast<std::uint8_t>(c));                    // 28-32
  for (char c : std::string("Ardune")) b.push_back(static_cast<std::uint8_t>(c));                   // 33-38
  b.push_back(0x0D);                                                                                // 39
  b.push_back(0x0A);                                                                                // 40
  // The terminating NUL belongs to the expected contents: 41 characters and this byte make the 42
  // bytes of txBuffer.
  b.push_back(0x00);                                                                                // 41
  return b;
}

std::vector<std::uint8_t> report() {
  std::vector<std::uint8_t> r;
  for (char c : std::string("User key is pressed!")) r.push_back(static_cast<std::uint8_t>(c));  // 0-19
  r.push_back(0x0D);                                                                             // 20
  r.push_back(0x0A);                                                                             // 21
  r.push_back(0x00);                                                                             // 22
  return r;
}

TEST_F(Image, InitialisedDataIs76BytesInFixedOrder) {
  const auto* data = elf().section(".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->addr, RAM_BASE);
  EXPECT_EQ(data->size, 76U);
  // PROGBITS means the bytes are stored in the file, as initial values must be.
  EXPECT_EQ(data->type, static_cast<std::uint32_t>(SHT_PROGBITS));
  EXPECT_EQ(address("__data_start"), RAM_BASE);
  EXPECT_EQ(address("__data_end"), RAM_BASE + 76);

  // Each entry is an offset from RAM_BASE and a size. The objects are packed up to txBuffer2,
  // which ends at offset 70; two bytes of padding then bring uwTick to 72, a multiple of 4, and
  // its end to 76. Reordering or resizing one shifts those after it.
  const std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> layout = {
      {"SystemCoreClock", {0, 4}}, {"pressed", {4, 1}}, {"txBuffer", {5, 42}},
      {"txBuffer2", {47, 23}},     {"uwTick", {72, 4}},
  };
  for (const auto& [name, where] : layout) {
    const auto s = symbol(name);
    ASSERT_TRUE(s) << name << " is missing";
    EXPECT_EQ(s->value, RAM_BASE + where.first) << name;
    EXPECT_EQ(s->size, where.second) << name;
    EXPECT_EQ(s->type, STT_OBJECT) << name;
  }
  EXPECT_EQ(address("uwTick") % 4, 0U) << "uwTick is not word aligned";
}

TEST_F(Image, InitialisedDataImageLiesInFlashAfterTheCode) {
  // The data segment has two addresses: vaddr in RAM, by which it is picked here, and paddr in
  // flash, where its initial bytes are kept.
  const sim::ElfSegment* seg = nullptr;
  for (const auto& s : elf().segments())
    if (s.vaddr == RAM_BASE) seg = &s;
  ASSERT_NE(seg, nullptr) << "no segment loads the initialised data";
  EXPECT_EQ(seg->data.size(), 76U);
  EXPECT_EQ(seg->paddr, address("__data_load"));
  EXPECT_TRUE(seg->paddr >= FLASH_BASE && seg->paddr + 76 <= FLASH_END) << "the data image is not in flash";
  const auto* text = elf().section(".text");
  ASSERT_NE(text, nullptr);
  // Greater or equal, since the data image may begin right at the end of the code or after some
  // padding.
  EXPECT_GE(seg->paddr, text->addr + text->size) << "the data image overlaps the code";
}

TEST_F(Image, SystemCoreClockStartsAt16MHz) { EXPECT_EQ(word_at(address("SystemCoreClock")), 16000000U); }

TEST_F(Image, PressedAndTheTickStartAtZero) {
  // The 0xFF fallback makes a byte without initial contents fail. A zero value must therefore
  // still be stored in .data; in .bss it would have no contents to find.
  EXPECT_EQ(byte_at(address("pressed")).value_or(0xFF), 0);
  EXPECT_EQ(word_at(address("uwTick")), 0U);
}

TEST_F(Image, BannerBytes) {
  const auto expected = banner();
  // Checks the expected table itself, so that a slip in banner() is not taken for a fault in the
  // image, and the loop covers the whole of txBuffer.
  ASSERT_EQ(expected.size(), 42U);
  const std::uint32_t base = address("txBuffer");
  for (std::uint32_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(byte_at(base + i).value_or(0xFF), expected[i]) << "txBuffer offset " << i;
}

TEST_F(Image, ReportBytes) {
  const auto expected = report();
  ASSERT_EQ(expected.size(), 23U);
  const std::uint32_t base = address("txBuffer2");
  for (std::uint32_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(byte_at(base + i).value_or(0xFF), expected[i]) << "txBuffer2 offset " << i;
}

TEST_F(Image, UartHandleThenStackUpToTheInitialStackPointer) {
  const auto huart3 = symbol("huart3");
  ASSERT_TRUE(huart3);
  // huart3 takes 0x2000004C to 0x200000BF, so the stack begins at 0x200000C0, already a multiple
  // of 8 without padding.
  EXPECT_EQ(huart3->value, RAM_BASE + 76) << "huart3 does not follow the initialised data";
  EXPECT_EQ(huart3->size, 116U);
  const auto* bss = elf().section(".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(bss->type, static_cast<std::uint32_t>(SHT_NOBITS));
  EXPECT_EQ(bss->addr, huart3->value);
  // The section is exactly as large as huart3, so another zero-initialised variable fails here
  // even if RAM has room for it.
  EXPECT_EQ(bss->size, 116U) << "zero-initialised data other than huart3";

  const std::uint32_t stack = address("STACK");
  EXPECT_EQ(stack % 8, 0U) << "STACK is not 8-byte aligned";
  EXPECT_EQ(stack, huart3->value + huart3->size) << "STACK does not sit directly above huart3";
  EXPECT_EQ(address("__initial_sp"), INITIAL_SP);
  // The stack grows downwards and a push decrements first, so the initial pointer is the address
  // just past the 1024 bytes, not the last word in them.
  EXPECT_EQ(address("__initial_sp") - stack, 1024U);
  const auto* sec = elf().section(".stack");
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->addr, stack);
  EXPECT_EQ(sec->size, 1024U);
  EXPECT_EQ(sec->type, static_cast<std::uint32_t>(SHT_NOBITS));
}

TEST_F(Image, NothingInRamAboveTheStack) {
  for (const auto& s : elf().sections()) {
    // Sections without SHF_ALLOC, such as debug information, take no memory in the target, and
    // empty ones occupy nothing wherever they are placed.
    if (!(s.flags & SHF_ALLOC) || s.size == 0 || s.addr < RAM_BASE || s.addr >= RAM_END) continue;
    EXPECT_LE(s.addr + s.size, INITIAL_SP) << s.name << " lies above the stack";
  }
}

TEST_F(Image, NoHeap) {
  for (const auto& s : elf().sections()) EXPECT_EQ(s.name.find("heap"), std::string::npos) << s.name;
  // Linker scripts and C libraries commonly use names such as end and _end for the start of the
  // heap, so even a bare marker symbol fails here, not just an allocator.
  for (const char* name : {"end", "_end", "__end__", "__heap_start", "__heap_base", "__HeapBase", "__heap_limit",
                           "Heap_Mem", "_sbrk", "sbrk", "_sbrk_r", "malloc", "free", "operator new"})
    EXPECT_FALSE(symbol(name)) << "heap symbol " << name;
  // _Znw is the mangled prefix of operator new, whose full name varies with the type of its size
  // argument; a substring search finds each variant.
  for (const auto& s : elf().symbols()) EXPECT_EQ(s.name.find("_Znw"), std::string::npos) << "operator new: " << s.name;
}

TEST_F(Image, NoConstructorTables) {
  for (const char* name : {".init_array", ".preinit_array", ".fini_array", ".ctors", ".dtors"}) {
    const auto* s = elf().section(name);
    // An absent table and an empty one are both accepted, since neither gives the startup code
    // anything to call.
    if (s) {
      EXPECT_EQ(s->size, 0U) << name << " is not empty";
    }
  }
}

TEST_F(Image, FlashAndRamBudgets) {
  std::uint32_t flash = 0;
  std::uint32_t ram = 0;
  for (const auto& s : elf().sections()) {
    if (!(s.flags & SHF_ALLOC)) continue;
    const bool in_ram = s.addr >= RAM_BASE && s.addr < RAM_END;
    if (s.addr >= FLASH_BASE && s.addr < FLASH_END) flash += s.size;
    if (in_ram) ram += s.size;
    // Initialised data is counted twice on purpose: its 76 bytes take RAM while running and flash
    // for the stored copy. NOBITS sections such as .bss and .stack cost RAM only.
    if (in_ram && s.type != SHT_NOBITS) flash += s.size;  // its image lies in flash too
  }
  std::cout << "flash " << flash << " bytes, RAM " << ram << " bytes\n";
  EXPECT_LE(flash, 4096U) << "flash use above 4096 bytes";
  EXPECT_LE(ram, 1536U) << "RAM use above 1536 bytes";
  // The exact total, 1216 bytes, is stricter than the 1536-byte budget: growth within the budget
  // still fails until the layout constants are updated.
  EXPECT_EQ(ram, 76U + 116U + 1024U);
}

}  // namespace

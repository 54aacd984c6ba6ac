// The core's stores to the flash and the flash interface (RM0385 "Embedded flash memory": the
// flash is programmed through its AXIM interface, and the core's write there is a request to
// the interface, not a bus error): they reach the interface the chip wires in, the cells change
// only as it changes them, and code it programs or erases is what the core then runs, through
// both of the flash's interfaces (0x08000000 and the ITCM's 0x00200000). And a write a block
// answers with a bus error, which the Cortex-M7 takes as an imprecise BusFault.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixture.h"

namespace sim::test {
namespace {

// A flash interface that programs what it is told to (the cells only going from 1 to 0), or
// refuses everything, and records each store.
class Interface final : public FlashStores {
 public:
  explicit Interface(FlashArray& cells) : cells_(cells) {}
  struct Store {
    std::uint32_t offset;
    unsigned size;
    std::uint32_t value;
    bool operator==(const Store&) const = default;
  };
  void store(std::uint32_t offset, unsigned size, std::uint32_t value) override {
    stores.push_back({offset, size, value});
    if (refuse) return;
    for (unsigned i = 0; i < size; ++i) cells_.bytes()[offset + i] &= static_cast<std::uint8_t>(value >> (8 * i));
    cells_.changed(offset, size);
  }
  // An erase from outside the core (an event of the interface).
  void erase(std::uint32_t offset, std::uint32_t length) {
    std::memset(cells_.bytes().data() + offset, 0xFF, length);
    cells_.changed(offset, length);
  }
  std::vector<Store> stores;
  bool refuse = false;

 private:
  FlashArray& cells_;
};

constexpr std::uint32_t kFunction = 0x080F0000;      // erased in the test program's image
constexpr std::uint32_t kFunctionItcm = 0x002F0000;  // the same through the ITCM
constexpr std::uint32_t kReturn42 = 0x4770202A;      // movs r0, #42; bx lr
constexpr std::uint32_t kReturn7 = 0x47702007;       // movs r0, #7; bx lr

class FlashStore : public CoreTest {
 protected:
  FlashStore() { machine.route_flash_stores(&interface); }
  // poke(address, value) returning into a spin on the same address (which reads 0): the fault
  // an imprecise error raises is taken a few instructions after the store.
  void poke_then_spin(std::uint32_t address, std::uint32_t value) {
    machine.set_reg(Reg::R0, address);
    machine.set_reg(Reg::R1, value);
    machine.set_reg(Reg::LR, sym("read_spin") | 1);
    machine.set_reg(Reg::PC, sym("poke"));
    run_for(10 * kUs);
  }
  void poke(std::uint32_t address, std::uint32_t value) { call("poke", {address, value}); }
  std::uint32_t run_function(std::uint32_t address) {
    const auto r = machine.call(address, {}, machine.now() + 10 * kUs);
    if (!r) ADD_FAILURE() << "the function at " << std::hex << address << " did not return";
    return r.value_or(0xDEADBEEF);
  }
  Interface interface { machine.flash_array() };
};

TEST_F(FlashStore, AStoreReachesTheInterfaceAndTheCellsAreWhatItLeaves) {
  poke(kFunction, 0x12345678);
  EXPECT_EQ(interface.stores, (std::vector<Interface::Store>{{0xF0000, 4, 0x12345678}}));
  EXPECT_EQ(machine.read32(kFunction), 0x12345678u);
  EXPECT_TRUE(reports.empty()) << "no bus fault";
  // Refused: the cells keep what they held, whatever the core stored.
  interface.refuse = true;
  poke(kFunction + 4, 0);
  EXPECT_EQ(machine.read32(kFunction + 4), 0xFFFFFFFFu);
  EXPECT_EQ(call("peek", {kFunction + 4}), 0xFFFFFFFFu) << "as the core reads it";
  // Programmed over programmed cells: the interface's AND, not the stored value.
  interface.refuse = false;
  poke(kFunction, 0xFFFF0000);
  EXPECT_EQ(call("peek", {kFunction}), 0x12340000u);
}

// The Cortex-M7 makes an unaligned store as aligned transfers (the largest its alignment
// allows): the interface sees those; the engine's own byte-by-byte rewrite of the store is no
// store of its own.
TEST_F(FlashStore, AnUnalignedStoreReachesTheInterfaceAsItsAlignedTransfers) {
  poke(kFunction + 2, 0x44332211);
  EXPECT_EQ(interface.stores, (std::vector<Interface::Store>{{0xF0002, 2, 0x2211}, {0xF0004, 2, 0x4433}}));
  EXPECT_EQ(machine.read32(kFunction), 0x2211FFFFu);
  EXPECT_EQ(machine.read32(kFunction + 4), 0xFFFF4433u);
  interface.stores.clear();
  interface.refuse = true;
  poke(kFunction + 9, 0x44332211);
  EXPECT_EQ(interface.stores,
            (std::vector<Interface::Store>{{0xF0009, 1, 0x11}, {0xF000A, 2, 0x3322}, {0xF000C, 1, 0x44}}));
  EXPECT_EQ(machine.read32(kFunction + 8), 0xFFFFFFFFu) << "refused: the engine's bytes put back";
  EXPECT_EQ(machine.read32(kFunction + 12), 0xFFFFFFFFu);
}

TEST_F(FlashStore, ProgrammedCodeRunsThroughBothInterfacesAndAnEraseAndReprogramReplacesIt) {
  poke(kFunction, kReturn42);
  EXPECT_EQ(run_function(kFunction), 42u);
  EXPECT_EQ(run_function(kFunctionItcm), 42u);
  // Programmed again over the code that ran: movs r0, #42 (0x202A) becomes movs r0, #2 (0x2002).
  poke(kFunction, 0x47702002);
  EXPECT_EQ(run_function(kFunctionItcm), 2u);
  EXPECT_EQ(run_function(kFunction), 2u);
  // Erased and programmed again: neither interface keeps the old translation.
  interface.erase(0xF0000, 0x400);
  poke(kFunction, kReturn7);
  EXPECT_EQ(run_function(kFunction), 7u);
  EXPECT_EQ(run_function(kFunctionItcm), 7u);
}

TEST_F(FlashStore, ThroughTheItcmInterfaceAStoreIsABusFault) {
  const std::vector<std::uint32_t> args{kFunctionItcm, 0};
  EXPECT_FALSE(machine.call(sym("poke"), args, machine.now() + 10 * kUs));
  EXPECT_EQ(machine.reg(Reg::PC), sym("hardfault_park"));
  EXPECT_TRUE(interface.stores.empty());
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("bus fault: write of 0x002f0000"), std::string::npos) << reports[0];
}

// A block that answers every write with a bus error.
class Refusing final : public Peripheral {
 public:
  std::string_view name() const override { return "REFUSING"; }
  std::uint32_t read(std::uint32_t) override { return 0; }
  void write(std::uint32_t, std::uint32_t, std::uint32_t) override { answer_with_bus_error(); }
};

// ARMv7-M "Fault behavior" and the Cortex-M7 TRM: a bus error on a buffered store is an
// imprecise BusFault (CFSR.IMPRECISERR, BFAR not valid), taken after the store as a pending
// exception; without BUSFAULTENA it escalates to HardFault (HFSR.FORCED).
TEST_F(FlashStore, AWriteAnsweredWithABusErrorIsAnImpreciseBusFault) {
  Refusing block;
  machine.map(0x40023C00, 0x400, block);
  poke_then_spin(0x40023C04, 0);
  EXPECT_EQ(machine.reg(Reg::PC), sym("hardfault_park"));
  EXPECT_EQ(machine.read32(kCfsr), 1u << 10) << "IMPRECISERR alone, no BFARVALID";
  EXPECT_EQ(machine.read32(kHfsr), 1u << 30) << "FORCED";
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("answered with a bus error: imprecise BusFault"), std::string::npos) << reports[0];
}

TEST_F(FlashStore, WithBusFaultEnabledTheImpreciseFaultIsABusFault) {
  Refusing block;
  machine.map(0x40023C00, 0x400, block);
  machine.write32(kShcsr, 1u << 17);  // BUSFAULTENA
  poke_then_spin(0x40023C04, 0);
  EXPECT_EQ(machine.active_exception(), 5u);
  EXPECT_EQ(machine.reg(Reg::PC), sym("BusFault_Handler"));
  EXPECT_EQ(machine.read32(kHfsr), 0u);
}

}  // namespace
}  // namespace sim::test

// The temperature sensor against the NXP LM75B datasheet, by its titles: the pointer register,
// the Temp register's 11-bit two's complement format, Conf (shutdown), Thyst and Tos with their
// power-on values and 9-bit format, the conversion period; driven by the chip's I2C model.
#include "devices/lm75.h"

#include <gtest/gtest.h>

#include "bus_fixture.h"

namespace {

using namespace sim;
using namespace sim::devices;
using devices_test::I2cMaster;
using Bytes = std::vector<std::uint8_t>;

TEST(Lm75Encoding, ElevenBitsOfAnEighthDegree) {
  // The datasheet's table of Temp values: +125 C 0x3E8 (<< 5), +25 C 0x0C8, +0.125 C 0x001,
  // 0 C, -0.125 C 0x7FF, -25 C 0x738, -54.875 C 0x649, -55 C 0x648.
  const struct {
    double celsius;
    std::uint16_t code;
  } cases[] = {{125, 0x3E8},    {25, 0x0C8},  {0.125, 0x001},   {0, 0},
               {-0.125, 0x7FF}, {-25, 0x738}, {-54.875, 0x649}, {-55, 0x648}};
  for (const auto& c : cases) EXPECT_EQ(Lm75::encode(c.celsius), c.code << 5) << c.celsius;
  EXPECT_EQ(Lm75::encode(300), 0x3E8 << 5) << "clamped to the part's range";
  EXPECT_EQ(Lm75::encode(25.06), 0x0C8 << 5) << "rounded to the step";
}

class Lm75Test : public ::testing::Test {
 protected:
  Lm75Test() { bus.attach(sensor); }
  std::optional<Bytes> read_register(std::uint8_t pointer, unsigned n) {
    if (!bus.write(0x48, {pointer})) return std::nullopt;
    return bus.read(0x48, n);
  }
  Scheduler sched;
  Lm75 sensor{sched, "LM75B at 0x48", 0x48, 25.0};
  I2cMaster bus{sched};
};

TEST_F(Lm75Test, TemperatureFromPowerOnWithThePointerAtZero) {
  EXPECT_EQ(bus.read(0x48, 2), (Bytes{0x19, 0x00})) << "25 C, pointer 0 at power-on";
  EXPECT_EQ(bus.read(0x48, 4), (Bytes{0x19, 0x00, 0x19, 0x00})) << "a two-byte register repeats";
  EXPECT_FALSE(bus.write(0x49, {0x00})) << "another address";
}

TEST_F(Lm75Test, LimitsAndTheirPowerOnValues) {
  EXPECT_EQ(read_register(3, 2), (Bytes{0x50, 0x00})) << "Tos 80 C";
  EXPECT_EQ(read_register(2, 2), (Bytes{0x4B, 0x00})) << "Thyst 75 C";
  ASSERT_TRUE(bus.write(0x48, {3, 0x3C, 0xFF}));  // 60.5 C, the low bits below 9 dropped
  EXPECT_EQ(read_register(3, 2), (Bytes{0x3C, 0x80}));
  ASSERT_TRUE(bus.write(0x48, {0, 0x00, 0x00}));  // Temp is read-only
  EXPECT_EQ(read_register(0, 2), (Bytes{0x19, 0x00}));
}

TEST_F(Lm75Test, ANewTemperatureShowsAtTheNextConversion) {
  sensor.set_temperature(-10.125);
  EXPECT_EQ(read_register(0, 2), (Bytes{0x19, 0x00}));
  sched.run_until(sched.now() + Lm75::kConversion);
  EXPECT_EQ(read_register(0, 2), (Bytes{0xF5, 0xE0})) << "-10.125 C = 0x7AF << 5";
}

TEST_F(Lm75Test, ShutdownStopsConversions) {
  ASSERT_TRUE(bus.write(0x48, {1, 0x01}));
  EXPECT_EQ(read_register(1, 1), (Bytes{0x01}));
  sensor.set_temperature(50);
  sched.run_until(sched.now() + 3 * Lm75::kConversion);
  EXPECT_EQ(read_register(0, 2), (Bytes{0x19, 0x00})) << "kept from before the shutdown";
  ASSERT_TRUE(bus.write(0x48, {1, 0x00}));
  sched.run_until(sched.now() + Lm75::kConversion);
  EXPECT_EQ(read_register(0, 2), (Bytes{0x32, 0x00}));
}

}  // namespace

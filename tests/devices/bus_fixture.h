// The chip's bus models as a test's master for the devices: an SPI master (the SPI model, its
// SCK and MOSI to the device, MISO back with a pull-up, chip select driven by the test as a GPIO
// would) and an I2C master (the I2C model and the devices on a wired-AND bus with pull-ups),
// with the transfers firmware makes, through the models' registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "devices/i2c_device.h"
#include "devices/spi_device.h"
#include "periph/i2c.h"
#include "periph/spi.h"
#include "test_support.h"

namespace devices_test {

using namespace sim;

class SpiMaster {
 public:
  // BR 0 at 16 MHz: 8 MHz SCK (the flash takes 133 MHz).
  explicit SpiMaster(Scheduler& s, devices::SpiDevice& d, bool mode3 = false) : sched_(s), dev_(d) {
    using namespace periph::spi;
    spi_.clock.set(16'000'000);
    connect(spi_.sck.out, dev_.sck);
    connect(spi_.mosi.out, dev_.mosi);
    const auto miso = [this](bool) { spi_.miso.in.set(dev_.miso_drive.level() ? dev_.miso.level() : true); };
    dev_.miso.subscribe(miso);
    dev_.miso_drive.subscribe(miso);
    miso(false);
    const std::uint32_t mode = mode3 ? (kCr1Cpol | kCr1Cpha) : 0u;
    periph_test::write32(spi_, kCr2, kCr2Ds.put(7) | kCr2Frxth);
    periph_test::write32(spi_, kCr1, kCr1Mstr | kCr1Ssm | kCr1Ssi | mode | kCr1Spe);
  }
  // One transaction: chip select low, the bytes out (and as many in), chip select high.
  std::vector<std::uint8_t> transfer(const std::vector<std::uint8_t>& out) {
    using namespace periph::spi;
    dev_.cs.set(false);
    std::vector<std::uint8_t> in;
    for (std::uint8_t b : out) {
      periph_test::write8(spi_, kDr, b);
      while (!(spi_.sr() & kSrRxne)) sched_.run_until(sched_.now() + 62'500);
      in.push_back(periph_test::read8(spi_, kDr));
    }
    while (spi_.sr() & kSrBsy) sched_.run_until(sched_.now() + 62'500);
    dev_.cs.set(true);
    return in;
  }
  periph::Spi& spi() { return spi_; }

 private:
  Scheduler& sched_;
  devices::SpiDevice& dev_;
  periph::Spi spi_{sched_, "SPI1", periph::SpiVariant::WithI2s};
};

class I2cMaster {
 public:
  // 100 kHz from a 16 MHz kernel clock (RM0385's table), the bus pulled up.
  explicit I2cMaster(Scheduler& s) : sched_(s) {
    using namespace periph::i2c;
    i2c_.clock.set(16'000'000);
    for (periph::PinSignal* p : {&i2c_.scl, &i2c_.sda}) {
      p->out.subscribe([this](bool) { settle(); });
      p->drive.subscribe([this](bool) { settle(); });
    }
    periph_test::write32(i2c_, kTimingr, 0x30420F13);
    periph_test::write32(i2c_, kCr1, kCr1Pe);
    settle();
  }
  void attach(devices::I2cTarget& d) {
    targets_.push_back(&d);
    d.scl_low.subscribe([this](bool) { settle(); });
    d.sda_low.subscribe([this](bool) { settle(); });
    settle();
  }
  // A write of `bytes` to `address`; false if a byte (the address first) was not acknowledged.
  bool write(unsigned address, const std::vector<std::uint8_t>& bytes, bool stop = true) {
    using namespace periph::i2c;
    start(address, static_cast<unsigned>(bytes.size()), false, stop);
    for (std::uint8_t b : bytes) {
      if (!wait([&] { return has(kIsrTxis) || has(kIsrNackf); }) || has(kIsrNackf)) return finish(false);
      periph_test::write32(i2c_, kTxdr, b);
    }
    if (!stop) {
      if (!wait([&] { return has(kIsrTc) || has(kIsrNackf); }) || has(kIsrNackf)) return finish(false);
      return true;
    }
    return finish(true);
  }
  // A read of `n` bytes (after a repeated START when the last write ended without a STOP).
  std::optional<std::vector<std::uint8_t>> read(unsigned address, unsigned n) {
    using namespace periph::i2c;
    start(address, n, true, true);
    std::vector<std::uint8_t> in;
    while (in.size() < n) {
      if (!wait([&] { return has(kIsrRxne) || has(kIsrNackf); }) || has(kIsrNackf)) {
        finish(false);
        return std::nullopt;
      }
      in.push_back(static_cast<std::uint8_t>(i2c_.read(kRxdr)));
    }
    finish(true);
    return in;
  }
  periph::I2c& i2c() { return i2c_; }
  bool scl() const { return scl_; }
  bool sda() const { return sda_; }

 private:
  bool has(std::uint32_t f) const { return (i2c_.isr() & f) != 0; }
  template <class F>
  bool wait(F done) {
    const Time end = sched_.now() + 50 * kMs;
    while (!done() && sched_.now() < end) sched_.run_until(sched_.now() + 1 * kUs);
    return done();
  }
  void start(unsigned address, unsigned n, bool read, bool autoend) {
    using namespace periph::i2c;
    periph_test::write32(i2c_, kCr2,
                         (address << 1) | kCr2Nbytes.put(n) | (read ? kCr2RdWrn.mask() : 0u) |
                             (autoend ? kCr2Autoend.mask() : 0u) | kCr2Start);
  }
  bool finish(bool ok) {
    using namespace periph::i2c;
    EXPECT_TRUE(wait([&] { return has(kIsrStopf); })) << "the transfer ends with a STOP";
    ok = ok && !has(kIsrNackf);
    periph_test::write32(i2c_, kIcr, kIsrStopf | kIsrNackf);
    return ok;
  }
  static bool pulls_low(const periph::PinSignal& p) { return p.drive.level() && !p.out.level(); }
  void settle() {
    bool scl = !pulls_low(i2c_.scl), sda = !pulls_low(i2c_.sda);
    for (devices::I2cTarget* t : targets_) {
      scl = scl && !t->scl_low.level();
      sda = sda && !t->sda_low.level();
    }
    scl_ = scl;
    sda_ = sda;
    i2c_.scl.in.set(scl);
    i2c_.sda.in.set(sda);
    for (devices::I2cTarget* t : targets_) {
      t->scl.set(scl);
      t->sda.set(sda);
    }
  }

  Scheduler& sched_;
  periph::I2c i2c_{sched_, "I2C1"};
  std::vector<devices::I2cTarget*> targets_;
  bool scl_ = true, sda_ = true;
};

}  // namespace devices_test

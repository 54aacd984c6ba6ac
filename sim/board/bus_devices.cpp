/*
 * Turns the [[devices]] of a board description into checked configurations, then into simulated
 * devices wired to the chip's pins. read_config checks one device by itself, and
 * bus_device_configs compares it with the board's own pins and with the devices before it. The
 * constructor of Parts builds one device per configuration and joins both directions: pin levels
 * go through input and pin_changed to the devices' input lines, and device outputs go through the
 * two update functions back to the port. Devices on one bus share a single Miso or a pair of
 * OpenDrain nets, created by the first of them. The building code relies on the earlier checks and
 * looks parts up again without testing the result.
 */
#include "board/bus_devices.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "chip/pins.h"
#include "devices/i2c_eeprom.h"
#include "devices/lm75.h"
#include "devices/spi_nor_flash.h"

namespace sim {
namespace {

using Kind = BusDeviceConfig::Kind;

// One row of the device table. `keys` is the full list of settings the type accepts, so a new
// setting must be added here or read_config refuses it before any code can read it.
struct TypeInfo {
  std::string_view type;
  Kind kind;
  std::string_view default_part;
  std::vector<std::string_view> keys;  // besides type and bus
};

// The table is built on the first call, and read_config keeps pointers into it, which stay good
// because it is static.
const std::array<TypeInfo, 3>& types() {
  static const std::array<TypeInfo, 3> t = {{
      {"spi-flash", Kind::SpiFlash, "W25Q16JV", {"cs", "part", "file", "sck", "miso", "mosi"}},
      {"i2c-eeprom", Kind::I2cEeprom, "24C256", {"address", "part", "file", "scl", "sda", "pullups"}},
      {"i2c-temperature", Kind::I2cTemperature, "LM75B", {"address", "part", "celsius", "scl", "sda", "pullups"}},
  }};
  return t;
}

std::string join_words(const std::vector<std::string_view>& words) {
  std::string s;
  for (std::size_t i = 0; i < words.size(); ++i) s += (i ? ", " : "") + std::string(words[i]);
  return s;
}

// Takes the high digit, then the low one: 80 gives "0x50".
std::string hex2(unsigned v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(v >> 4) & 0xF] + kDigits[v & 0xF];
}

bool is_spi(Kind k) { return k == Kind::SpiFlash; }

// Reads one device's keys, with messages that name it.
class Reader {
 public:
  // Keeps a reference to `d`, so the description must outlive the Reader. The rfind call is a
  // starts-with test: it can match only at position 0. With where "board.toml:12:1" and index 0, a
  // bad cs is reported as "board.toml:12:1: devices[0].cs: ...".
  Reader(const DeviceDescription& d, std::size_t index) : d_(d) {
    // A device from the command line is named by its option; one from a file by its place and
    // its index in [[devices]].
    prefix_ = d.where.rfind("--", 0) == 0 ? d.where + ": " : d.where + ": devices[" + std::to_string(index) + "].";
  }
  [[noreturn]] void fail(std::string_view key, const std::string& why) const {
    throw BoardError(prefix_ + std::string(key) + ": " + why);
  }
  // Null means the key was not given, which is how callers choose between a default and a
  // "missing" message. The pointer leads into the description's own settings.
  const std::string* get(std::string_view key) const {
    const auto it = d_.settings.find(std::string(key));
    return it == d_.settings.end() ? nullptr : &it->second;
  }
  // This and the other typed readers dereference get() at once, so the caller must first know that
  // the key is present.
  PinName pin(std::string_view key) const {
    const std::string& s = *get(key);
    const auto p = parse_pin_name(s);
    if (!p) fail(key, "'" + s + "' is not a pin (P, a port A to K, a pin 0 to 15: PA4)");
    return *p;
  }
  unsigned address(std::string_view key) const {
    const std::string& s = *get(key);
    unsigned v = 0;
    // More than two characters are required, so a bare "0x" is read as decimal, stops at the 'x'
    // and is refused.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* begin = s.data() + (hex ? 2 : 0);
    const auto r = std::from_chars(begin, s.data() + s.size(), v, hex ? 16 : 10);
    // The whole text must be used up: "80h" stops early and fails here, and so does a number too
    // large for an unsigned.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || begin == s.data() + s.size())
      fail(key, "'" + s + "' is not an address (a 7-bit number: 0x50, or 80)");
    if (v < 0x08 || v > 0x77)
      fail(key, hex2(v) + " is not a device address (0x08 to 0x77; the others are reserved by the I2C bus)");
    return v;
  }
  double number(std::string_view key) const {
    const std::string& s = *get(key);
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars also accepts "inf" and "nan", so a finite value has to be asked for separately.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v))
      fail(key, "'" + s + "' is not a number (25.0)");
    return v;
  }
  bool boolean(std::string_view key) const {
    const std::string& s = *get(key);
    if (s == "true") return true;
    if (s == "false") return false;
    fail(key, "'" + s + "': use true or false");
  }

 private:
  const DeviceDescription& d_;
  std::string prefix_;
};

// Expects a bus name that read_config has already accepted. SPI1 to SPI6 and I2C1 to I2C4 all have
// a row, so the throw marks a table and a check that no longer agree.
const BusPins& default_pins(std::string_view bus) {
  for (const BusPins& b : kBusPins)
    if (b.bus == bus) return b;
  throw std::logic_error("no default pins for " + std::string(bus));
}

// The pins the board itself drives, and what for.
std::vector<std::pair<PinName, std::string>> board_pins(const BoardDescription& d) {
  std::vector<std::pair<PinName, std::string>> pins;
  for (const KeyDescription& k : d.keys) pins.emplace_back(k.pin, "the " + k.name + " key's pin");
  pins.emplace_back(d.console.tx, "the console's TX pin");
  pins.emplace_back(d.console.rx, "the console's RX pin");
  return pins;
}

// Checks one device without looking at the others. The type comes first because it decides which
// keys, buses and parts are valid; the index serves only the messages.
BusDeviceConfig read_config(const DeviceDescription& dd, std::size_t index) {
  const Reader r(dd, index);
  const TypeInfo* info = nullptr;
  std::vector<std::string_view> names;
  for (const TypeInfo& t : types()) {
    names.push_back(t.type);
    if (t.type == dd.type) info = &t;
  }
  if (!info) r.fail("type", "'" + dd.type + "' is not a device this board has (" + join_words(names) + ")");
  // Refusing foreign keys here lets the later code test only for presence: "celsius" can reach its
  // check only on a temperature sensor, and "file" only on a flash or an EEPROM.
  for (const auto& [key, value] : dd.settings)
    if (std::find(info->keys.begin(), info->keys.end(), key) == info->keys.end())
      r.fail(key, "not a key of a " + dd.type + " (" + join_words(info->keys) + ")");

  BusDeviceConfig s;
  s.kind = info->kind;
  s.bus = dd.bus;
  s.where = dd.where;
  const std::string_view family = is_spi(s.kind) ? "SPI" : "I2C";
  const unsigned count = is_spi(s.kind) ? 6 : 4;
  // The length is tested first, so that bus[3] exists. "SPI6" passes with a count of 6, while
  // "SPI7" and "I2C5" are refused.
  bool bus_ok = s.bus.size() == 4 && s.bus.compare(0, 3, family) == 0 && s.bus[3] >= '1' &&
                s.bus[3] <= static_cast<char>('0' + count);
  if (!bus_ok)
    r.fail("bus", "'" + s.bus + "' is not a bus for a " + dd.type + " (" + std::string(family) + "1 to " +
                      std::string(family) + std::to_string(count) + ")");

  s.part = r.get("part") ? *r.get("part") : std::string(info->default_part);
  switch (s.kind) {
    case Kind::SpiFlash: {
      const auto* p = devices::find_spi_flash_part(s.part);
      if (!p) {
        std::vector<std::string_view> parts;
        for (const auto& q : devices::kSpiFlashParts) parts.push_back(q.name);
        r.fail("part", "'" + s.part + "' is not a flash this board has (" + join_words(parts) + ")");
      }
      // The name from the part table replaces the text given, and the later lookups by part use
      // that name.
      s.part = std::string(p->name);
      break;
    }
    case Kind::I2cEeprom: {
      const auto* p = devices::find_eeprom_part(s.part);
      if (!p) {
        std::vector<std::string_view> parts;
        for (const auto& q : devices::kEepromParts) parts.push_back(q.name);
        r.fail("part", "'" + s.part + "' is not an EEPROM this board has (" + join_words(parts) + ")");
      }
      s.part = std::string(p->name);
      break;
    }
    case Kind::I2cTemperature:
      if (s.part != "LM75B") r.fail("part", "'" + s.part + "' is not a sensor this board has (LM75B)");
      break;
  }

  // The bus pins, each checked against the chip's pin table.
  const std::array<chip::Signal, 3> signals =
      is_spi(s.kind) ? std::array{chip::Signal::Sck, chip::Signal::Miso, chip::Signal::Mosi}
                     : std::array{chip::Signal::Scl, chip::Signal::Sda, chip::Signal::Scl};
  // The third I2C entries, here and in `signals`, only fill the array: the loop below stops after
  // two pins for an I2C bus.
  const std::array<std::string_view, 3> keys = is_spi(s.kind) ? std::array<std::string_view, 3>{"sck", "miso", "mosi"}
                                                              : std::array<std::string_view, 3>{"scl", "sda", ""};
  const BusPins& defaults = default_pins(s.bus);
  for (unsigned i = 0; i < (is_spi(s.kind) ? 3u : 2u); ++i) {
    // A pin from the description wins over the default, and either one must pass the pin table
    // check below. The index has the same meaning in keys, signals and the default pins, so their
    // orders must stay alike.
    const PinName pin = r.get(keys[i]) ? r.pin(keys[i]) : defaults.pins[i];
    const auto carriers = chip::pins_of(s.bus, signals[i]);
    const bool carries = std::any_of(carriers.begin(), carriers.end(), [&](const chip::PinFunction& f) {
      return f.port == pin.port && f.pin == pin.pin;
    });
    if (!carries) {
      std::string list;
      for (std::size_t k = 0; k < carriers.size(); ++k)
        list += (k ? ", " : "") + PinName{carriers[k].port, carriers[k].pin}.text();
      r.fail(keys[i], pin.text() + " does not carry " + s.bus + "_" + std::string(chip::signal_name(signals[i])) +
                          " (" + list + " do)");
    }
    // Pins are added in the fixed order SCK, MISO, MOSI or SCL, SDA. The wiring later picks them
    // by index.
    s.pins.push_back(pin);
  }
  if (is_spi(s.kind)) {
    if (!r.get("cs")) r.fail("cs", "missing: the chip-select pin the firmware drives (cs = \"PA4\")");
    s.cs = r.pin("cs");
  } else {
    if (!r.get("address")) r.fail("address", "missing: the device's 7-bit address (address = 0x50)");
    s.address = r.address("address");
    // The mask drops the three low bits, A2 to A0: 0x57 & 0x78 is 0x50 and passes, while 0x58 &
    // 0x78 stays 0x58 and is refused.
    if (s.kind == Kind::I2cEeprom && (s.address & 0x78) != 0x50)
      r.fail("address", hex2(s.address) + " is not a 24C-family address (1010 A2 A1 A0: 0x50 to 0x57)");
    if (s.kind == Kind::I2cTemperature && (s.address & 0x78) != 0x48)
      r.fail("address", hex2(s.address) + " is not an LM75B address (1001 A2 A1 A0: 0x48 to 0x4F)");
    if (r.get("pullups")) s.pullups = r.boolean("pullups");
  }
  if (r.get("file")) {
    s.file = *r.get("file");
    // An empty name is refused because an empty `file` stands for "no file" in the configuration.
    if (s.file.empty()) r.fail("file", "empty: name the file that keeps the contents");
  }
  if (r.get("celsius")) {
    s.celsius = r.number("celsius");
    if (s.celsius < -55 || s.celsius > 125) r.fail("celsius", "the LM75B measures -55 to 125 C");
  }
  return s;
}

// The I2C addresses a device answers.
std::pair<unsigned, unsigned> address_range(const BusDeviceConfig& s) {
  unsigned n = 1;
  if (s.kind == Kind::I2cEeprom) {
    const auto* p = devices::find_eeprom_part(s.part);
    if (p->address_bytes == 1) n = std::max(1u, p->size / 256);
  }
  return {s.address, s.address + n - 1};
}

}  // namespace

std::string BusDeviceConfig::name() const {
  if (is_spi(kind)) return part + " on " + bus + " (CS " + cs.text() + ")";
  return part + " on " + bus + " at " + hex2(address);
}

// Each device is compared only with those already accepted, so each pair is looked at once and the
// later device of a clashing pair gets the message.
std::vector<BusDeviceConfig> bus_device_configs(const BoardDescription& d) {
  std::vector<BusDeviceConfig> configs;
  const auto others = board_pins(d);
  for (std::size_t i = 0; i < d.devices.size(); ++i) {
    const DeviceDescription& dd = d.devices[i];
    const Reader r(dd, i);
    BusDeviceConfig s = read_config(dd, i);
    const std::array<std::string_view, 3> keys = is_spi(s.kind) ? std::array<std::string_view, 3>{"sck", "miso", "mosi"}
                                                                : std::array<std::string_view, 3>{"scl", "sda", ""};
    std::vector<std::pair<PinName, std::string_view>> mine;
    // An I2C device has two pins, so the empty third key is not used.
    for (std::size_t k = 0; k < s.pins.size(); ++k) mine.emplace_back(s.pins[k], keys[k]);
    if (is_spi(s.kind)) mine.emplace_back(s.cs, "cs");
    for (const auto& [pin, key] : mine)
      for (const auto& [theirs, what] : others)
        if (pin == theirs) r.fail(key, pin.text() + " is " + what);
    for (const BusDeviceConfig& o : configs) {
      // The same bus name means the same family, SPI or I2C, so both devices have equally many
      // pins and o.pins[k] is in range.
      if (o.bus == s.bus) {
        // one bus, one set of wires
        for (std::size_t k = 0; k < s.pins.size(); ++k)
          if (!(o.pins[k] == s.pins[k]))
            r.fail(keys[k], s.bus + "'s devices share its pins: " + o.pins[k].text() + " (" + o.name() + ")");
        if (is_spi(s.kind) && o.cs == s.cs) r.fail("cs", s.cs.text() + " already selects " + o.name());
        if (!is_spi(s.kind)) {
          // The pull-ups belong to the bus. The wiring takes them from its first device alone,
          // which is right only because a disagreement stops here.
          if (o.pullups != s.pullups)
            r.fail("pullups",
                   s.bus + "'s devices share its pull-ups: " + o.name() + " says " + (o.pullups ? "true" : "false"));
          const auto [lo, hi] = address_range(s);
          const auto [olo, ohi] = address_range(o);
          // Two closed ranges overlap when each starts no later than the other ends. A 24C256 at
          // 0x53 meets a 24C16 at 0x50: 0x53 <= 0x57 and 0x50 <= 0x53, so the address is taken.
          if (lo <= ohi && olo <= hi) r.fail("address", hex2(s.address) + " is taken by " + o.name());
        }
      } else {
        // Devices on different buses may have no wire in common, so chip selects count here along
        // with the bus pins.
        std::vector<PinName> theirs = o.pins;
        if (is_spi(o.kind)) theirs.push_back(o.cs);
        for (const auto& [pin, key] : mine)
          if (std::find(theirs.begin(), theirs.end(), pin) != theirs.end())
            r.fail(key, pin.text() + " is wired to " + o.name());
      }
      if (is_spi(s.kind) && is_spi(o.kind) && o.bus != s.bus && o.cs == s.cs)
        r.fail("cs", s.cs.text() + " already selects " + o.name());
    }
    // Devices without a file all have an empty name, which must not count as a shared one.
    if (!s.file.empty())
      for (const BusDeviceConfig& o : configs)
        if (o.file == s.file) r.fail("file", "'" + s.file + "' keeps the contents of " + o.name() + " already");
    configs.push_back(std::move(s));
  }
  return configs;
}

// --- the wiring ---

struct BusDevices::Parts {
  Parts(Stm32f746& c, Scheduler& s, const BoardDescription& d);

  // Gives each pin its own map key, 16 to a port: PC9 is 2 * 16 + 9 = 41. A pin number above 15
  // would run into the next port.
  static std::size_t slot(const PinName& p) { return static_cast<std::size_t>(p.port - 'A') * 16 + p.pin; }
  // `line` follows the level of `pin`.
  void input(const PinName& pin, Line& line) {
    inputs[slot(pin)].push_back(&line);
    // The line takes the pin's present level at once, since pin_changed reports only later
    // changes.
    line.set(chip.gpio(pin.port).level(pin.pin));
  }
  void pin_changed(char port, unsigned pin, bool level) {
    // The constructor listens to the pins of all ports, so a pin with no device on it is normal
    // here.
    const auto it = inputs.find(slot(PinName{port, pin}));
    if (it == inputs.end()) return;
    for (Line* l : it->second) l->set(level);
  }

  // An SPI bus's MISO: the devices that drive it.
  struct Miso {
    PinName pin;
    std::vector<devices::SpiDevice*> devices;
    // Set at the first clash and not cleared, so a bus reports it once instead of at each further
    // edge.
    bool clash_noticed = false;
  };
  void update(Miso& m);
  // An I2C bus line: the devices' pulls, and its level with none.
  struct OpenDrain {
    PinName pin;
    std::optional<bool> idle;  // the pull-ups (or a [[pulls]] entry); none: it floats
    // Lines owned by the devices. A high level on one means that its device is pulling the bus
    // line low.
    std::vector<Line*> pulls;
  };
  void update(OpenDrain& o);

  Stm32f746& chip;
  std::vector<BusDeviceConfig> configs;
  std::vector<std::unique_ptr<devices::BusDevice>> devices;
  // Borrowed pointers: each file belongs to the device it was moved into, and they are kept here
  // for file_failure.
  std::vector<const devices::BackingFile*> files;
  std::map<std::size_t, std::vector<Line*>> inputs;
  // Held by pointer because the subscriptions keep the address of a net, which must not move when
  // the vector grows.
  std::vector<std::unique_ptr<Miso>> misos;
  std::vector<std::unique_ptr<OpenDrain>> open_drains;
};

// Works out the pin from all devices each time, so it does not matter which of them changed.
void BusDevices::Parts::update(Miso& m) {
  std::optional<bool> level;
  unsigned drivers = 0;
  for (const devices::SpiDevice* d : m.devices)
    if (d->miso_drive.level()) {
      ++drivers;
      // Starts from high and ands in each driver, so a low wins: high and low together give true
      // && false, which is low.
      level = level.value_or(true) && d->miso.level();
    }
  periph::Gpio& port = chip.gpio(m.pin.port);
  if (drivers > 1 && !m.clash_noticed) {
    m.clash_noticed = true;
    chip.report("board: two devices drive " + m.pin.text() + " (MISO) at once: both are selected");
  }
  // With no driver the pin is released instead of being held at a level, which leaves it free for
  // whatever else sets it.
  if (level)
    port.set_input(m.pin.pin, *level);
  else
    port.release_input(m.pin.pin);
}

// A wired AND: one device pulling low beats the pull-ups. Only when no device pulls does the idle
// level count, and without one the pin is released.
void BusDevices::Parts::update(OpenDrain& o) {
  const bool low = std::any_of(o.pulls.begin(), o.pulls.end(), [](const Line* l) { return l->level(); });
  periph::Gpio& port = chip.gpio(o.pin.port);
  if (low)
    port.set_input(o.pin.pin, false);
  else if (o.idle)
    port.set_input(o.pin.pin, *o.idle);
  else
    port.release_input(o.pin.pin);
}

// The configurations are checked in the initialiser list, so a bad description throws before any
// device is built or file opened.
BusDevices::Parts::Parts(Stm32f746& c, Scheduler& sched, const BoardDescription& d)
    : chip(c), configs(bus_device_configs(d)) {
  const auto notices = [this](const std::string& m) { chip.report(m); };
  // These two maps find the net of a bus during construction only. What must last is owned by
  // misos and open_drains.
  std::map<std::string, Miso*> miso_of;
  std::map<std::string, std::array<OpenDrain*, 2>> lines_of;
  for (const BusDeviceConfig& s : configs) {
    std::unique_ptr<devices::BackingFile> file;
    switch (s.kind) {
      case Kind::SpiFlash: {
        const auto& part = *devices::find_spi_flash_part(s.part);
        if (!s.file.empty()) file = std::make_unique<devices::BackingFile>(s.file, part.size, 0xFF, "a " + s.part);
        // The pointer is noted before the file is moved into the device. The move hands over
        // ownership but leaves the object where it is.
        if (file) files.push_back(file.get());
        auto flash = std::make_unique<devices::SpiNorFlash>(sched, s.name(), part, std::move(file));
        input(s.pins[0], flash->sck);
        input(s.pins[2], flash->mosi);
        input(s.cs, flash->cs);
        Miso*& m = miso_of[s.bus];
        if (!m) m = misos.emplace_back(std::make_unique<Miso>(Miso{s.pins[1], {}, false})).get();
        m->devices.push_back(flash.get());
        // Copies the pointer held in m, not the reference, so the callback still works once
        // miso_of is gone.
        const auto follow = [this, m](bool) { update(*m); };
        flash->miso.subscribe(follow);
        // Starting or stopping to drive changes the pin just as a new data level does, so both
        // lines lead to the same update.
        flash->miso_drive.subscribe(follow);
        devices.push_back(std::move(flash));
        break;
      }
      case Kind::I2cEeprom:
      case Kind::I2cTemperature: {
        std::unique_ptr<devices::I2cTarget> target;
        if (s.kind == Kind::I2cEeprom) {
          const auto& part = *devices::find_eeprom_part(s.part);
          if (!s.file.empty()) file = std::make_unique<devices::BackingFile>(s.file, part.size, 0xFF, "a " + s.part);
          if (file) files.push_back(file.get());
          target = std::make_unique<devices::I2cEeprom>(sched, s.name(), part, static_cast<std::uint8_t>(s.address),
                                                        std::move(file));
        } else {
          target = std::make_unique<devices::Lm75>(sched, s.name(), static_cast<std::uint8_t>(s.address), s.celsius);
        }
        auto& lines = lines_of[s.bus];
        for (unsigned k = 0; k < 2; ++k) {
          // A new map entry starts with null pointers, so only the first device of a bus creates
          // its two lines; later ones join them.
          if (lines[k]) continue;
          std::optional<bool> idle;
          if (s.pullups) idle = true;
          for (const PullDescription& p : d.pulls)
            if (p.pin == s.pins[k]) idle = p.up;
          lines[k] = open_drains.emplace_back(std::make_unique<OpenDrain>(OpenDrain{s.pins[k], idle, {}})).get();
        }
        input(s.pins[0], target->scl);
        input(s.pins[1], target->sda);
        lines[0]->pulls.push_back(&target->scl_low);
        lines[1]->pulls.push_back(&target->sda_low);
        for (unsigned k = 0; k < 2; ++k) {
          // A copy of the pointer for the callback, because `lines` refers into a local map.
          OpenDrain* o = lines[k];
          (k == 0 ? target->scl_low : target->sda_low).subscribe([this, o](bool) { update(*o); });
        }
        devices.push_back(std::move(target));
        break;
      }
    }
    // Both cases end by adding their device, so back() is the one just built, and devices[i]
    // always matches configs[i].
    devices.back()->set_notices(notices);
  }
  // The inputs follow their pins from here on, the levels the nets settle to first among them
  // (a board without devices listens to no pin).
  if (devices.empty()) return;
  for (char letter = 'A'; letter <= 'K'; ++letter)
    for (unsigned pin = 0; pin < periph::kGpioPinCount; ++pin)
      chip.gpio(letter).pin(pin).subscribe([this, letter, pin](bool level) { pin_changed(letter, pin, level); });
  // Brings the nets to their resting levels, which nothing has done so far: update otherwise runs
  // only when a device output changes. The pins are already being listened to, so a level that
  // changes here reaches the device inputs.
  for (auto& m : misos) update(*m);
  for (auto& o : open_drains) update(*o);
}

BusDevices::BusDevices(Stm32f746& chip, Scheduler& scheduler, const BoardDescription& d)
    : parts_(std::make_unique<Parts>(chip, scheduler, d)) {}
// Defined here because unique_ptr needs the complete Parts to destroy it, and the header only
// declares that type.
BusDevices::~BusDevices() = default;

const std::vector<BusDeviceConfig>& BusDevices::configs() const { return parts_->configs; }
// at() throws std::out_of_range for an index past the last device.
devices::BusDevice& BusDevices::device(std::size_t i) { return *parts_->devices.at(i); }
std::size_t BusDevices::size() const { return parts_->devices.size(); }

std::optional<std::string> BusDevices::file_failure() const {
  // Reports the first failed file in configuration order, even if several have failed.
  for (const devices::BackingFile* f : parts_->files)
    if (f->failed()) return "cannot write " + f->path() + ", a device's contents: " + std::strerror(f->error());
  return std::nullopt;
}

}  // namespace sim

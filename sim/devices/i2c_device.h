// A device on an I2C bus, as the board wires it: it sees SCL and SDA and pulls them low (open
// drain; the bus's pull-ups give the high level).
//
// I2cTarget is the bus side every target shares (the I2C-bus standard, NXP's UM10204): a START
// (SDA falling while SCL is high) begins a transfer, the first byte is the 7-bit address and the
// read bit, each byte is eight bits sampled on SCL's rising edges, most significant first, and
// its acknowledge the ninth; a STOP (SDA rising while SCL is high) ends the transfer, a repeated
// START ends it and begins the next. The target answers only its addresses; it puts each bit on
// SDA kOutputDelay after SCL falls (the data valid time, inside the low period) and may hold SCL
// low after an acknowledge (clock stretching). A part's behaviour is in its byte handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ports.h"
#include "core/scheduler.h"
#include "devices/device.h"

namespace sim::devices {

class I2cTarget : public BusDevice {
 public:
  // Data valid after SCL falls: the parts' datasheets give a maximum (24LC256: 0.9 us at
  // 400 kHz; LM75B: 1 us) and no minimum; the model answers 100 ns after the edge, well inside
  // the shortest low period of a 1 MHz bus (0.5 us).
  static constexpr Time kOutputDelay = 100 * kNs;

  I2cTarget(Scheduler& scheduler, std::string name);

  // Inputs: the bus's levels.
  Line scl;
  Line sda;
  // Outputs: high while the device pulls the line low.
  Line scl_low;
  Line sda_low;

 protected:
  // Does the device answer this 7-bit address?
  virtual bool answers(std::uint8_t address) const = 0;
  // Addressed (`read`: the master reads). Returns whether it acknowledges.
  virtual bool start(std::uint8_t address, bool read) = 0;
  // A byte from the master; returns whether it acknowledges.
  virtual bool write(std::uint8_t byte) = 0;
  // The next byte for the master.
  virtual std::uint8_t read() = 0;
  // The transfer ended: by a STOP (`stop`), or by a repeated START.
  virtual void end(bool stop) = 0;
  // How long to hold SCL low after the acknowledge of the byte just done (0: not at all).
  virtual Time stretch() { return 0; }

  Scheduler& scheduler() { return scheduler_; }

 private:
  enum class State { Idle, Address, AckOut, DataIn, DataOut, AckIn, Done };
  void scl_changed(bool level);
  void sda_changed(bool level);
  void condition(bool start);
  void pull_sda(bool low);  // after kOutputDelay
  void hold_scl(Time duration);

  Scheduler& scheduler_;
  State state_ = State::Idle;
  bool in_transfer_ = false;  // addressed since the last START
  bool read_ = false;
  bool next_out_ = false;  // after the acknowledge: the device sends (a read)
  unsigned bits_ = 0;
  std::uint8_t byte_ = 0;
  std::optional<Scheduler::EventId> sda_event_;
  std::optional<Scheduler::EventId> scl_event_;
};

}  // namespace sim::devices

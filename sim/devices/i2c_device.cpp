/*
 * Runs the target's side of the bus as a state machine driven by level changes on SCL and SDA.
 * Rising SCL edges sample bits, falling edges act on a finished byte or put out the next bit, and
 * SDA edges while SCL is high restart or idle the machine. The derived device supplies and takes
 * whole bytes through its handlers, called from within these edges.
 */
#include "devices/i2c_device.h"

namespace sim::devices {

I2cTarget::I2cTarget(Scheduler& scheduler, std::string name)
    : BusDevice(std::move(name)),
      scl("SCL", true),
      sda("SDA", true),
      scl_low("SCL low"),
      sda_low("SDA low"),
      scheduler_(scheduler) {
  scl.subscribe([this](bool level) { scl_changed(level); });
  sda.subscribe([this](bool level) { sda_changed(level); });
}

void I2cTarget::pull_sda(bool low) {
  // Only the latest request counts: an earlier one still waiting would otherwise change SDA after
  // it.
  if (sda_event_) scheduler_.cancel(*sda_event_);
  sda_event_ = scheduler_.after(kOutputDelay, [this, low] {
    sda_event_.reset();
    sda_low.set(low);
  });
}

void I2cTarget::hold_scl(Time duration) {
  if (duration == 0) return;
  scl_low.raise();
  scl_event_ = scheduler_.after(duration, [this] {
    scl_event_.reset();
    scl_low.lower();
  });
}

void I2cTarget::sda_changed(bool level) {
  if (!scl.level()) return;
  condition(!level);  // falling while SCL is high: START; rising: STOP
}

void I2cTarget::condition(bool is_start) {
  // A bit still scheduled belongs to the transfer that is over, so it is dropped and SDA released
  // at once.
  if (sda_event_) scheduler_.cancel(*sda_event_);
  sda_event_.reset();
  sda_low.lower();
  // end() runs only if the address was acknowledged, even when a NACK has since moved the state to
  // Done.
  if (in_transfer_) end(!is_start);
  in_transfer_ = false;
  state_ = is_start ? State::Address : State::Idle;
  bits_ = 0;
  byte_ = 0;
}

void I2cTarget::scl_changed(bool level) {
  if (level) {  // rising: the bit is valid
    switch (state_) {
      case State::Address:
      case State::DataIn:
        byte_ = static_cast<std::uint8_t>((byte_ << 1) | (sda.level() ? 1 : 0));
        ++bits_;
        break;
      case State::AckIn:
        if (sda.level()) state_ = State::Done;  // NACK: the master wants no more
        break;
      default: break;
    }
    return;
  }
  // falling: the next bit goes out, or the acknowledge
  switch (state_) {
    case State::Address: {
      // The falling edge that follows START also lands here, with bits_ still 0. For a full byte
      // 0xA1, the address is 0x50 and read_ is true.
      if (bits_ < 8) return;
      const auto address = static_cast<std::uint8_t>(byte_ >> 1);
      read_ = (byte_ & 1) != 0;
      if (!answers(address) || !start(address, read_)) {
        state_ = State::Done;  // not acknowledged: wait for the next START
        return;
      }
      in_transfer_ = true;
      next_out_ = read_;
      pull_sda(true);
      state_ = State::AckOut;
      return;
    }
    case State::DataIn:
      if (bits_ < 8) return;
      if (!write(byte_)) {
        state_ = State::Done;  // NACK: the master stops or starts again
        return;
      }
      next_out_ = false;
      pull_sda(true);
      state_ = State::AckOut;
      return;
    case State::AckOut:
      // This edge ends the acknowledge clock, so stretching follows only bytes the target itself
      // acknowledged.
      hold_scl(stretch());
      bits_ = 0;
      byte_ = 0;
      if (next_out_) {
        byte_ = read();
        pull_sda(!(byte_ & 0x80));
        bits_ = 1;
        state_ = State::DataOut;
      } else {
        pull_sda(false);
        state_ = State::DataIn;
      }
      return;
    case State::DataOut:
      if (bits_ < 8) {
        // bits_ counts the bits already put out: at 1, the shift is 6 and bit 6 goes next.
        pull_sda(!((byte_ >> (7 - bits_)) & 1));
        ++bits_;
      } else {
        pull_sda(false);  // the master's acknowledge
        state_ = State::AckIn;
      }
      return;
    case State::AckIn:  // acknowledged: the next byte
      // The next byte is fetched only after the master's acknowledge, so a NACK does not consume
      // one.
      byte_ = read();
      pull_sda(!(byte_ & 0x80));
      bits_ = 1;
      state_ = State::DataOut;
      return;
    default: return;
  }
}

}  // namespace sim::devices

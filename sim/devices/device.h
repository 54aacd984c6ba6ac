// What every device on the board's buses has: a name for the messages, and the one place it
// tells the user about commands it does not implement or rules of use the firmware breaks
// (once per kind, as the chip's models do).
//
// A device stands beside the chip on the board: it sees the levels of the nets it is wired to
// (its input lines) and drives some of them (its output lines); the board connects both to the
// chip's pins. Time comes from the board's one scheduler, as for the models.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::devices {

class BusDevice {
 public:
  using NoticeSink = std::function<void(const std::string&)>;

  explicit BusDevice(std::string name) : name_(std::move(name)) {}
  virtual ~BusDevice() = default;
  BusDevice(const BusDevice&) = delete;
  BusDevice& operator=(const BusDevice&) = delete;

  const std::string& name() const { return name_; }
  void set_notices(NoticeSink sink) { notices_ = std::move(sink); }

 protected:
  // "<name> <message>", once per `key` for the device's lifetime.
  void notice_once(std::string_view key, const std::string& message) {
    for (const std::string& k : noticed_)
      if (k == key) return;
    noticed_.emplace_back(key);
    if (notices_) notices_(name_ + " " + message);
  }

 private:
  std::string name_;
  NoticeSink notices_;
  std::vector<std::string> noticed_;
};

}  // namespace sim::devices

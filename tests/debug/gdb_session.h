// What the GDB server tests share: the board with its server on a free port, and the monitor
// commands as a client sends them (the output in O packets, then OK).
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/elf.h"
#include "process.h"

namespace bench_test {

// A board with the server on, halted at reset, on a free port.
struct Server {
  Child child;
  int port = 0;
  explicit Server(const std::vector<std::string>& extra = {}, const std::string& elf = FIRMWARE_ELF_PATH)
      : child([&] {
          std::vector<std::string> argv = {F746SIM_PATH, "--gdb", "0"};
          argv.insert(argv.end(), extra.begin(), extra.end());
          argv.push_back(elf);
          return argv;
        }()) {
    const auto line = child.wait_for_line("GDB server on");
    if (!line) throw std::runtime_error("no GDB server line; stderr:\n" + child.err());
    port = *bench_test::port_of(*line);
  }
};

// What a monitor command printed, or "(no reply)" / "(error ...)" when the reply is not its
// output followed by OK.
inline std::string monitor(RawClient& c, const std::string& command) {
  c.send_raw(sim::debug::rsp::frame("qRcmd," + sim::debug::rsp::hex(command)));
  std::string text;
  for (;;) {
    const auto reply = c.packet();
    if (!reply) return "(no reply)";
    if (*reply == "OK") return text;
    if (reply->empty() || (*reply)[0] != 'O') return "(error " + *reply + ")";
    const auto piece = sim::debug::rsp::unhex(reply->substr(1));
    if (!piece) return "(not hex: " + *reply + ")";
    text += *piece;
  }
}

// The firmware image the servers run, read once.
inline const sim::ElfImage& image() {
  static const sim::ElfImage elf = sim::ElfImage::load(FIRMWARE_ELF_PATH);
  return elf;
}

// A function's or an object's address in the image (a function's without its Thumb bit).
inline std::uint32_t address_of(const char* name) {
  const auto s = image().symbol(name);
  if (!s) throw std::runtime_error(std::string("the image has no ") + name);
  return s->value & ~1u;
}

// A number as the remote protocol writes addresses and lengths: lower-case hex, no leading zeros.
inline std::string hex_number(std::uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%x", v);
  return t;
}

// Virtual time as the server's "monitor time" tells it.
inline std::string virtual_time(RawClient& c) { return monitor(c, "time"); }

}  // namespace bench_test

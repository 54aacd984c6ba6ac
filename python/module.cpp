// The Python module f746sim._board: the test API's Board (f746sim/board.h) for Python, with
// pybind11. Times are picoseconds, as in C++; f746sim.time("1.5s") and the constants MS, S
// give them.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "f746sim/board.h"

namespace py = pybind11;
using f746sim::Board;
using f746sim::Event;
using f746sim::Faults;

// Exceptions cross into Python by pybind11's standard translation: std::invalid_argument becomes
// ValueError and std::runtime_error becomes RuntimeError.
PYBIND11_MODULE(_board, m) {
  m.doc() = "The simulated STM32F746ZG board of f746sim, for tests of your own firmware.";
  m.attr("__version__") = f746sim::version();
  m.attr("PS") = f746sim::kPs;
  m.attr("NS") = f746sim::kNs;
  m.attr("US") = f746sim::kUs;
  m.attr("MS") = f746sim::kMs;
  m.attr("S") = f746sim::kS;
  m.def("time", &f746sim::parse_time, py::arg("text"), "'1.5s', '250ms', '20us', '100ns' in picoseconds");

  // With RuntimeError as its base, a lock-up is also caught by "except RuntimeError"; a script
  // that tells it from other run-time errors has to list LockupError first.
  py::register_exception<f746sim::LockupError>(m, "LockupError", PyExc_RuntimeError);

  // Has to be registered before Board: the default faults=Faults{} of Board's constructor is
  // converted to a Python object during the import, which fails for a type pybind11 does not know
  // yet.
  py::class_<Faults>(m, "Faults")
      .def(py::init<>())
      .def_readwrite("no_hse", &Faults::no_hse)
      .def_readwrite("pll_no_lock", &Faults::pll_no_lock)
      .def_readwrite("overdrive_stuck", &Faults::overdrive_stuck)
      .def_readwrite("odswitch_stuck", &Faults::odswitch_stuck)
      .def_readwrite("switch_stuck", &Faults::switch_stuck)
      .def_readwrite("latency_stuck", &Faults::latency_stuck)
      .def_readwrite("tx_stuck", &Faults::tx_stuck)
      .def_readwrite("no_teack", &Faults::no_teack)
      .def_readwrite("rng_seed_error", &Faults::rng_seed_error);

  // No constructor is bound, so scripts receive events but cannot make them. The class object is
  // kept in a variable because it is the scope in which Kind is nested, as in Event.Kind.SERIAL.
  py::class_<Event> event(m, "Event");
  py::enum_<Event::Kind>(event, "Kind")
      .value("SERIAL", Event::Kind::Serial)
      .value("LED", Event::Kind::Led)
      .value("PIN", Event::Kind::Pin)
      .value("REPORT", Event::Kind::Report);
  // Which fields carry data depends on kind: byte for SERIAL, on for LED and PIN, text for REPORT,
  // which sets no source.
  event.def_readonly("kind", &Event::kind)
      .def_readonly("time", &Event::time)
      .def_readonly("source", &Event::source)
      .def_readonly("byte", &Event::byte)
      .def_readonly("on", &Event::on)
      .def_readonly("text", &Event::text)
      .def("__repr__", [](const Event& e) {
        // The kind shows as its enum number, not its name.
        return "<Event " + std::to_string(static_cast<int>(e.kind)) + " " + e.source + " at " + std::to_string(e.time) +
               " ps>";
      });

  // run_for and run_until release the GIL so that other Python threads can work during a long
  // simulation; pybind11's std::function wrapper takes it again around a call of a Python
  // listener. The wait functions keep it. The events property converts to a new list at each
  // access, so changing that list leaves the board's record as it was.
  py::class_<Board>(m, "Board")
      .def(py::init<const std::string&, const Faults&>(), py::arg("description") = "", py::arg("faults") = Faults{})
      .def("load", &Board::load, py::arg("elf"))
      .def_property_readonly("name", &Board::name)
      .def_property_readonly("keys", &Board::keys)
      .def_property_readonly("leds", &Board::leds)
      .def_property_readonly("console", &Board::console)
      .def_property_readonly("now", &Board::now)
      .def("run_for", &Board::run_for, py::arg("duration"), py::call_guard<py::gil_scoped_release>())
      .def("run_until", &Board::run_until, py::arg("time"), py::call_guard<py::gil_scoped_release>())
      .def("wait_for_line", &Board::wait_for_line, py::arg("pattern"), py::arg("timeout"), py::arg("port") = "")
      .def("wait_for_pin", &Board::wait_for_pin, py::arg("pin"), py::arg("high"), py::arg("timeout"))
      .def("wait_for_led", &Board::wait_for_led, py::arg("led"), py::arg("on"), py::arg("timeout"))
      .def("wait_for_write", &Board::wait_for_write, py::arg("symbol"), py::arg("timeout"))
      .def("wait_until", &Board::wait_until, py::arg("condition"), py::arg("timeout"))
      .def("press", &Board::press, py::arg("key") = "", py::arg("hold") = 100 * f746sim::kMs)
      .def("set_key", &Board::set_key, py::arg("key"), py::arg("pressed"))
      .def("key", &Board::key, py::arg("key") = "")
      .def("type", &Board::type, py::arg("text"), py::arg("port") = "")
      .def("set_analog", &Board::set_analog, py::arg("pin"), py::arg("signal"))
      .def("pin", &Board::pin, py::arg("pin"))
      .def("led", &Board::led, py::arg("led"))
      .def("output", &Board::output, py::arg("port") = "")
      .def("lines", &Board::lines, py::arg("port") = "")
      .def("symbol", &Board::symbol, py::arg("name"))
      .def(
          "read",
          [](Board& b, std::uint32_t address, std::size_t length) {
            // Converted by hand because the automatic conversion of a byte vector gives a list of
            // integers: 01 FF would arrive as [1, 255].
            const auto bytes = b.read(address, length);
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          py::arg("address"), py::arg("length"))
      .def("read32", &Board::read32, py::arg("address"))
      .def(
          "write",
          [](Board& b, std::uint32_t address, const py::bytes& data) {
            // The string takes its length from the bytes object, so zero bytes inside the data are
            // kept.
            const std::string s = data;
            b.write(address, std::vector<std::uint8_t>(s.begin(), s.end()));
          },
          py::arg("address"), py::arg("data"))
      .def("write32", &Board::write32, py::arg("address"), py::arg("value"))
      .def("read_symbol", &Board::read_symbol, py::arg("name"))
      .def("set_fault", &Board::set_fault, py::arg("name"), py::arg("on") = true)
      .def_static("fault_names", &Board::fault_names)
      .def("on_event", &Board::on_event, py::arg("listener"))
      .def_property_readonly("events", &Board::events);
}

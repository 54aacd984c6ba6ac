/*
 * Decides where a run's output bytes go and keeps those files from destroying one another or the
 * run's inputs. output_clash compares the resolved paths and returns the first conflict as a
 * message. The Outputs constructor then works in two passes: it opens and probes each requested
 * file without emptying it, and then empties them and hands each to the sink or writer that owns
 * it from there on. During the run, write errors are remembered rather than thrown, and failure()
 * reports them. close() flushes and closes everything and collects the messages, and the coverage
 * text is not written until then.
 */
#include "cli/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "chip/blocks.h"
#include "core/coverage.h"

namespace sim::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // as the kernel's limit on links followed in one lookup

// Gives a path that may not exist yet one comparable form. An existing file becomes its canonical
// path; otherwise the folder is resolved by recursion and the name put back. If /tmp/run links to
// /data and has no out.vcd, /tmp/run/out.vcd becomes /data/out.vcd. `links` is carried through the
// recursion, so a cycle of links ends.
fs::path resolve(fs::path p, int links) {
  std::error_code ec;
  p = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  // a symbolic link, dangling or not, stands for where it points
  while (links < kMaxLinks && fs::is_symlink(fs::symlink_status(p, ec))) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target counts from the folder holding the link, not from the working directory.
    p = target.is_absolute() ? target : p.parent_path() / target;
    ++links;
  }
  if (fs::exists(p, ec)) {
    const fs::path real = fs::canonical(p, ec);
    if (!ec) return real;
  }
  // Nothing there (yet): where its folder resolves to, and the name in it.
  const fs::path parent = p.parent_path();
  // The recursion ends here, at the root or at a path with a trailing slash, which has no name to
  // put back.
  if (parent == p || p.filename().empty()) return p.lexically_normal();
  return (resolve(parent, links + 1) / p.filename()).lexically_normal();
}

// The same existing file (a hard link, or the same name).
bool same_existing_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Both tests are needed: the resolved paths match names of a file that does not exist yet, and the
// device and inode numbers match hard links, whose paths differ.
bool same_file(const std::string& a, const std::string& b) {
  return resolved_path(a) == resolved_path(b) || same_existing_file(a, b);
}

// The regular file a standard descriptor writes to is `path`.
bool stream_is(int fd, const std::string& path) {
  struct stat sf {
  }, sp{};
  // Without the regular-file test, an output sent to the same terminal or /dev/null as the stream
  // would count as a clash, though nothing there can be overwritten.
  return ::fstat(fd, &sf) == 0 && S_ISREG(sf.st_mode) && ::stat(path.c_str(), &sp) == 0 && sf.st_dev == sp.st_dev &&
         sf.st_ino == sp.st_ino;
}

std::string reason(int e) {
  if (e == ENXIO) return "a FIFO that no one reads";  // open(O_NONBLOCK) of a FIFO without a reader
  return std::strerror(e);
}

// An output file opened for the run, not yet emptied.
struct Opened {
  const char* what;  // "trace file"
  std::string path;
  // -1 when nothing is open or once adopt() has passed the descriptor to a stream; cleanup closes
  // what is still here.
  int fd = -1;
  bool created = false;  // made by this run: removed if the run is refused
};

// Opens `path` for writing without truncating it and checks that it takes a write. A FIFO
// without a reader is refused rather than waited for.
Opened open_output(const char* what, const std::string& path) {
  Opened o{what, path};
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // O_EXCL makes this open succeed only if the file was not there, which is how `created` is known
  // for certain. An existing file fails with EEXIST and is opened again without O_CREAT.
  o.fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
  o.created = o.fd >= 0;
  if (o.fd < 0 && errno == EEXIST) o.fd = ::open(path.c_str(), flags);
  if (o.fd < 0) throw std::runtime_error(std::string("cannot write ") + what + " " + path + ": " + reason(errno));
  // writes may wait for a slow reader, as on any pipe
  const int fl = ::fcntl(o.fd, F_GETFL);
  // A write of nothing goes through the file's checks: a device or a /proc file that takes no
  // data, /dev/full, a file opened read-only by the system, fail it.
  if (fl < 0 || ::fcntl(o.fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || ::write(o.fd, "", 0) < 0) {
    // Saved at once, since close() and unlink() may change errno before the message is built.
    const int e = errno;
    ::close(o.fd);
    if (o.created) ::unlink(path.c_str());
    throw std::runtime_error(std::string("cannot write ") + what + " " + path + ": " + reason(e));
  }
  return o;
}

// Empties a regular file and wraps its descriptor in a stream, which the caller then owns. On a
// throw o.fd is still set, so the caller must close it. Pipes and devices are not truncated.
std::FILE* adopt(Opened& o) {
  struct stat st {};
  if (::fstat(o.fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(o.fd, 0) != 0)
    throw std::runtime_error(std::string("cannot write ") + o.what + " " + o.path + ": " + reason(errno));
  std::FILE* f = ::fdopen(o.fd, "wb");
  if (!f) throw std::runtime_error(std::string("cannot write ") + o.what + " " + o.path + ": " + reason(errno));
  o.fd = -1;  // the stream has it now
  return f;
}

}  // namespace

std::string resolved_path(const std::string& path) { return resolve(fs::path(path), 0).string(); }

std::optional<std::string> output_clash(const Options& o, bool serial_to_stdout,
                                        const std::vector<DeviceFile>& device_files) {
  // `path` refers to a string in the options or in device_files, so an Output must not outlive
  // them.
  struct Output {
    std::string option;
    const std::string& path;
  };
  std::vector<Output> outputs;
  // An empty path means the option was not given, so it is left out of the comparisons.
  for (const Output& out :
       {Output{"--serial-out", o.serial_out_path}, Output{"--trace", o.trace_path}, Output{"--vcd", o.vcd_path},
        Output{"--coverage", o.coverage_path}, Output{"--backup", o.backup_path}, Output{"--flash-file", o.flash_path}})
    if (!out.path.empty()) outputs.push_back(out);
  for (const auto& u : o.uarts) outputs.push_back(Output{"--uart", u.path});
  for (const DeviceFile& f : device_files) outputs.push_back(Output{f.what, f.path});
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Output& a = outputs[i];
    if (same_file(a.path, o.firmware)) return a.option + " '" + a.path + "' would overwrite the firmware image";
    for (const auto& in : o.serial_inputs)
      if (same_file(a.path, in.path))
        return a.option + " '" + a.path + "' would overwrite the --serial-in file '" + in.path + "'";
    // A signal need not be a file, so its text is compared as a path only when names_file says it
    // is one.
    for (const auto& in : o.analog)
      if (AnalogSignal::names_file(in.signal) && same_file(a.path, in.signal))
        return a.option + " '" + a.path + "' would overwrite the --analog file '" + in.signal + "'";
    // Starting at i + 1 compares each pair once and never an output with itself. With --trace out
    // --vcd out the message names --trace first.
    for (std::size_t j = i + 1; j < outputs.size(); ++j)
      if (same_file(a.path, outputs[j].path))
        return a.option + " and " + outputs[j].option + " name the same file ('" + a.path + "', '" + outputs[j].path +
               "')";
    if (serial_to_stdout && stream_is(STDOUT_FILENO, a.path))
      return a.option + " '" + a.path + "' is the file standard output goes to, where the serial bytes go";
    if (stream_is(STDERR_FILENO, a.path))
      return a.option + " '" + a.path + "' is the file standard error goes to, where the messages go";
  }
  return std::nullopt;
}

// --- the serial bytes ---

SerialSink::SerialSink(std::FILE* file, std::string path) : path_(std::move(path)), file_(file) {}

// Standard output belongs to the process and is left open.
SerialSink::~SerialSink() {
  if (file_ && file_ != stdout) std::fclose(file_);
}

// After the first error further bytes are dropped, so error_ keeps the original cause. Standard
// output is flushed at each byte so that a reader sees it at once; a file stays buffered, and its
// error may not show until close().
void SerialSink::put(std::uint8_t byte) {
  if (!file_ || error_) return;
  if (std::fputc(byte, file_) == EOF || (file_ == stdout && std::fflush(stdout) != 0)) error_ = errno ? errno : EIO;
}

std::optional<std::string> SerialSink::failure() const {
  if (!error_) return std::nullopt;
  if (path_.empty() && error_ == EPIPE)
    return std::string("the serial output's reader went away (standard output: broken pipe)");
  return "cannot write the serial output to " + (path_.empty() ? std::string("standard output") : path_) + ": " +
         std::strerror(error_);
}

// file_ is cleared before the throw, so the destructor does not close the stream again and a
// second call does nothing. An error from an earlier put() is thrown here too, even if the close
// itself succeeds.
void SerialSink::close() {
  if (!file_) return;
  bool ok = true;
  if (file_ == stdout) {
    ok = std::fflush(stdout) == 0;
  } else {
    ok = std::fclose(file_) == 0;
  }
  if (!ok && !error_) error_ = errno ? errno : EIO;
  file_ = nullptr;
  if (error_) throw std::runtime_error(*failure());
}

// --- all of them ---

Outputs::Outputs(const Options& o, Board& board) : devices_(&board.bus_devices()) {
  std::vector<Opened> files;
  // Undoes the opening when the run is refused: closes the descriptors not yet adopted and removes
  // the files this run created. Files that existed before stay.
  const auto give_up = [&] {
    for (Opened& f : files) {
      if (f.fd >= 0) ::close(f.fd);
      if (f.created) ::unlink(f.path.c_str());
    }
  };
  try {
    // first every one opened and probed, nothing emptied yet
    if (!o.serial_out_path.empty()) files.push_back(open_output("serial output file", o.serial_out_path));
    if (!o.trace_path.empty()) files.push_back(open_output("trace file", o.trace_path));
    if (!o.vcd_path.empty()) files.push_back(open_output("waveform file", o.vcd_path));
    for (const auto& u : o.uarts) files.push_back(open_output("U(S)ART output file", u.path));
    if (!o.coverage_path.empty()) files.push_back(open_output("coverage file", o.coverage_path));
    // Probes standard output when the serial bytes will go there, so that a closed or read-only
    // descriptor is refused before any file is emptied.
    if (o.serial_out_path.empty() && !o.serial_pty && ::write(STDOUT_FILENO, "", 0) < 0)
      throw std::runtime_error(std::string("cannot write the serial output to standard output: ") + reason(errno));

    // Index of the next file to adopt. The steps below must keep the order of the opens above,
    // since nothing else ties a file to its option. With only --trace and --uart given, files[0]
    // is the trace and files[1] the capture.
    std::size_t next = 0;
    std::FILE* serial = o.serial_out_path.empty() ? stdout : adopt(files[next++]);
    serial_ = std::make_unique<SerialSink>(serial, o.serial_out_path);
    if (!o.trace_path.empty()) {
      // Adopted in its own statement because the order in which a call's arguments are evaluated
      // is unspecified, and the next line advances `next` in one of them.
      std::FILE* f = adopt(files[next]);
      trace_ = std::make_unique<TraceWriter>(f, files[next++].path, &board.chip(), o.trace_filter);
    }
    if (!o.vcd_path.empty()) {
      std::FILE* f = adopt(files[next]);
      vcd_ = std::make_unique<debug::VcdFile>(board, f, files[next++].path,
                                              o.vcd_timescale.value_or(debug::kDefaultVcdTimescale));
    }
    for (const auto& u : o.uarts) {
      std::FILE* f = adopt(files[next]);
      uarts_.push_back({u.usart, std::make_unique<SerialSink>(f, files[next++].path)});
    }
    if (!o.coverage_path.empty()) {
      coverage_file_ = adopt(files[next]);
      coverage_path_ = files[next++].path;
      coverage_machine_ = &board.machine();
      coverage_machine_->record_coverage(true);
    }
  } catch (...) {
    // The sinks go first, so that their streams are closed before give_up() removes the files.
    uarts_.clear();
    serial_.reset();
    trace_.reset();
    vcd_.reset();
    give_up();
    throw;
  }
}

// Still set only if write_coverage() never ran; the file is then closed with no coverage in it.
Outputs::~Outputs() {
  if (coverage_file_) std::fclose(coverage_file_);
}

// No early exit, because one U(S)ART may be captured to several files and each gets the byte.
void Outputs::put_uart(unsigned usart, std::uint8_t byte) {
  for (auto& u : uarts_)
    if (u.usart == usart) u.sink->put(byte);
}

// Returns the first failure in a fixed order, not the earliest in time: serial, devices, U(S)ART
// captures, trace, waveform. Coverage is absent because nothing is written to it before close().
std::optional<std::string> Outputs::failure() const {
  if (auto why = serial_->failure()) return why;
  if (auto why = devices_->file_failure()) return why;
  for (const auto& u : uarts_)
    if (auto why = u.sink->failure()) return why;
  if (trace_ && trace_->failed())
    return "cannot write trace file " + trace_->path() + ": " + std::strerror(trace_->error() ? trace_->error() : EIO);
  if (vcd_ && vcd_->failed())
    return "cannot write waveform file " + vcd_->path() + ": " + std::strerror(vcd_->error() ? vcd_->error() : EIO);
  return std::nullopt;
}

void Outputs::advance() {
  if (vcd_) vcd_->advance();
}

std::vector<std::string> Outputs::close(bool failure_reported) {
  // failure() told the first output that failed during the run; its close says nothing new
  const bool serial_failed = serial_->failure().has_value();
  const bool trace_failed = trace_ && trace_->failed();
  const bool vcd_failed = vcd_ && vcd_->failed();
  const bool serial_told = failure_reported && serial_failed;
  const bool trace_told = failure_reported && trace_failed && !serial_failed;
  const bool vcd_told = failure_reported && vcd_failed && !serial_failed && !trace_failed;
  std::vector<std::string> errors;
  // Catches each error separately, so that one output that fails to close does not keep the others
  // from being closed.
  const auto attempt = [&](bool told, auto&& close_one) {
    try {
      close_one();
    } catch (const std::exception& e) {
      if (!told) errors.push_back(e.what());
    }
  };
  attempt(serial_told, [&] { serial_->close(); });
  for (auto& u : uarts_)
    attempt(failure_reported && !serial_failed && u.sink->failure().has_value(), [&] { u.sink->close(); });
  if (trace_) attempt(trace_told, [&] { trace_->close(); });
  if (vcd_) attempt(vcd_told, [&] { vcd_->finish(); });
  if (coverage_file_) attempt(false, [&] { write_coverage(); });
  return errors;
}

void Outputs::write_coverage() {
  std::ostringstream text;
  if (const Coverage* c = coverage_machine_->coverage()) c->write(text);
  const std::string s = text.str();
  std::FILE* f = coverage_file_;
  // Given up before the writing, so that the destructor cannot close the stream a second time.
  coverage_file_ = nullptr;
  const bool wrote = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  // Kept because fclose() may change errno. The fclose() comes first in the condition so that it
  // runs even after a short write.
  const int e = errno;
  if (std::fclose(f) != 0 || !wrote)
    throw std::runtime_error("cannot write coverage file " + coverage_path_ + ": " + std::strerror(wrote ? errno : e));
}

}  // namespace sim::cli

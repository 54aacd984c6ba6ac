// coverage_report: merges coverage records (f746sim --coverage, the board tests under
// F746SIM_COVERAGE_DIR) and maps them onto the image's sources as an lcov tracefile.
//
//   coverage_report --elf IMAGE --root DIR [--prefix firmware/] --out FILE RECORD|DIRECTORY...
//
// A directory stands for every *.cov file in it. Prints the lines, functions and branches
// covered of the files kept.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "report.h"

namespace {

namespace fs = std::filesystem;

// Whatever is not an option lands in records. Only prefix has a default, so parse insists on the
// rest.
struct Args {
  std::string elf, root, prefix = "firmware/", out;
  std::vector<std::string> records;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as it stands and moves i past it, so the loop does not read it again
    // as an option or a record. In "--out --elf", the output file is named "--elf".
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--elf")
      a.elf = value();
    else if (arg == "--root")
      a.root = value();
    else if (arg == "--prefix")
      a.prefix = value();
    else if (arg == "--out")
      a.out = value();
    else if (!arg.empty() && arg[0] == '-')
      throw std::invalid_argument("unknown option " + arg);
    else
      a.records.push_back(arg);
  }
  // An option given an empty value counts as missing here.
  if (a.elf.empty() || a.root.empty() || a.out.empty() || a.records.empty())
    throw std::invalid_argument(
        "usage: coverage_report --elf IMAGE --root DIR [--prefix firmware/] --out FILE RECORD|DIRECTORY...");
  return a;
}

void add_record(sim::Coverage& all, const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // The path goes in front of the reason, so one bad record among many can be found.
  try {
    all.merge(sim::Coverage::read(in));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

// share(3, 8) gives "3 of 8 (37.5%)"; with nothing found it gives 0.0% instead of dividing by
// zero.
std::string share(std::size_t hit, std::size_t found) {
  char text[64];
  std::snprintf(text, sizeof text, "%zu of %zu (%.1f%%)", hit, found,
                found ? 100.0 * static_cast<double>(hit) / static_cast<double>(found) : 0.0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args a = parse(argc, argv);
    sim::Coverage all;
    std::size_t files = 0;
    for (const std::string& r : a.records) {
      // A directory is not searched below its top level. A file named directly is read whatever
      // its extension.
      if (fs::is_directory(r)) {
        std::vector<fs::path> paths;
        for (const auto& e : fs::directory_iterator(r))
          if (e.is_regular_file() && e.path().extension() == ".cov") paths.push_back(e.path());
        for (const auto& p : paths) add_record(all, p), ++files;
      } else {
        add_record(all, r);
        ++files;
      }
    }
    // Reached only when every argument was a directory without a .cov file, since an unreadable
    // file has thrown by now.
    if (files == 0) throw std::runtime_error("no coverage records (*.cov) found");
    const coverage::Report report = coverage::map_to_sources(a.elf, all, a.root, a.prefix);
    if (report.files.empty()) throw std::runtime_error("no source under " + a.prefix + " in " + a.elf);
    {
      // Opened only once the mapping has succeeded, so a failure before this leaves an earlier
      // report in place.
      std::ofstream out(a.out, std::ios::trunc);
      coverage::write_lcov(report, out, "board");
      // Buffered text has to be written before the check, or a full disk would go unnoticed until
      // the destructor, which reports nothing. The same check catches a failed open.
      out.flush();
      if (!out) throw std::runtime_error("cannot write " + a.out);
    }
    const coverage::Totals t = coverage::totals(report);
    std::printf("coverage of %s from %zu records:\n", a.prefix.c_str(), files);
    std::printf("  lines:     %s\n", share(t.lines_hit, t.lines).c_str());
    std::printf("  functions: %s\n", share(t.functions_hit, t.functions).c_str());
    std::printf("  branches:  %s\n", share(t.branches_hit, t.branches).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "coverage_report: %s\n", e.what());
    return 1;
  }
}

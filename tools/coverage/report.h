// From a coverage record (sim/core/coverage.h) to source lines: the image's DWARF line table
// (read with elfutils' libdw) says which lines each executed address belongs to, its ELF
// symbols which functions there are, and a sweep of its code (between the ARM mapping symbols
// that mark code and data) where every conditional branch is, reached or not.
//
// A line is reached when one of its instructions ran: an address in a range of the line table
// that belongs to the line, or the address of one of its statement rows (where a debugger's
// breakpoint on the line stops, also when the inliner left the row no range of its own). Its
// count is the largest count among them. A function is reached when its first instruction ran,
// as often as that did. Each conditional branch gives two lcov branches on its line, taken and
// not taken.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "core/coverage.h"

namespace coverage {

struct Function {
  std::string name;  // as in the symbol table (mangled)
  unsigned line = 0;
  std::uint64_t count = 0;
};

struct BranchSite {
  std::uint32_t address = 0;
  unsigned line = 0;
  bool reached = false;
  std::uint64_t taken = 0, not_taken = 0;
};

struct File {
  std::map<unsigned, std::uint64_t> lines;  // every line with code, and how often it ran
  std::vector<Function> functions;
  std::vector<BranchSite> branches;  // in address order
};

struct Report {
  std::map<std::string, File> files;  // by absolute path
};

struct Totals {
  std::size_t lines = 0, lines_hit = 0, functions = 0, functions_hit = 0, branches = 0, branches_hit = 0;
};

// Maps `record` onto the sources of the image at `elf_path` and keeps the files under
// `root`/`prefix` (e.g. the source tree and "firmware/"). Throws std::runtime_error with the
// reason when the image cannot be read or has no line table.
Report map_to_sources(const std::string& elf_path, const sim::Coverage& record, const std::string& root,
                      const std::string& prefix);

// The report as an lcov tracefile, for genhtml.
void write_lcov(const Report& report, std::ostream& out, const std::string& test_name);

// Found and hit, as lcov counts them: lines, functions, branches (two per conditional branch).
Totals totals(const Report& report);

}  // namespace coverage

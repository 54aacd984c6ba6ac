// The mapping of a coverage record to source lines through the image's DWARF and ELF tables.
#include "report.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>

#include "core/thumb.h"

namespace coverage {
namespace {

namespace fs = std::filesystem;

// The flash as the ITCM interface sees it (0x00200000) is the flash at 0x08000000.
constexpr std::uint32_t kItcmFlash = 0x00200000, kFlash = 0x08000000, kFlashSize = 0x00100000;
std::uint32_t fold_alias(std::uint32_t a) { return a - kItcmFlash < kFlashSize ? a - kItcmFlash + kFlash : a; }

struct Row {
  std::uint32_t address;
  const std::string* file;  // interned, absolute; null outside the kept files
  unsigned line;
  bool statement, end;
};

// One open image, closed on every path.
class Image {
 public:
  explicit Image(const std::string& path) {
    elf_version(EV_CURRENT);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (!elf_ || elf_kind(elf_) != ELF_K_ELF) fail(path + ": not an ELF file");
    dwarf_ = dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);
    if (!dwarf_) fail(path + ": no DWARF debug information (build with -g)");
  }
  ~Image() { release(); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Elf* elf() const { return elf_; }
  Dwarf* dwarf() const { return dwarf_; }

 private:
  // A constructor that throws runs no destructor: what it opened is closed first.
  [[noreturn]] void fail(const std::string& why) {
    release();
    throw std::runtime_error(why);
  }
  void release() {
    if (dwarf_) dwarf_end(dwarf_);
    if (elf_) elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
    dwarf_ = nullptr;
    elf_ = nullptr;
    fd_ = -1;
  }

  int fd_ = -1;
  Elf* elf_ = nullptr;
  Dwarf* dwarf_ = nullptr;
};

class Mapper {
 public:
  Mapper(const Image& image, const sim::Coverage& record, const std::string& root, const std::string& prefix)
      : image_(image), keep_(fs::path(fs::absolute(root) / prefix).lexically_normal().string()) {
    for (const auto& [a, n] : record.instructions()) counts_[fold_alias(a)] += n;
    for (const auto& [a, b] : record.branches()) {
      auto& mine = branches_[fold_alias(a)];
      mine.taken += b.taken;
      mine.not_taken += b.not_taken;
    }
  }

  Report run() {
    read_code_sections();
    read_function_extents();
    read_line_table();
    if (rows_.empty()) throw std::runtime_error("the image has no line table");
    map_lines();
    map_functions();
    map_branches();
    return std::move(report_);
  }

 private:
  // The file a row names, absolute, or null when it is not one of the kept files.
  const std::string* kept(const char* name, const char* comp_dir) {
    if (!name) return nullptr;
    fs::path p(name);
    if (p.is_relative() && comp_dir) p = fs::path(comp_dir) / p;
    const std::string s = p.lexically_normal().string();
    if (s.compare(0, keep_.size(), keep_) != 0) return nullptr;
    return &*files_.insert(s).first;
  }

  // The image's code. Rows outside it belong to code the linker dropped (a weak definition
  // replaced, a section collected as unused): their addresses are 0 or a tombstone, no code.
  void read_code_sections() {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(image_.elf(), scn)) != nullptr) {
      GElf_Shdr sh;
      if (gelf_getshdr(scn, &sh) && (sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_EXECINSTR) && sh.sh_size > 0)
        code_.emplace_back(static_cast<std::uint32_t>(sh.sh_addr), static_cast<std::uint32_t>(sh.sh_addr + sh.sh_size));
    }
  }
  bool in_code(std::uint32_t a) const {
    return std::any_of(code_.begin(), code_.end(), [a](const auto& c) { return a >= c.first && a < c.second; });
  }

  void read_line_table() {
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(image_.dwarf(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      Dwarf_Lines* lines = nullptr;
      std::size_t n = 0;
      if (dwarf_offdie(image_.dwarf(), offset + header, &cu) && dwarf_getsrclines(&cu, &lines, &n) == 0) {
        Dwarf_Attribute attr;
        const char* comp_dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
        for (std::size_t i = 0; i < n; ++i) {
          Dwarf_Line* l = dwarf_onesrcline(lines, i);
          Dwarf_Addr a = 0;
          int line = 0;
          bool statement = false, end = false;
          if (!l || dwarf_lineaddr(l, &a) != 0 || dwarf_lineno(l, &line) != 0) continue;
          dwarf_linebeginstatement(l, &statement);
          dwarf_lineendsequence(l, &end);
          // a dropped sequence: none of its rows is code (a kept one may end right after its section)
          if (!in_code(static_cast<std::uint32_t>(a)) && !(end && in_code(static_cast<std::uint32_t>(a - 1)))) continue;
          rows_.push_back(Row{static_cast<std::uint32_t>(a), kept(dwarf_linesrc(l, nullptr, nullptr), comp_dir),
                              static_cast<unsigned>(std::max(line, 0)), statement, end});
        }
      }
      offset = next;
    }
  }

  std::uint64_t max_count(std::uint32_t begin, std::uint32_t end) const {
    std::uint64_t m = 0;
    for (auto it = counts_.lower_bound(begin); it != counts_.end() && it->first < end; ++it)
      m = std::max(m, it->second);
    return m;
  }
  std::uint64_t count_at(std::uint32_t a) const {
    const auto it = counts_.find(a);
    return it == counts_.end() ? 0 : it->second;
  }

  // The functions' code, from the symbol table: [start, end) of each, by start, overlaps
  // (aliases) merged.
  void read_function_extents() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
    each_symbol([&](const GElf_Sym& sym, const char*) {
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) return;
      const auto start = static_cast<std::uint32_t>(sym.st_value & ~GElf_Addr{1});
      all.emplace_back(start, static_cast<std::uint32_t>(start + sym.st_size));
    });
    std::sort(all.begin(), all.end());
    for (const auto& e : all) {
      if (!extents_.empty() && e.first < extents_.back().second)
        extents_.back().second = std::max(extents_.back().second, e.second);
      else
        extents_.push_back(e);
    }
  }
  // The end of the function that holds `a`, or 0 when none does (padding between them).
  std::uint32_t function_end(std::uint32_t a) const {
    auto it = std::upper_bound(extents_.begin(), extents_.end(), std::make_pair(a, ~0u));
    if (it == extents_.begin()) return 0;
    --it;
    return a < it->second ? it->second : 0;
  }

  // Rows by address (libdw sorts them; an end of sequence comes before the rows of another
  // sequence at its address): each covers the addresses up to the next row, within its
  // function. The bytes after a function's last instruction (alignment) are no line's code,
  // though the table may give them one.
  void map_lines() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      if (r.end || !r.file || r.line == 0) continue;
      const std::uint32_t limit = function_end(r.address);
      if (limit == 0) continue;
      const bool has_range = i + 1 < rows_.size() && rows_[i + 1].address > r.address;
      if (!has_range && !r.statement) continue;
      std::uint64_t& line = report_.files[*r.file].lines[r.line];
      if (has_range) {
        const std::uint32_t end = std::min(rows_[i + 1].address, limit);
        ranges_.push_back({r.address, end, i});
        line = std::max(line, max_count(r.address, end));
      }
      if (r.statement) line = std::max(line, count_at(r.address));
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  }

  // The row whose range holds `a`, if one does.
  const Row* row_at(std::uint32_t a) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), a,
                               [](std::uint32_t v, const Range& r) { return v < r.begin; });
    while (it != ranges_.begin()) {
      --it;
      if (a < it->end) return &rows_[it->row];
      if (it->end <= a) break;
    }
    return nullptr;
  }

  template <class F>
  void each_symbol(F&& f) const {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(image_.elf(), scn)) != nullptr) {
      GElf_Shdr sh;
      if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (!data) continue;
      for (std::size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
        const char* name = elf_strptr(image_.elf(), sh.sh_link, sym.st_name);
        if (name) f(sym, name);
      }
    }
  }

  // A function is a piece of code: the symbols that name one address (weak aliases of a
  // default handler) are one function, under the name that is not weak (else the first).
  void map_functions() {
    std::map<std::uint32_t, std::pair<std::string, bool>> names;  // start: name, weak
    each_symbol([&](const GElf_Sym& sym, const char* name) {
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) return;
      const auto start = static_cast<std::uint32_t>(sym.st_value & ~GElf_Addr{1});
      const bool weak = GELF_ST_BIND(sym.st_info) == STB_WEAK;
      const auto [it, fresh] = names.try_emplace(start, name, weak);
      if (!fresh && it->second.second && !weak) it->second = {name, weak};
    });
    for (const auto& [start, name] : names) {
      // the function's line: the first row at its first instruction, else the row that holds it
      const Row* row = nullptr;
      for (const Row& r : rows_)
        if (r.address == start && !r.end && r.line != 0) {
          row = &r;
          break;
        }
      if (!row) row = row_at(start);
      if (!row || !row->file || row->line == 0) continue;
      report_.files[*row->file].functions.push_back(Function{name.first, row->line, count_at(start)});
    }
  }

  // Code is what lies between a $t mapping symbol and the next mapping symbol (or the end of
  // its section); literal pools and tables are marked $d and never decoded.
  void map_branches() {
    std::map<std::size_t, std::vector<std::pair<std::uint32_t, char>>> marks;  // per section
    each_symbol([&](const GElf_Sym& sym, const char* name) {
      if (name[0] != '$' || (name[1] != 't' && name[1] != 'd' && name[1] != 'a') || (name[2] != '\0' && name[2] != '.'))
        return;
      marks[sym.st_shndx].emplace_back(static_cast<std::uint32_t>(sym.st_value), name[1]);
    });
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(image_.elf(), scn)) != nullptr) {
      GElf_Shdr sh;
      if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_EXECINSTR)) continue;
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (!data || !data->d_buf) continue;
      auto& m = marks[elf_ndxscn(scn)];
      std::sort(m.begin(), m.end());
      const auto base = static_cast<std::uint32_t>(sh.sh_addr);
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->d_size, sh.sh_size));
      if (m.empty()) m.emplace_back(base, 't');  // no mapping symbols: all code
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i].second != 't') continue;
        const std::uint32_t end = i + 1 < m.size() ? m[i + 1].first : base + size;
        sweep(static_cast<const std::uint8_t*>(data->d_buf), base, size, m[i].first, end);
      }
    }
    for (auto& [path, file] : report_.files)
      std::sort(file.branches.begin(), file.branches.end(),
                [](const BranchSite& a, const BranchSite& b) { return a.address < b.address; });
  }

  void sweep(const std::uint8_t* bytes, std::uint32_t base, std::uint32_t size, std::uint32_t from, std::uint32_t to) {
    const auto half = [&](std::uint32_t a) -> std::uint16_t {
      const std::uint32_t o = a - base;
      return o + 1 < size ? static_cast<std::uint16_t>(bytes[o] | bytes[o + 1] << 8) : 0;
    };
    unsigned it_left = 0;
    for (std::uint32_t a = from; a + 1 < to;) {
      const std::uint16_t h = half(a), h2 = sim::thumb::is_wide(h) ? half(a + 2) : 0;
      const bool in_it = it_left > 0;
      if (it_left > 0) --it_left;
      if (sim::thumb::is_it(h)) it_left = sim::thumb::it_length(h);
      // a branch made conditional by an IT block is not a conditional branch of its own
      if (!in_it) {
        if (const auto target = sim::thumb::conditional_branch_target(a, h, h2)) {
          (void)target;
          const Row* row = row_at(a);
          if (row && row->file && row->line != 0) {
            BranchSite b{a, row->line, count_at(a) > 0, 0, 0};
            if (const auto it = branches_.find(a); it != branches_.end())
              b.taken = it->second.taken, b.not_taken = it->second.not_taken;
            report_.files[*row->file].branches.push_back(b);
          }
        }
      }
      a += sim::thumb::width(h);
    }
  }

  struct Range {
    std::uint32_t begin, end;
    std::size_t row;
  };
  const Image& image_;
  const std::string keep_;
  std::map<std::uint32_t, std::uint64_t> counts_;
  std::map<std::uint32_t, sim::Coverage::Branch> branches_;
  std::set<std::string> files_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> code_;     // [begin, end) of each code section
  std::vector<std::pair<std::uint32_t, std::uint32_t>> extents_;  // [start, end) of each function
  std::vector<Row> rows_;
  std::vector<Range> ranges_;
  Report report_;
};

}  // namespace

Report map_to_sources(const std::string& elf_path, const sim::Coverage& record, const std::string& root,
                      const std::string& prefix) {
  const Image image(elf_path);
  return Mapper(image, record, root, prefix).run();
}

void write_lcov(const Report& report, std::ostream& out, const std::string& test_name) {
  for (const auto& [path, file] : report.files) {
    out << "TN:" << test_name << "\nSF:" << path << '\n';
    std::size_t hit = 0;
    for (const Function& f : file.functions) out << "FN:" << f.line << ',' << f.name << '\n';
    for (const Function& f : file.functions) {
      out << "FNDA:" << f.count << ',' << f.name << '\n';
      if (f.count) ++hit;
    }
    out << "FNF:" << file.functions.size() << "\nFNH:" << hit << '\n';
    std::map<unsigned, unsigned> block;  // per line: branch instructions so far
    hit = 0;
    for (const BranchSite& b : file.branches) {
      const unsigned n = block[b.line]++;
      for (int way = 0; way < 2; ++way) {
        const std::uint64_t c = way == 0 ? b.taken : b.not_taken;
        out << "BRDA:" << b.line << ',' << n << ',' << way << ',';
        if (b.reached)
          out << c;
        else
          out << '-';
        out << '\n';
        if (b.reached && c) ++hit;
      }
    }
    out << "BRF:" << 2 * file.branches.size() << "\nBRH:" << hit << '\n';
    hit = 0;
    for (const auto& [line, count] : file.lines) {
      out << "DA:" << line << ',' << count << '\n';
      if (count) ++hit;
    }
    out << "LF:" << file.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
}

Totals totals(const Report& report) {
  Totals t;
  for (const auto& [path, file] : report.files) {
    t.lines += file.lines.size();
    for (const auto& [line, count] : file.lines) t.lines_hit += count > 0;
    t.functions += file.functions.size();
    for (const Function& f : file.functions) t.functions_hit += f.count > 0;
    t.branches += 2 * file.branches.size();
    for (const BranchSite& b : file.branches) t.branches_hit += (b.reached && b.taken) + (b.reached && b.not_taken);
  }
  return t;
}

}  // namespace coverage

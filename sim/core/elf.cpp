/*
 * Turns the bytes of a firmware file into an ElfImage and looks up names and addresses in it. load
 * reads the file and passes the bytes to parse, which takes its own copy before anything else and
 * then goes from the identification bytes to the program headers, the section headers and the
 * symbol table. Reader guards the accesses to file offsets and StringTable the accesses to names,
 * and both throw ElfError, to which load adds the path. The lookups are linear walks over the
 * vectors that parse has filled.
 */
#include "elf.h"

#include <elf.h>

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/regular_file.h"

namespace sim {
namespace {

class Reader {
 public:
  // Holds a view and no copy, so the bytes must outlive the Reader and the slices it hands out.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <typename T>
  T at(std::uint64_t offset, const char* what) const {
    check(offset, sizeof(T), what);
    T value;
    // A copy and not a cast, because a file offset need not be aligned for T.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  std::span<const std::uint8_t> slice(std::uint64_t offset, std::uint64_t size, const char* what) const {
    check(offset, size, what);
    return bytes_.subspan(offset, size);
  }

 private:
  // The first test keeps the subtraction in the second from wrapping. In a file of 100 bytes,
  // offset 90 with size 10 passes, size 11 throws, and offset 100 with size 0 passes as an empty
  // range.
  void check(std::uint64_t offset, std::uint64_t size, const char* what) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
      throw ElfError(std::string("truncated ELF: ") + what + " lies past the end of the file");
  }
  std::span<const std::uint8_t> bytes_;
};

// A string table, with where each string ends found in one pass: however many names start in
// it, looking them up costs one step each (many names at the start of one long string would
// otherwise scan it once per name).
class StringTable {
 public:
  explicit StringTable(std::span<const std::uint8_t> table) : table_(table), end_(table.size()) {
    std::uint32_t end = static_cast<std::uint32_t>(table.size());  // none: not terminated
    // Walking backwards, end is the nearest zero byte at or after i. The bytes 'a', 'b', 0, 'c'
    // give 2, 2, 2, 4, where 4, the table's size, marks a string that has no terminator.
    for (std::size_t i = table.size(); i-- > 0;) {
      if (table[i] == 0) end = static_cast<std::uint32_t>(i);
      end_[i] = end;
    }
  }
  bool empty() const { return table_.empty(); }

  // An offset may point into the middle of a string and gives its tail; one that points at a zero
  // byte gives an empty name.
  std::string_view name(std::uint32_t offset, const char* what) const {
    if (offset >= table_.size())
      throw ElfError(std::string("truncated ELF: ") + what + " name outside its string table");
    if (end_[offset] == table_.size()) throw ElfError(std::string("malformed ELF: ") + what + " name not terminated");
    return std::string_view(reinterpret_cast<const char*>(table_.data()) + offset, end_[offset] - offset);
  }

 private:
  std::span<const std::uint8_t> table_;
  std::vector<std::uint32_t> end_;
};

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = read_regular_file(path, kMaxFileSize);
  } catch (const FileReadError& e) {
    switch (e.problem) {
      case FileReadError::Problem::Open: throw ElfError("cannot open " + path + ": " + e.detail);
      case FileReadError::Problem::NotRegular: throw ElfError(path + ": " + e.detail + ", not a firmware image file");
      case FileReadError::Problem::TooLarge:
        throw ElfError(path + ": " + e.detail + " bytes, larger than any firmware image (at most " +
                       std::to_string(kMaxFileSize >> 20) + " MiB)");
      case FileReadError::Problem::Read: throw ElfError("cannot read " + path + ": " + e.detail);
    }
    // Reached when the problem is none of the cases above, since each of those throws; the
    // original exception then goes on unchanged.
    throw;
  }
  try {
    return parse(bytes);
  } catch (const ElfError& e) {
    throw ElfError(path + ": " + e.what());
  }
}

ElfImage ElfImage::parse(std::span<const std::uint8_t> input) {
  ElfImage image;
  // The copy comes first because the spans and string views stored below point into this buffer.
  // It is held by a shared pointer, so returning or copying the image does not move the bytes
  // under them.
  image.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(input.begin(), input.end());
  const std::span<const std::uint8_t> bytes(*image.bytes_);
  const Reader r(bytes);
  // The size test must come first: it makes the comparison and the two index reads after it stay
  // inside the file.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) throw ElfError("not an ELF file");
  if (bytes[EI_CLASS] != ELFCLASS32) throw ElfError("not a 32-bit ELF file");
  if (bytes[EI_DATA] != ELFDATA2LSB) throw ElfError("not a little-endian ELF file");
  const auto eh = r.at<Elf32_Ehdr>(0, "ELF header");
  if (eh.e_machine != EM_ARM) throw ElfError("not an ARM ELF file (machine " + std::to_string(eh.e_machine) + ")");
  if (eh.e_type != ET_EXEC) throw ElfError("not an executable ELF file");

  image.entry_ = eh.e_entry;

  // The loop steps by the size of Elf32_Phdr, so a table with another entry size would be misread.
  // With no entries the size is not looked at.
  if (eh.e_phnum != 0 && eh.e_phentsize != sizeof(Elf32_Phdr)) throw ElfError("malformed ELF: bad program header size");
  // the whole table first: its size bounds what is reserved
  (void)r.slice(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr), "program header");
  image.segments_.reserve(eh.e_phnum);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const auto ph =
        r.at<Elf32_Phdr>(std::uint64_t{eh.e_phoff} + std::uint64_t{i} * sizeof(Elf32_Phdr), "program header");
    // A segment that takes no memory is dropped before its sizes and offsets are checked.
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz) throw ElfError("malformed ELF: segment larger in the file than in memory");
    // The sums are made in 64 bits so that they cannot wrap. A segment at 0xFFFFF000 with size
    // 0x1000 ends exactly at 4 GiB and is accepted; size 0x1001 is refused.
    if (std::uint64_t{ph.p_vaddr} + ph.p_memsz > 0x1'0000'0000ULL ||
        std::uint64_t{ph.p_paddr} + ph.p_memsz > 0x1'0000'0000ULL)
      throw ElfError("malformed ELF: segment wraps the address space");
    image.segments_.push_back({ph.p_vaddr, ph.p_paddr, ph.p_memsz, ph.p_flags,
                               r.slice(ph.p_offset, ph.p_filesz, "segment")});
  }
  if (image.segments_.empty()) throw ElfError("ELF file has no loadable segment");

  // Section headers are optional in an executable: without them the image has segments and an
  // entry point, but no sections or symbols.
  if (eh.e_shnum == 0) return image;
  if (eh.e_shentsize != sizeof(Elf32_Shdr)) throw ElfError("malformed ELF: bad section header size");
  (void)r.slice(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf32_Shdr), "section header");
  std::vector<Elf32_Shdr> headers;
  headers.reserve(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    headers.push_back(r.at<Elf32_Shdr>(std::uint64_t{eh.e_shoff} + std::uint64_t{i} * sizeof(Elf32_Shdr),
                                       "section header"));
  const auto contents = [&](const Elf32_Shdr& sh) {
    // A SHT_NOBITS section, such as .bss, has a size in memory but no bytes in the file, so
    // checking its range could reject a good file.
    return sh.sh_type == SHT_NOBITS ? std::span<const std::uint8_t>{} : r.slice(sh.sh_offset, sh.sh_size, "section");
  };
  std::span<const std::uint8_t> name_bytes;
  if (eh.e_shstrndx != SHN_UNDEF) {
    if (eh.e_shstrndx >= headers.size()) throw ElfError("malformed ELF: bad section name table index");
    name_bytes = contents(headers[eh.e_shstrndx]);
  }
  const StringTable names(name_bytes);
  image.sections_.reserve(headers.size());
  for (const auto& sh : headers) {
    ElfSection s;
    // The view points into the image's bytes and not into the StringTable, so it stays good after
    // names is destroyed. A file without a name table gets empty names.
    s.name = names.empty() ? std::string_view() : names.name(sh.sh_name, "section");
    s.type = sh.sh_type;
    s.flags = sh.sh_flags;
    s.addr = sh.sh_addr;
    s.size = sh.sh_size;
    s.data = contents(sh);
    image.sections_.push_back(s);
  }
  // An executable has one symbol table at most (the ELF format allows one section of that
  // type); a second one would only repeat symbols.
  const Elf32_Shdr* symtab = nullptr;
  for (const auto& sh : headers) {
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (symtab) throw ElfError("malformed ELF: more than one symbol table");
    symtab = &sh;
  }
  if (symtab) {
    if (symtab->sh_link >= headers.size()) throw ElfError("malformed ELF: bad symbol string table index");
    const StringTable strings(contents(headers[symtab->sh_link]));
    const auto table = contents(*symtab);
    image.symbols_.reserve(table.size() / sizeof(Elf32_Sym));
    // Entry 0 is the format's reserved null symbol and is skipped. Bytes too few for a whole entry
    // are ignored: a 40-byte table with 16-byte entries yields one symbol, at offset 16.
    for (std::size_t off = sizeof(Elf32_Sym); off + sizeof(Elf32_Sym) <= table.size(); off += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      std::memcpy(&sym, table.data() + off, sizeof sym);
      image.symbols_.push_back({strings.name(sym.st_name, "symbol"), sym.st_value, sym.st_size,
                                static_cast<std::uint8_t>(ELF32_ST_TYPE(sym.st_info)),
                                static_cast<std::uint8_t>(ELF32_ST_BIND(sym.st_info)), sym.st_shndx});
    }
  }
  return image;
}

// Gives the first match when names repeat. The pointer leads into sections_, so it must not be
// kept longer than the image.
const ElfSection* ElfImage::section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// A defined global symbol wins wherever it stands in the table; otherwise the first defined one of
// any other binding is returned, local as well as weak. Undefined entries are references and have
// no address to give.
std::optional<ElfSymbol> ElfImage::symbol(std::string_view name) const {
  const ElfSymbol* weak = nullptr;
  for (const auto& s : symbols_) {
    if (s.name != name || s.section == SHN_UNDEF) continue;
    if (s.bind == STB_GLOBAL) return s;
    if (!weak) weak = &s;
  }
  if (weak) return *weak;
  return std::nullopt;
}

namespace {

// The demangled form of a symbol name: a C++ name (the Itanium ABI's "_Z..." form) through the
// host's demangler, any other name as it is. A name the demangler refuses stays as it is too.
std::string demangled(std::string_view name) {
  if (!name.starts_with("_Z")) return std::string(name);
  int status = 0;
  // The demangler needs a terminated string, which a view does not promise, and returns memory
  // from malloc, hence the deleter.
  const std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(std::string(name).c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// `full` names the function `name`: the same, or `name` followed by the parameter list.
bool names_function(std::string_view full, std::string_view name) {
  // "ns::f" names "ns::f(int)" but not "ns::fill(int)", whose next character is 'i'. The length
  // test comes first so that the index stays in range.
  return full.starts_with(name) && (full.size() == name.size() || full[name.size()] == '(');
}

}  // namespace

std::optional<ElfSymbol> ElfImage::function(std::string_view name) const {
  // An empty name is a prefix of everything and would match a demangled name that begins with '(',
  // such as one in an anonymous namespace.
  if (name.empty()) return std::nullopt;
  std::optional<ElfSymbol> found;
  for (const auto& s : symbols_) {
    if (s.type != STT_FUNC || s.section == SHN_UNDEF || !names_function(demangled(s.name), name)) continue;
    if (found && found->value != s.value) return std::nullopt;  // overloads: ambiguous
    // Aliases at one address are not ambiguous; a global one replaces a match found earlier.
    if (!found || s.bind == STB_GLOBAL) found = s;
  }
  return found;
}

std::optional<std::string> ElfImage::symbol_at(std::uint32_t addr) const {
  for (const auto& s : symbols_) {
    if (s.type != STT_FUNC && s.type != STT_OBJECT) continue;
    // Bit 0 of a function's value marks Thumb code and is not part of the address. A value of
    // 0x08000101 with size 0x10 covers 0x08000100 to 0x0800010F.
    const std::uint32_t start = s.type == STT_FUNC ? (s.value & ~1U) : s.value;
    // A symbol of size 0 still covers its own first byte. The name is returned as stored, not
    // demangled, and the first match in table order wins.
    if (addr >= start && addr - start < (s.size ? s.size : 1)) return std::string(s.name);
  }
  return std::nullopt;
}

}  // namespace sim

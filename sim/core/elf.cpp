#include "elf.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <typename T>
  T at(std::uint64_t offset, const char* what) const {
    check(offset, sizeof(T), what);
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  std::span<const std::uint8_t> slice(std::uint64_t offset, std::uint64_t size, const char* what) const {
    check(offset, size, what);
    return bytes_.subspan(offset, size);
  }

  std::string string(std::span<const std::uint8_t> table, std::uint32_t offset, const char* what) const {
    if (offset >= table.size()) throw ElfError(std::string("truncated ELF: ") + what + " name outside its string table");
    const auto* begin = reinterpret_cast<const char*>(table.data()) + offset;
    const auto length = strnlen(begin, table.size() - offset);
    if (length == table.size() - offset) throw ElfError(std::string("malformed ELF: ") + what + " name not terminated");
    return std::string(begin, length);
  }

 private:
  void check(std::uint64_t offset, std::uint64_t size, const char* what) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
      throw ElfError(std::string("truncated ELF: ") + what + " lies past the end of the file");
  }
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError("cannot open " + path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return parse(bytes);
  } catch (const ElfError& e) {
    throw ElfError(path + ": " + e.what());
  }
}

ElfImage ElfImage::parse(std::span<const std::uint8_t> bytes) {
  const Reader r(bytes);
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    throw ElfError("not an ELF file");
  if (bytes[EI_CLASS] != ELFCLASS32) throw ElfError("not a 32-bit ELF file");
  if (bytes[EI_DATA] != ELFDATA2LSB) throw ElfError("not a little-endian ELF file");
  const auto eh = r.at<Elf32_Ehdr>(0, "ELF header");
  if (eh.e_machine != EM_ARM) throw ElfError("not an ARM ELF file (machine " + std::to_string(eh.e_machine) + ")");
  if (eh.e_type != ET_EXEC) throw ElfError("not an executable ELF file");

  ElfImage image;
  image.entry_ = eh.e_entry;

  if (eh.e_phnum != 0 && eh.e_phentsize != sizeof(Elf32_Phdr)) throw ElfError("malformed ELF: bad program header size");
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const auto ph = r.at<Elf32_Phdr>(std::uint64_t{eh.e_phoff} + std::uint64_t{i} * sizeof(Elf32_Phdr), "program header");
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz) throw ElfError("malformed ELF: segment larger in the file than in memory");
    if (std::uint64_t{ph.p_vaddr} + ph.p_memsz > 0x1'0000'0000ULL || std::uint64_t{ph.p_paddr} + ph.p_memsz > 0x1'0000'0000ULL)
      throw ElfError("malformed ELF: segment wraps the address space");
    const auto data = r.slice(ph.p_offset, ph.p_filesz, "segment");
    image.segments_.push_back({ph.p_vaddr, ph.p_paddr, ph.p_memsz, ph.p_flags, {data.begin(), data.end()}});
  }
  if (image.segments_.empty()) throw ElfError("ELF file has no loadable segment");

  if (eh.e_shnum == 0) return image;
  if (eh.e_shentsize != sizeof(Elf32_Shdr)) throw ElfError("malformed ELF: bad section header size");
  std::vector<Elf32_Shdr> headers;
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    headers.push_back(r.at<Elf32_Shdr>(std::uint64_t{eh.e_shoff} + std::uint64_t{i} * sizeof(Elf32_Shdr), "section header"));
  const auto contents = [&](const Elf32_Shdr& sh) {
    return sh.sh_type == SHT_NOBITS ? std::span<const std::uint8_t>{} : r.slice(sh.sh_offset, sh.sh_size, "section");
  };
  std::span<const std::uint8_t> names;
  if (eh.e_shstrndx != SHN_UNDEF) {
    if (eh.e_shstrndx >= headers.size()) throw ElfError("malformed ELF: bad section name table index");
    names = contents(headers[eh.e_shstrndx]);
  }
  for (const auto& sh : headers) {
    const auto data = contents(sh);
    ElfSection s;
    s.name = names.empty() ? std::string() : r.string(names, sh.sh_name, "section");
    s.type = sh.sh_type;
    s.flags = sh.sh_flags;
    s.addr = sh.sh_addr;
    s.size = sh.sh_size;
    s.data.assign(data.begin(), data.end());
    image.sections_.push_back(std::move(s));
  }
  for (const auto& sh : headers) {
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (sh.sh_link >= headers.size()) throw ElfError("malformed ELF: bad symbol string table index");
    const auto strings = contents(headers[sh.sh_link]);
    const auto table = contents(sh);
    for (std::size_t off = sizeof(Elf32_Sym); off + sizeof(Elf32_Sym) <= table.size(); off += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      std::memcpy(&sym, table.data() + off, sizeof sym);
      image.symbols_.push_back({r.string(strings, sym.st_name, "symbol"), sym.st_value, sym.st_size,
                                static_cast<std::uint8_t>(ELF32_ST_TYPE(sym.st_info)),
                                static_cast<std::uint8_t>(ELF32_ST_BIND(sym.st_info)), sym.st_shndx});
    }
  }
  return image;
}

const ElfSection* ElfImage::section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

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

std::optional<std::string> ElfImage::symbol_at(std::uint32_t addr) const {
  for (const auto& s : symbols_) {
    if (s.type != STT_FUNC && s.type != STT_OBJECT) continue;
    const std::uint32_t start = s.type == STT_FUNC ? (s.value & ~1U) : s.value;
    if (addr >= start && addr - start < (s.size ? s.size : 1)) return s.name;
  }
  return std::nullopt;
}

}  // namespace sim

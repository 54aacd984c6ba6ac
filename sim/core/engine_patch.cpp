// Debian's Unicorn 2.0.1 (libunicorn.so.2, QEMU 5.0 inside) beyond its API; see engine_patch.h.
//
// The fast store path. In 2.0.1 `tlb_set_page_with_attrs` marks every writable RAM TLB entry
// TLB_NOTDIRTY (its `cpu_physical_memory_is_clean` is a stub that always says clean) and nothing
// ever clears it, so every guest store misses the inline path and runs `notdirty_write`: the
// mapping search, `page_collection_lock` (an allocation and a tree), the check against the
// translations of the page, `page_collection_unlock`. Engine 2.1.0 fixed it (mark the page dirty
// after a store when it holds no code; code pages re-armed when translated; no page lock in a
// single-threaded engine). The library calls these internal functions through its own PLT, so
// the board redirects four of its GOT entries to functions here that do what 2.1.0 does:
//   page_collection_lock_arm / page_collection_unlock_arm   no page lock (the engine runs one
//       CPU in one thread; the lock only guards against other vCPUs)
//   tlb_set_page_with_attrs_arm   the engine's own, then `tlb_set_dirty_arm` for a writable page
//       that holds no translated code: stores there take the inline path
//   tb_gen_code_arm   the engine's own, then the new block's pages are code pages and their TLB
//       entries go (`tlb_flush_page_arm`): the next store there maps the page again, without the
//       dirty mark, so that the engine checks it against the translations (self-modifying code)
// Each redirect acts only while an engine of ours whose FastStore is on runs in this thread; for
// any other engine it calls the engine's own function unchanged.
//
// What this relies on, checked before anything is redirected: uc_version() is 2.0.1; the engine
// is the shared library (not linked in statically), with BIND_NOW; each of the six functions
// is a JUMP_SLOT of that library's GOT that points into the library itself, at its own
// definition; x86-64. QEMU 5.0's signatures: MemTxAttrs is one 32-bit word, target_ulong is
// 32 bits for the Arm build, TranslationBlock has pc at offset 0, size (uint16) at 12 and
// icount (uint16) at 14. Then a probe engine proves it (once per process): the block's fields
// match what the engine reports for the same translation, 200 stores to a data page take the
// slow path at most twice, and a store into a page holding translated code is seen by the next
// run of that code. If any of it fails, the GOT is put back and nothing is used.
#include "core/engine_patch.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace sim::engine {

// ------------------------------------------------------------------ fast store path

namespace {

struct Attrs {  // QEMU 5.0's MemTxAttrs: bit fields in one unsigned int, passed by value
  unsigned bits;
};
using PageCollectionLock = void* (*)(void* uc, std::uint64_t start, std::uint64_t end);
using PageCollectionUnlock = void (*)(void* set);
using TlbSetPage = void (*)(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, Attrs attrs, int prot, int mmu_idx,
                            std::uint32_t size);
using TbGenCode = void* (*)(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags, int cflags);
using TlbSetDirty = void (*)(void* cpu, std::uint32_t vaddr);
using TlbFlushPage = void (*)(void* cpu, std::uint32_t addr);

constexpr int kPageWrite = 2;  // QEMU's PAGE_WRITE

struct Engine {
  PageCollectionLock lock = nullptr;
  PageCollectionUnlock unlock = nullptr;
  TlbSetPage set_page = nullptr;
  TbGenCode gen_code = nullptr;
  TlbSetDirty set_dirty = nullptr;
  TlbFlushPage flush_page = nullptr;
  std::vector<void**> slots;         // the GOT entries redirected
  std::vector<void*> original;       // and what they held
  std::vector<bool> slot_read_only;  // inside PT_GNU_RELRO
  bool on = false;
  std::string why_off;
  // the last translation, for the probe's check of the block's layout
  std::uint32_t last_pc = 0, last_size = 0, last_icount = 0;
};
Engine g_engine;
thread_local FastStore* t_current = nullptr;

void* redirected_lock(void* uc, std::uint64_t start, std::uint64_t end) {
  if (FastStore* f = t_current) {
    ++f->slow_stores_;
    return nullptr;  // tb_invalidate_phys_page_fast and __locked take a null set (no lock held)
  }
  return g_engine.lock(uc, start, end);
}

void redirected_unlock(void* set) {
  if (set) g_engine.unlock(set);  // a set from the engine's own lock
}

void redirected_set_page(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, Attrs attrs, int prot, int mmu_idx,
                         std::uint32_t size) {
  g_engine.set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
  FastStore* f = t_current;
  if (!f || !(prot & kPageWrite) || size < (1u << f->page_bits_)) return;
  if (f->code_pages_.count(vaddr >> f->page_bits_) || f->read_only(vaddr)) return;
  g_engine.set_dirty(cpu, vaddr);  // clears TLB_NOTDIRTY of a plain RAM entry, nothing else
}

void* redirected_gen_code(void* cpu, std::uint32_t pc, std::uint32_t cs_base, std::uint32_t flags, int cflags) {
  void* tb = g_engine.gen_code(cpu, pc, cs_base, flags, cflags);
  FastStore* f = t_current;
  if (!f || !tb) return tb;
  if (f->on_translation) f->on_translation();
  std::uint32_t tb_pc = 0;
  std::uint16_t size = 0, icount = 0;
  std::memcpy(&tb_pc, static_cast<const char*>(tb) + 0, 4);
  std::memcpy(&size, static_cast<const char*>(tb) + 12, 2);
  std::memcpy(&icount, static_cast<const char*>(tb) + 14, 2);
  g_engine.last_pc = tb_pc;
  g_engine.last_size = size;
  g_engine.last_icount = icount;
  const std::uint32_t first = tb_pc >> f->page_bits_;
  const std::uint32_t last = (tb_pc + (size ? size - 1u : 0u)) >> f->page_bits_;
  for (std::uint32_t p = first; p - first <= last - first; ++p)
    if (f->code_pages_.insert(p).second) g_engine.flush_page(cpu, p << f->page_bits_);
  return tb;
}

bool write_slot(void** slot, void* value, bool read_only) {
  const long page = sysconf(_SC_PAGESIZE);
  void* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(slot) & ~static_cast<std::uintptr_t>(page - 1));
  if (read_only && mprotect(at, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) return false;
  *slot = value;
  if (read_only) mprotect(at, static_cast<std::size_t>(page), PROT_READ);
  return true;
}

void restore() {
  for (std::size_t i = 0; i < g_engine.slots.size(); ++i)
    write_slot(g_engine.slots[i], g_engine.original[i], g_engine.slot_read_only[i]);
  g_engine.slots.clear();
  g_engine.original.clear();
  g_engine.slot_read_only.clear();
}

// The engine's shared library as loaded: its base, its GOT's JUMP_SLOT entries by name.
struct Library {
  std::uintptr_t base = 0;
  void* handle = nullptr;
  bool bind_now = false;
  std::vector<std::pair<std::string, void**>> slots;
  std::uintptr_t relro_begin = 0, relro_end = 0;
  std::string why_not;  // why it cannot be used, if it cannot

  void** slot(const char* name) const {
    for (const auto& [n, s] : slots)
      if (n == name) return s;
    return nullptr;
  }
  bool read_only(void** slot) const {
    const auto a = reinterpret_cast<std::uintptr_t>(slot);
    return a >= relro_begin && a < relro_end;
  }
};

#if defined(__x86_64__) && defined(__linux__)
int find_slots(dl_phdr_info* info, std::size_t, void* data) {
  auto& lib = *static_cast<Library*>(data);
  if (info->dlpi_addr != lib.base) return 0;
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      lib.relro_begin = info->dlpi_addr + ph.p_vaddr;
      lib.relro_end = lib.relro_begin + ph.p_memsz;
    }
  }
  if (!dyn) return 1;
  std::uintptr_t jmprel = 0, strtab = 0, symtab = 0;
  std::size_t pltrelsz = 0;
  long pltrel = 0;
  // the loader has relocated these in place; an unrelocated one is an offset from the base
  const auto at = [&](std::uintptr_t p) { return p < info->dlpi_addr ? p + info->dlpi_addr : p; };
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_JMPREL: jmprel = at(d->d_un.d_ptr); break;
      case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
      case DT_PLTREL: pltrel = static_cast<long>(d->d_un.d_val); break;
      case DT_STRTAB: strtab = at(d->d_un.d_ptr); break;
      case DT_SYMTAB: symtab = at(d->d_un.d_ptr); break;
      case DT_FLAGS: lib.bind_now |= (d->d_un.d_val & DF_BIND_NOW) != 0; break;
      case DT_FLAGS_1: lib.bind_now |= (d->d_un.d_val & DF_1_NOW) != 0; break;
      default: break;
    }
  }
  if (!jmprel || !strtab || !symtab || pltrel != DT_RELA) return 1;
  const auto* rela = reinterpret_cast<const ElfW(Rela)*>(jmprel);
  const auto* syms = reinterpret_cast<const ElfW(Sym)*>(symtab);
  for (std::size_t i = 0; i < pltrelsz / sizeof(ElfW(Rela)); ++i) {
    if (ELF64_R_TYPE(rela[i].r_info) != R_X86_64_JUMP_SLOT) continue;
    const char* name = reinterpret_cast<const char*>(strtab) + syms[ELF64_R_SYM(rela[i].r_info)].st_name;
    lib.slots.push_back({name, reinterpret_cast<void**>(info->dlpi_addr + rela[i].r_offset)});
  }
  return 1;
}
#endif

Library find_library() {
  Library lib;
#if !(defined(__x86_64__) && defined(__linux__))
  lib.why_not = "built for x86-64 Linux only";
#else
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&uc_version), &self) || !self.dli_fbase || !self.dli_fname) {
    lib.why_not = "the engine's library cannot be found";
    return lib;
  }
  Dl_info exe{};
  if (dladdr(reinterpret_cast<void*>(&find_library), &exe) && exe.dli_fbase == self.dli_fbase) {
    lib.why_not = "the engine is linked in statically";
    return lib;
  }
  if (!std::strstr(self.dli_fname, "libunicorn.so.2")) {
    lib.why_not = std::string("the engine is ") + self.dli_fname;
    return lib;
  }
  lib.handle = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  lib.base = reinterpret_cast<std::uintptr_t>(self.dli_fbase);
  dl_iterate_phdr(&find_slots, &lib);
  if (!lib.handle) lib.why_not = "the engine's library cannot be opened";
  if (!lib.bind_now) lib.why_not = "the engine's library is not bound at load (BIND_NOW)";
#endif
  return lib;
}

const Library& library() {
  static const Library lib = find_library();
  return lib;
}

// Redirects the GOT entries; the reason when it cannot.
std::string redirect() {
  const unsigned v = uc_version(nullptr, nullptr);
  if ((v >> 8) != 0x020001)
    return "the engine is " + std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
           std::to_string((v >> 8) & 0xFF) + ", not 2.0.1";
  const Library& lib = library();
  if (!lib.why_not.empty()) return lib.why_not;
  struct Want {
    const char* name;
    void* ours;  // null: called, not redirected
    void** real;
  };
  const std::array<Want, 6> wants{{
      {"page_collection_lock_arm", reinterpret_cast<void*>(&redirected_lock), reinterpret_cast<void**>(&g_engine.lock)},
      {"page_collection_unlock_arm", reinterpret_cast<void*>(&redirected_unlock),
       reinterpret_cast<void**>(&g_engine.unlock)},
      {"tlb_set_page_with_attrs_arm", reinterpret_cast<void*>(&redirected_set_page),
       reinterpret_cast<void**>(&g_engine.set_page)},
      {"tb_gen_code_arm", reinterpret_cast<void*>(&redirected_gen_code), reinterpret_cast<void**>(&g_engine.gen_code)},
      {"tlb_set_dirty_arm", nullptr, reinterpret_cast<void**>(&g_engine.set_dirty)},
      {"tlb_flush_page_arm", nullptr, reinterpret_cast<void**>(&g_engine.flush_page)},
  }};
  std::vector<std::pair<void**, void*>> plan;
  for (const Want& w : wants) {
    void* definition = dlsym(lib.handle, w.name);
    Dl_info where{};
    if (!definition || !dladdr(definition, &where) || reinterpret_cast<std::uintptr_t>(where.dli_fbase) != lib.base)
      return std::string("the engine's library does not define ") + w.name;
    *w.real = definition;
    if (!w.ours) continue;
    void** slot = lib.slot(w.name);
    if (!slot) return std::string("the engine's library does not call ") + w.name + " through its GOT";
    if (*slot != definition) return std::string("the engine's calls of ") + w.name + " go elsewhere";
    plan.push_back({slot, w.ours});
  }
  for (const auto& [slot, ours] : plan) {
    const bool read_only = lib.read_only(slot);
    g_engine.slots.push_back(slot);
    g_engine.original.push_back(*slot);
    g_engine.slot_read_only.push_back(read_only);
    if (!write_slot(slot, ours, read_only)) {
      g_engine.slots.pop_back();
      g_engine.original.pop_back();
      g_engine.slot_read_only.pop_back();
      restore();
      return "the engine's GOT cannot be written";
    }
  }
  return {};
}

// The probe program (Thumb, at 0x20000000; see probe()):
//   0x000: movs r0, #0; movw r1, #0x2000; movt r1, #0x2000; 1: str r0, [r1]; adds r0, #1;
//          cmp r0, #200; bne 1b; b .                           200 stores to 0x20002000
//   0x400: movs r0, #1; b .                                    the code the patcher changes
//   0x800: movw r1, #0x400; movt r1, #0x2000; movs r2, #2; strb r2, [r1]; b 0x400
//                                                              makes it movs r0, #2
constexpr std::uint16_t kStoreLoop[] = {0x2000, 0xf242, 0x0100, 0xf2c2, 0x0100, 0x6008, 0x3001, 0x28c8, 0xd1fb, 0xe7fe};
constexpr std::uint16_t kTarget[] = {0x2001, 0xe7fe};
constexpr std::uint16_t kPatcher[] = {0xf240, 0x4100, 0xf2c2, 0x0100, 0x2202, 0x700a, 0xe5f8};

// Runs the probe with the GOT redirected; the reason when it fails.
std::string probe() {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) return "the probe engine cannot be opened";
  std::string why;
  std::vector<std::uint8_t> ram(0x4000, 0);
  const auto put = [&](std::uint32_t at, const auto& code) { std::memcpy(ram.data() + at, code, sizeof code); };
  put(0x000, kStoreLoop);
  put(0x400, kTarget);
  put(0x800, kPatcher);
  FastStore state(nullptr);
  struct Seen {
    unsigned matched = 0, mismatched = 0;
  } seen;
  const auto on_tb = [](uc_engine*, uc_tb* cur, uc_tb*, void* user) {
    auto& s = *static_cast<Seen*>(user);
    if (cur->pc != g_engine.last_pc) return;
    if (cur->size == g_engine.last_size && cur->icount == g_engine.last_icount)
      ++s.matched;
    else
      ++s.mismatched;
  };
  void (*on_tb_fn)(uc_engine*, uc_tb*, uc_tb*, void*) = on_tb;
  uc_hook hook = 0;
  std::uint32_t r0 = 0;
  const auto run = [&](std::uint32_t from, std::uint32_t until) {
    state.enter();
    const uc_err e = uc_emu_start(uc, from | 1, until, 0, 0);
    state.leave();
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    return e == UC_ERR_OK;
  };
  if (uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M7) != UC_ERR_OK ||
      uc_mem_map_ptr(uc, 0x20000000, ram.size(), UC_PROT_ALL, ram.data()) != UC_ERR_OK ||
      uc_hook_add(uc, &hook, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(on_tb_fn), &seen, 1, 0) != UC_ERR_OK) {
    uc_close(uc);
    return "the probe engine cannot be set up";
  }
  std::size_t page_size = 0;
  if (uc_query(uc, UC_QUERY_PAGE_SIZE, &page_size) != UC_ERR_OK) page_size = 0;
  if (page_size != 1024) why = "the engine's page is " + std::to_string(page_size) + " bytes, not 1 KB";
  if (why.empty() && (!run(0x20000000, 0x20000012) || r0 != 200)) why = "the probe's store loop did not run";
  if (why.empty() && state.slow_stores() > 2)
    why = "the probe's stores took the slow path (" + std::to_string(state.slow_stores()) + " of 200)";
  if (why.empty() && (seen.mismatched > 0 || seen.matched == 0))
    why = "the engine's translation blocks are laid out otherwise";
  if (why.empty() && (!run(0x20000400, 0x20000402) || r0 != 1)) why = "the probe's code did not run";
  if (why.empty() && (!run(0x20000800, 0x20000402) || r0 != 2)) why = "a store into translated code was not seen";
  uc_close(uc);
  return why;
}

void enable_once() {
  std::string why = redirect();
  if (why.empty()) {
    why = probe();
    if (!why.empty()) restore();
  }
  g_engine.on = why.empty();
  g_engine.why_off = why;
}

// The code buffers of the engines of this process that CodeBuffer found. The engine zeroes the
// whole buffer after its prologue at every flush (tcg_region_reset_all, through the library's
// memset), which makes all of it resident; for a zeroing inside such a buffer the whole pages go
// back to the system instead (madvise MADV_DONTNEED on private anonymous memory: the next touch
// gives a zero page, the content the memset would have left), the partial ones at the ends are
// zeroed as asked.
std::mutex g_buffers_mutex;
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> g_buffers;
using Memset = void* (*)(void*, int, std::size_t);
Memset g_memset = nullptr;

void* redirected_memset(void* dst, int c, std::size_t n) {
  constexpr std::size_t kAtLeast = 1u << 20;
  if (c == 0 && n >= kAtLeast) {
    const auto a = reinterpret_cast<std::uintptr_t>(dst);
    std::lock_guard lock(g_buffers_mutex);
    for (const auto& [begin, end] : g_buffers) {
      if (a < begin || a >= end || n > end - a) continue;
      const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
      const std::uintptr_t lo = (a + page - 1) & ~(page - 1), hi = (a + n) & ~(page - 1);
      g_memset(dst, 0, lo - a);
      if (madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) != 0)
        g_memset(reinterpret_cast<void*>(lo), 0, hi - lo);
      g_memset(reinterpret_cast<void*>(hi), 0, a + n - hi);
      return dst;
    }
  }
  return g_memset(dst, c, n);
}

// Once, with the first code buffer found: where the library cannot be redirected, the flush
// zeroes the buffer itself and release_after_flush() gives the pages back afterwards.
void redirect_memset() {
  const Library& lib = library();
  void** slot = lib.why_not.empty() ? lib.slot("memset") : nullptr;
  if (!slot || !*slot) return;
  Dl_info where{};
  if (!dladdr(*slot, &where) || !where.dli_fname || !std::strstr(where.dli_fname, "libc.so")) return;
  g_memset = reinterpret_cast<Memset>(*slot);
  if (!write_slot(slot, reinterpret_cast<void*>(&redirected_memset), lib.read_only(slot))) g_memset = nullptr;
}

}  // namespace

// ------------------------------------------------------------------ code buffer

std::string CodeBuffer::mappings() {
  std::string text;
  if (std::FILE* f = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) text += line;
    std::fclose(f);
  }
  return text;
}

void CodeBuffer::locate(const std::string& before, const std::string& after) {
  // anonymous read-write-execute mappings of at least 64 MB: the engine's buffer is 1 GB
  const auto large_rwx = [](const std::string& text) {
    std::set<std::pair<std::uintptr_t, std::uintptr_t>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      unsigned long begin = 0, end = 0, offset = 0, inode = 0;
      char perms[8] = {}, dev[16] = {};
      int path_at = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %n", &begin, &end, perms, &offset, dev, &inode,
                      &path_at) < 6)
        continue;
      const bool anonymous = inode == 0 && (path_at == 0 || line.c_str()[path_at] == '\0');
      if (anonymous && std::strcmp(perms, "rwxp") == 0 && end - begin >= (64ul << 20)) out.insert({begin, end});
    }
    return out;
  };
  const auto old_set = large_rwx(before), new_set = large_rwx(after);
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> fresh;
  for (const auto& r : new_set)
    if (!old_set.count(r)) fresh.push_back(r);
  if (fresh.size() != 1) return;
  begin_ = fresh[0].first;
  end_ = fresh[0].second;
  static std::once_flag once;
  std::call_once(once, redirect_memset);
  std::lock_guard lock(g_buffers_mutex);
  g_buffers.push_back({begin_, end_});
}

CodeBuffer::~CodeBuffer() {
  std::lock_guard lock(g_buffers_mutex);
  std::erase(g_buffers, std::make_pair(begin_, end_));
}

void CodeBuffer::release_after_flush() const {
  constexpr std::uintptr_t kKept = 64 * 1024;  // the prologue (45 bytes) and then some
  if (!found() || end_ - begin_ <= kKept) return;
  madvise(reinterpret_cast<void*>(begin_ + kKept), end_ - begin_ - kKept, MADV_DONTNEED);
}

FastStore::FastStore(uc_engine* uc) {
  if (!uc) {  // the probe's own state, while the GOT is redirected
    on_ = true;
    return;
  }
  static std::once_flag once;
  std::call_once(once, enable_once);
  on_ = g_engine.on;
  std::size_t page_size = 0;
  if (on_ && uc_query(uc, UC_QUERY_PAGE_SIZE, &page_size) == UC_ERR_OK && page_size == 1024)
    page_bits_ = 10;
  else
    on_ = false;
}

const std::string& FastStore::why_off() const { return g_engine.why_off; }

void FastStore::enter() { t_current = on_ ? this : nullptr; }

void FastStore::leave() { t_current = nullptr; }

}  // namespace sim::engine

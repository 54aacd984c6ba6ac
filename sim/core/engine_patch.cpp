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

#include <algorithm>
#include <array>
#include <cstddef>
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
thread_local InlineBlocks* t_blocks = nullptr;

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
  if (InlineBlocks* b = t_blocks) b->before_translation(pc);
  void* tb = g_engine.gen_code(cpu, pc, cs_base, flags, cflags);
  FastStore* f = t_current;
  if (!f || !tb) return tb;
  if (f->on_translation) f->on_translation();
  std::uint32_t tb_pc = 0;
  std::uint16_t size = 0, icount = 0;
  std::memcpy(&tb_pc, static_cast<const char*>(tb) + 0, 4);
  std::memcpy(&size, static_cast<const char*>(tb) + 12, 2);
  std::memcpy(&icount, static_cast<const char*>(tb) + 14, 2);
  if (InlineBlocks* b = t_blocks) b->translated(tb_pc, size);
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

// ------------------------------------------------------------------ inline block counting
//
// How 2.0.1 emits the block hook (translator_loop_arm): with exactly one UC_HOOK_BLOCK it makes
// the hook's arguments as TCG constants (the engine, the block's address, the block's size as
// 0xf8f8f8f8, which it patches when the block is complete, the hook's user data) and calls
// `uc->add_inline_hook(uc, hook, args, 4)`, a function pointer in the engine's uc_struct (at
// 0x158, uc_add_inline_hook_arm), which emits a direct call of the hook's callback. For the
// machine's engine that pointer is ours: it emits the counting code (InlineBlocks::emit), whose
// call of the hook goes through the engine's own uc_add_inline_hook with a hook record of ours
// (its type at 0, its callback at 0x28). The TCG operations are made with the library's
// exported tcg_gen_* functions, those without one (loads, stores, labels) by opcode number,
// each number checked against the library's own table of opcode names. The TCG context is the
// uc_struct's pointer at 0x2c0; a label is marked placed by bit 0 of its first byte.
// Checked before use, besides the fast store path's checks: the instructions of the engine's
// code that use these offsets are the ones read here; the machine's hook record has its type,
// callback and user data where the engine reads them; the opcode names; the uc_struct's
// pointer is uc_add_inline_hook_arm. Then a probe engine runs a loop with the counting code and
// checks every count against the rules. Any failure leaves the engine's call as it is.

namespace {

using Tcg = void*;            // TCGContext*
using Temp = std::uintptr_t;  // TCGTemp* (an operation's argument)
using Var = std::uintptr_t;   // TCGv_*: a temp's offset from the context
struct TcgFunctions {
  Var (*const_i32)(Tcg, std::int32_t) = nullptr;
  Var (*const_i64)(Tcg, std::int64_t) = nullptr;
  Temp (*temp_new)(Tcg, int type, bool local) = nullptr;
  void (*temp_free)(Tcg, Temp) = nullptr;
  void (*op1)(Tcg, int opc, std::uintptr_t) = nullptr;
  void (*op3)(Tcg, int opc, std::uintptr_t, std::uintptr_t, std::uintptr_t) = nullptr;
  void (*brcond_i32)(Tcg, int cond, Var, Var, void* label) = nullptr;
  void (*brcond_i64)(Tcg, int cond, Var, Var, void* label) = nullptr;
  void (*brcondi_i32)(Tcg, int cond, Var, std::int32_t, void* label) = nullptr;
  void (*addi_i32)(Tcg, Var ret, Var, std::int32_t) = nullptr;
  void* (*new_label)(Tcg) = nullptr;
  void (*add_inline_hook)(void* uc, void* hook, void** args, int nargs) = nullptr;  // the engine's own
};
TcgFunctions g_tcg;
bool g_inline_ready = false;
std::string g_inline_why_off;
bool g_inline_probing = false;

// QEMU 5.0's TCG: types, conditions, and the opcodes used (checked by name, below)
constexpr int kI32 = 0, kI64 = 1;
constexpr int kAlways = 1, kEq = 8, kNe = 9, kGeu = 5, kGtu = 13;
constexpr int kSetLabel = 1, kLd8uI32 = 9, kLdI32 = 13, kSt8I32 = 14, kStI32 = 16, kLd32uI64 = 71, kLdI64 = 73,
              kStI64 = 77, kAddI64 = 78;
constexpr std::ptrdiff_t kUcAddInlineHook = 0x158, kUcTcgCtx = 0x2c0;  // in uc_struct
constexpr std::ptrdiff_t kHookType = 0, kHookToDelete = 0x14, kHookBegin = 0x18, kHookEnd = 0x20, kHookCallback = 0x28,
                         kHookUser = 0x30;  // in struct hook
// how far from a block's first instruction a cut can be and still be in the block: a block ends
// at the latest where its 1 KB page does (and its last instruction may reach 4 bytes into the next)
constexpr std::uint32_t kCutReach = 0x400 + 4;

// One translation's counting code, operation by operation. Temps live within one basic block:
// each block of operations makes its own and frees them at its end.
class Emitter {
 public:
  explicit Emitter(Tcg ctx) : ctx_(ctx) {}
  Temp constant(std::uint64_t v) { return keep(temp_of(g_tcg.const_i64(ctx_, static_cast<std::int64_t>(v)))); }
  Temp constant32(std::uint32_t v) { return keep(temp_of(g_tcg.const_i32(ctx_, static_cast<std::int32_t>(v)))); }
  Temp load(int opc, int type, Temp base, std::ptrdiff_t offset) {
    const Temp t = keep(g_tcg.temp_new(ctx_, type, false));
    g_tcg.op3(ctx_, opc, t, base, static_cast<std::uintptr_t>(offset));
    return t;
  }
  void store(int opc, Temp value, Temp base, std::ptrdiff_t offset) {
    g_tcg.op3(ctx_, opc, value, base, static_cast<std::uintptr_t>(offset));
  }
  void add64(Temp to, Temp a) { g_tcg.op3(ctx_, kAddI64, to, to, a); }
  void addi32(Temp to, std::int32_t v) { g_tcg.addi_i32(ctx_, var(to), var(to), v); }
  // A branch ends the basic block: its temps are released after it (a temp released before
  // could be taken again for the branch's own constant).
  void branch_if32(int cond, Temp a, Temp b, void* label) {
    g_tcg.brcond_i32(ctx_, cond, var(a), var(b), label);
    end();
  }
  void branch_if64(int cond, Temp a, Temp b, void* label) {
    g_tcg.brcond_i64(ctx_, cond, var(a), var(b), label);
    end();
  }
  void branch_ifi(int cond, Temp a, std::int32_t b, void* label) {
    g_tcg.brcondi_i32(ctx_, cond, var(a), b, label);
    end();
  }
  void branch(void* label) {
    g_tcg.brcond_i64(ctx_, kAlways, 0, 0, label);
    end();
  }
  void* label() { return g_tcg.new_label(ctx_); }
  void place(void* label) {
    end();
    *static_cast<std::uint8_t*>(label) |= 1;  // gen_set_label: present
    g_tcg.op1(ctx_, kSetLabel, reinterpret_cast<std::uintptr_t>(label));
  }
  void call(void* uc, void* hook, std::array<Temp, 4> args) {
    std::array<void*, 4> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = reinterpret_cast<void*>(args[i]);
    g_tcg.add_inline_hook(uc, hook, a.data(), 4);
  }
  // Releases the temps of the basic block (which emits nothing).
  void end() {
    for (const Temp t : temps_) g_tcg.temp_free(ctx_, t);
    temps_.clear();
  }
  ~Emitter() { end(); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

 private:
  Temp temp_of(Var v) const { return reinterpret_cast<Temp>(ctx_) + v; }
  Var var(Temp t) const { return t - reinterpret_cast<Temp>(ctx_); }
  Temp keep(Temp t) {
    temps_.push_back(t);
    return t;
  }
  Tcg ctx_;
  std::vector<Temp> temps_;
};

void redirected_add_inline_hook(void* uc, void* hook, void** args, int nargs) {
  InlineBlocks* b = t_blocks;
  if (b && uc == static_cast<void*>(b->uc_) && hook == b->hook_ && nargs == 4) return b->emit(args);
  if (b && uc == static_cast<void*>(b->uc_) && hook != nullptr && hook == b->cut_hook_ && nargs == 4)
    return b->emit_cut(args);
  g_tcg.add_inline_hook(uc, hook, args, nargs);
}

bool code_is(void* handle, const char* function, std::size_t offset, std::initializer_list<unsigned> bytes) {
  const auto* at = static_cast<const unsigned char*>(dlsym(handle, function));
  if (!at) return false;
  for (const unsigned b : bytes)
    if (at[offset++] != b) return false;
  return true;
}

// The library's readable ranges, for reading its table of opcode names.
struct Ranges {
  std::uintptr_t base = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> load, relro;
};

int find_ranges(dl_phdr_info* info, std::size_t, void* data) {
  auto& r = *static_cast<Ranges*>(data);
  if (info->dlpi_addr != r.base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    const std::uintptr_t b = info->dlpi_addr + ph.p_vaddr, e = b + ph.p_memsz;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_R)) r.load.push_back({b, e});
    if (ph.p_type == PT_GNU_RELRO) r.relro.push_back({b, e});
  }
  return 1;
}

// Whether the library's TCG opcode table (TCGOpDef: a name pointer first, 32 bytes an entry)
// names the opcodes used here as they are numbered here.
std::string check_opcodes(const Library& lib) {
  Ranges r;
  r.base = lib.base;
  dl_iterate_phdr(&find_ranges, &r);
  const auto name_at = [&](std::uintptr_t word_at) -> const char* {
    std::uintptr_t p = 0;
    std::memcpy(&p, reinterpret_cast<const void*>(word_at), sizeof p);
    for (const auto& [b, e] : r.load)
      if (p >= b && p + 16 <= e) return reinterpret_cast<const char*>(p);
    return nullptr;
  };
  const auto is = [&](std::uintptr_t at, const char* name) {
    const char* n = name_at(at);
    return n && std::strncmp(n, name, 16) == 0;
  };
  constexpr std::size_t kEntry = 32;
  const std::array<std::pair<int, const char*>, 9> used{{{kSetLabel, "set_label"},
                                                         {kLd8uI32, "ld8u_i32"},
                                                         {kLdI32, "ld_i32"},
                                                         {kSt8I32, "st8_i32"},
                                                         {kStI32, "st_i32"},
                                                         {kLd32uI64, "ld32u_i64"},
                                                         {kLdI64, "ld_i64"},
                                                         {kStI64, "st_i64"},
                                                         {kAddI64, "add_i64"}}};
  for (const auto& [b, e] : r.relro) {
    for (std::uintptr_t a = (b + 7) & ~std::uintptr_t{7}; a + kEntry * 100 <= e; a += 8) {
      if (!is(a, "discard") || !is(a + kEntry, "set_label") || !is(a + 2 * kEntry, "call") || !is(a + 3 * kEntry, "br"))
        continue;
      for (const auto& [opc, name] : used)
        if (!is(a + kEntry * static_cast<std::size_t>(opc), name))
          return std::string("the engine's TCG opcode ") + std::to_string(opc) + " is not " + name;
      return {};
    }
  }
  return "the engine's table of TCG opcodes cannot be found";
}

std::string resolve_tcg(const Library& lib) {
  const auto get = [&](auto& fn, const char* name) {
    void* p = dlsym(lib.handle, name);
    Dl_info where{};
    if (!p || !dladdr(p, &where) || reinterpret_cast<std::uintptr_t>(where.dli_fbase) != lib.base) return false;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    return true;
  };
  if (!get(g_tcg.const_i32, "tcg_const_i32_arm") || !get(g_tcg.const_i64, "tcg_const_i64_arm") ||
      !get(g_tcg.temp_new, "tcg_temp_new_internal_arm") || !get(g_tcg.temp_free, "tcg_temp_free_internal_arm") ||
      !get(g_tcg.op1, "tcg_gen_op1_arm") || !get(g_tcg.op3, "tcg_gen_op3_arm") ||
      !get(g_tcg.brcond_i32, "tcg_gen_brcond_i32_arm") || !get(g_tcg.brcond_i64, "tcg_gen_brcond_i64_arm") ||
      !get(g_tcg.brcondi_i32, "tcg_gen_brcondi_i32_arm") || !get(g_tcg.addi_i32, "tcg_gen_addi_i32_arm") ||
      !get(g_tcg.new_label, "gen_new_label_arm") || !get(g_tcg.add_inline_hook, "uc_add_inline_hook_arm"))
    return "the engine's library lacks a TCG function";
  // the engine's own code, where it uses the offsets relied on
  if (!code_is(lib.handle, "translator_loop_arm", 0x20d,
               {0x41, 0xff, 0x95, 0x58, 0x01, 0x00, 0x00}) ||                            // call *0x158(%r13)
      !code_is(lib.handle, "translator_loop_arm", 0x1e7, {0x49, 0x8b, 0x76, 0x30}) ||    // mov 0x30(%r14),%rsi
      !code_is(lib.handle, "translator_loop_arm", 0x3e5, {0x80, 0x0a, 0x01}) ||          // orb $1,(%rdx)
      !code_is(lib.handle, "uc_add_inline_hook_arm", 0x32, {0x49, 0x8b, 0x55, 0x28}) ||  // mov 0x28(%r13),%rdx
      !code_is(lib.handle, "uc_add_inline_hook_arm", 0x36, {0x4d, 0x8b, 0xb4, 0x24, 0xc0, 0x02, 0x00, 0x00}) ||
      !code_is(lib.handle, "uc_add_inline_hook_arm", 0x65, {0x45, 0x8b, 0x4d, 0x00}) ||  // mov 0x0(%r13),%r9d
      // the Thumb translator's test of a code hook's range (begin at 0x18, end at 0x20), and the
      // inline hook's arguments (the instruction's address second) in gen_uc_tracecode
      !code_is(lib.handle, "vfp_expand_imm_arm", 0x2423, {0x48, 0x8b, 0x4a, 0x18, 0x48, 0x8b, 0x72, 0x20}) ||
      !code_is(lib.handle, "gen_cmtst_i64_arm", 0x5457, {0x4d, 0x89, 0xc6}) ||            // mov %r8,%r14 (pc)
      !code_is(lib.handle, "gen_cmtst_i64_arm", 0x54ba, {0x4c, 0x89, 0x74, 0x24, 0x28}))  // mov %r14,0x28(%rsp)
    return "the engine's translator is not the one measured";
  return check_opcodes(lib);
}

template <class T>
T& field(const void* base, std::ptrdiff_t offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(const_cast<void*>(base)) + offset);
}

// The probe's machine: the fields the counting code touches, and a hook that does what the
// machine's hook does with them.
struct ProbeState {
  std::uint64_t cycles = 0, stop_at = ~std::uint64_t{0}, block_start = 0;
  std::uint32_t skip = 0, clean_blocks = 0, head_arrivals = 0, skip_threshold = 1000, proven_head = 1, block_addr = 0,
                block_size = 0, block_accesses = 7;
  bool coverage = false, halt = false, skip_ahead = false, skip_dirty = false, block_counted = false;
  const void* running = nullptr;
  std::uint32_t cut_at = 1, pending = 0;
  std::uint8_t arm_mask = 0;
  // the probe's own
  unsigned engine_calls = 0, slot_calls = 0, threshold_hits = 0, cut_calls = 0;
  InlineBlocks::Kind arm_as = InlineBlocks::kClean;
  uc_engine* uc = nullptr;
};

void probe_engine_hook(uc_engine*, std::uint64_t, std::uint32_t, void* user) {
  ++static_cast<ProbeState*>(user)->engine_calls;
}

void probe_slot_hook(uc_engine* slot, std::uint64_t address, std::uint32_t size, void* user) {
  auto& st = *static_cast<ProbeState*>(user);
  auto& s = *reinterpret_cast<InlineBlocks::Slot*>(slot);
  ++st.slot_calls;
  const std::uint64_t n = size / 2;                       // the probe's instructions are 16-bit
  if (s.pc != address || s.size != size) st.halt = true;  // marks a failure
  if (st.cycles + n > st.stop_at) return (void)uc_emu_stop(st.uc);
  if (st.skip_ahead) {
    if (st.arm_as == InlineBlocks::kResets || st.skip_dirty) {
      st.clean_blocks = st.head_arrivals = 0;
      st.skip_dirty = false;
    } else if (st.clean_blocks + 1 >= st.skip_threshold) {
      ++st.threshold_hits;
      st.clean_blocks = 0;
    } else {
      ++st.clean_blocks;
    }
  }
  st.block_start = st.cycles;
  st.cycles += n;
  st.block_addr = static_cast<std::uint32_t>(address);
  st.block_size = size;
  st.running = &st;
  st.block_accesses = 0;
  st.block_counted = true;
  s.count = n;
  s.running = &st;
  s.kind = st.arm_as;
  s.mask = st.arm_mask;
}

void probe_cut_hook(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  auto& st = *static_cast<ProbeState*>(user);
  ++st.cut_calls;
  if (address != st.cut_at) st.halt = true;  // marks a failure: called where nothing is armed
  uc_emu_stop(uc);
}

// The probe program (Thumb, at 0x20000000): movs r0, #0; 1: adds r0, #1; cmp r0, #200; bne 1b;
// b . : a block of 4 instructions, then one of 3 run 199 times (601 instructions).
constexpr std::uint16_t kCountLoop[] = {0x2000, 0x3001, 0x28c8, 0xd1fc, 0xe7fe};

std::string inline_probe() {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) return "the probe engine cannot be opened";
  std::vector<std::uint8_t> ram(0x1000, 0);
  std::memcpy(ram.data(), kCountLoop, sizeof kCountLoop);
  ProbeState st;
  st.uc = uc;
  uc_hook hook = 0;
  if (uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M7) != UC_ERR_OK ||
      uc_mem_map_ptr(uc, 0x20000000, ram.size(), UC_PROT_ALL, ram.data()) != UC_ERR_OK ||
      uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&probe_engine_hook), &st, 1, 0) != UC_ERR_OK) {
    uc_close(uc);
    return "the probe engine cannot be set up";
  }
  const auto at = [&](const void* p) { return static_cast<const char*>(p) - reinterpret_cast<const char*>(&st); };
  InlineBlocks::Fields f;
  f.base = &st;
  f.cycles = at(&st.cycles), f.stop_at = at(&st.stop_at), f.block_start = at(&st.block_start);
  f.skip = at(&st.skip), f.clean_blocks = at(&st.clean_blocks), f.head_arrivals = at(&st.head_arrivals);
  f.skip_threshold = at(&st.skip_threshold), f.proven_head = at(&st.proven_head), f.block_addr = at(&st.block_addr);
  f.block_size = at(&st.block_size), f.block_accesses = at(&st.block_accesses), f.coverage = at(&st.coverage);
  f.halt = at(&st.halt), f.skip_ahead = at(&st.skip_ahead), f.skip_dirty = at(&st.skip_dirty);
  f.block_counted = at(&st.block_counted), f.running = at(&st.running), f.cut_at = at(&st.cut_at);
  f.pending = at(&st.pending);
  FastStore store(nullptr);
  std::string why;
  {
    InlineBlocks blocks(uc, hook, reinterpret_cast<void*>(&probe_engine_hook), &st, &probe_slot_hook, f, store);
    if (!blocks.on()) why = blocks.why_off();
    const auto run = [&](std::uint64_t stop_at, bool skip_ahead, InlineBlocks::Kind arm_as) {
      st.cycles = 0, st.stop_at = stop_at, st.skip_ahead = skip_ahead, st.arm_as = arm_as;
      st.slot_calls = st.engine_calls = st.threshold_hits = st.cut_calls = 0;
      blocks.disarm_all();
      store.enter();
      blocks.enter();
      const uc_err e = uc_emu_start(uc, 0x20000001, 0x20000008, 0, 0);
      blocks.leave();
      store.leave();
      return e == UC_ERR_OK && !st.halt && st.engine_calls == 0;
    };
    // every block counted, by the code but for the first run of each translation
    if (why.empty() && (!run(~std::uint64_t{0}, false, InlineBlocks::kClean) || st.cycles != 601 ||
                        st.slot_calls != 2 || st.block_start != 598 || st.block_addr != 0x20000002 ||
                        st.block_size != 6 || st.running != &st || st.block_accesses != 0 || !st.block_counted))
      why = "the probe's blocks were not counted by the translated code";
    // a block that would end past the deadline calls the hook (which stops the engine)
    if (why.empty() && (!run(100, false, InlineBlocks::kClean) || st.cycles != 100 || st.slot_calls != 3))
      why = "the probe's deadline was not kept by the translated code";
    // the clean blocks in a row, and the hook called where they reach the threshold
    st.clean_blocks = 0, st.skip_threshold = 50;
    if (why.empty() && (!run(~std::uint64_t{0}, true, InlineBlocks::kClean) || st.cycles != 601 ||
                        st.threshold_hits != 4 || st.clean_blocks != 0 || st.slot_calls != 2 + 4))
      why = "the probe's clean blocks were not counted by the translated code";
    // blocks that end a run of clean blocks
    st.clean_blocks = 7, st.head_arrivals = 9, st.skip_dirty = true;
    if (why.empty() && (!run(~std::uint64_t{0}, true, InlineBlocks::kResets) || st.cycles != 601 ||
                        st.clean_blocks != 0 || st.head_arrivals != 0 || st.skip_dirty || st.slot_calls != 2))
      why = "the probe's blocks did not end the run of clean blocks";
    // blocks that may change the masks: counted by the code while nothing is pending, else
    // through the hook
    st.clean_blocks = 0, st.skip_threshold = 1000, st.arm_mask = 1, st.pending = 0;
    if (why.empty() && (!run(~std::uint64_t{0}, false, InlineBlocks::kClean) || st.cycles != 601 || st.slot_calls != 2))
      why = "the probe's mask-changing blocks were not counted by the translated code";
    st.pending = 1;
    if (why.empty() &&
        (!run(~std::uint64_t{0}, false, InlineBlocks::kClean) || st.cycles != 601 || st.slot_calls != 200))
      why = "the probe's mask-changing blocks did not call the hook with an exception pending";
    st.arm_mask = 0, st.pending = 0;
    // a cut on the compare (in both blocks): no call while nothing is armed; armed, a stop
    // before it, at its first arrival (r0 is 1, the compare has not run)
    uc_hook cut = 0;
    if (why.empty() && (uc_hook_add(uc, &cut, UC_HOOK_CODE, reinterpret_cast<void*>(&probe_cut_hook), &st,
                                    InlineBlocks::kNowhere, InlineBlocks::kNowhere) != UC_ERR_OK ||
                        !blocks.take_cut_hook(cut, reinterpret_cast<void*>(&probe_cut_hook), &st)))
      why = "the engine's record of a code hook is laid out otherwise";
    if (why.empty()) {
      blocks.add_cut(0x20000004);
      uc_ctl_remove_cache(uc, 0x20000000, 0x20000010);
      st.clean_blocks = 0, st.skip_threshold = 1000, st.cut_at = 1;
      if (!run(~std::uint64_t{0}, false, InlineBlocks::kClean) || st.cycles != 601 || st.cut_calls != 0)
        why = "the probe's cut was called with nothing armed";
    }
    std::uint32_t r0 = 0;
    if (why.empty()) {
      st.cut_at = 0x20000004;
      if (!run(~std::uint64_t{0}, false, InlineBlocks::kClean) || st.cut_calls != 1 ||
          uc_reg_read(uc, UC_ARM_REG_R0, &r0) != UC_ERR_OK || r0 != 1)
        why = "the probe's cut did not stop the engine before its instruction";
    }
  }
  uc_close(uc);
  return why;
}

void prepare_inline_once() {
  const Library& lib = library();
  std::string why = lib.why_not.empty() ? resolve_tcg(lib) : lib.why_not;
  if (why.empty()) {
    g_inline_ready = true;  // for the probe
    g_inline_probing = true;
    why = inline_probe();
    g_inline_probing = false;
  }
  g_inline_ready = why.empty();
  g_inline_why_off = why;
}

}  // namespace

InlineBlocks::InlineBlocks(uc_engine* uc, uc_hook block_hook, void* hook, void* user, Callback on_slot,
                           const Fields& fields, const FastStore& fast_store)
    : uc_(uc), fields_(fields), user_(user) {
  if (!fast_store.on()) {
    why_off_ = "the fast store path is off";
    return;
  }
  if (!g_inline_probing) {
    static std::once_flag once;
    std::call_once(once, prepare_inline_once);
  }
  if (!g_inline_ready) {
    why_off_ = g_inline_why_off;
    return;
  }
  // the machine's hook record, where the engine reads it; the engine's pointer to the emitter
  auto* record = reinterpret_cast<unsigned char*>(block_hook);
  void** emitter = &field<void*>(uc, kUcAddInlineHook);
  if (!record || field<int>(record, kHookType) != UC_HOOK_BLOCK || field<void*>(record, kHookCallback) != hook ||
      field<void*>(record, kHookUser) != user) {
    why_off_ = "the engine's hook record is laid out otherwise";
    return;
  }
  if (*emitter != reinterpret_cast<void*>(g_tcg.add_inline_hook)) {
    why_off_ = "the engine does not emit its inline hooks with uc_add_inline_hook";
    return;
  }
  field<int>(call_hook_.data(), kHookType) = UC_HOOK_BLOCK;
  field<void*>(call_hook_.data(), kHookCallback) = reinterpret_cast<void*>(on_slot);
  hook_ = record;
  *emitter = reinterpret_cast<void*>(&redirected_add_inline_hook);
  on_ = true;
}

void InlineBlocks::enter() { t_blocks = on_ ? this : nullptr; }

void InlineBlocks::leave() { t_blocks = nullptr; }

void InlineBlocks::disarm_all() {
  for (Slot& s : slots_) s.kind = kCall;
}

void InlineBlocks::clear() {
  slots_.clear();
  pending_ = nullptr;
}

bool InlineBlocks::take_cut_hook(uc_hook hook, void* callback, void* user) {
  auto* record = reinterpret_cast<unsigned char*>(hook);
  if (!on_ || !record || field<int>(record, kHookType) != UC_HOOK_CODE || field<bool>(record, kHookToDelete) ||
      field<std::uint64_t>(record, kHookBegin) != kNowhere || field<std::uint64_t>(record, kHookEnd) != kNowhere ||
      field<void*>(record, kHookCallback) != callback || field<void*>(record, kHookUser) != user)
    return false;
  cut_hook_ = record;
  cut_user_ = user;
  return true;
}

void InlineBlocks::add_cut(std::uint32_t a) {
  if (std::find(cuts_.begin(), cuts_.end(), a) == cuts_.end()) cuts_.push_back(a);
}

void InlineBlocks::remove_cut(std::uint32_t a) { std::erase(cuts_, a); }

void InlineBlocks::before_translation(std::uint32_t pc) {
  if (!cut_hook_) return;
  std::uint64_t lo = kNowhere, hi = kNowhere;
  for (const std::uint32_t c : cuts_) {
    if (c - pc >= kCutReach) continue;
    lo = lo == kNowhere ? c : std::min<std::uint64_t>(lo, c);
    hi = hi == kNowhere ? c : std::max<std::uint64_t>(hi, c);
  }
  field<std::uint64_t>(cut_hook_, kHookBegin) = lo;
  field<std::uint64_t>(cut_hook_, kHookEnd) = hi;
}

void InlineBlocks::translated(std::uint32_t pc, std::uint32_t size) {
  if (cut_hook_) {
    // at run time the hook's range holds nothing: the engine's helper, where it calls one (an
    // IT block, a second code hook), finds no instruction in it
    field<std::uint64_t>(cut_hook_, kHookBegin) = kNowhere;
    field<std::uint64_t>(cut_hook_, kHookEnd) = kNowhere;
  }
  if (!pending_) return;  // a translation without the hook (the engine's `until` block)
  pending_->pc = pc;
  pending_->size = size;
  pending_ = nullptr;
}

void InlineBlocks::emit(void* const*) {
  Slot& s = slots_.emplace_back();
  s.index = static_cast<std::uint32_t>(slots_.size() - 1);
  pending_ = &s;
  Emitter e(field<Tcg>(uc_, kUcTcgCtx));
  const auto slot = reinterpret_cast<std::uint64_t>(&s);
  const auto machine = reinterpret_cast<std::uint64_t>(fields_.base);
  const Fields& f = fields_;
  void* const call = e.label();
  void* const resets = e.label();
  void* const common = e.label();
  void* const done = e.label();
  // an armed slot, a block that ends before the deadline
  e.branch_ifi(kEq, e.load(kLd8uI32, kI32, e.constant(slot), offsetof(Slot, kind)), kCall, call);
  // a block that may change the masks: counted here only while nothing is pending (else the
  // hook stops the engine after it, to take what the new masks let through)
  void* const unmasked = e.label();
  e.branch_ifi(kEq, e.load(kLd8uI32, kI32, e.constant(slot), offsetof(Slot, mask)), 0, unmasked);
  e.branch_ifi(kNe, e.load(kLdI32, kI32, e.constant(machine), f.pending), 0, call);
  e.place(unmasked);
  {
    const Temp m = e.constant(machine), sl = e.constant(slot);
    const Temp end = e.load(kLdI64, kI64, m, f.cycles);
    e.add64(end, e.load(kLdI64, kI64, sl, offsetof(Slot, count)));
    e.branch_if64(kGtu, end, e.load(kLdI64, kI64, m, f.stop_at), call);
  }
  // no loop under test, no coverage, no halt
  e.branch_ifi(kNe, e.load(kLdI32, kI32, e.constant(machine), f.skip), 0, call);
  e.branch_ifi(kNe, e.load(kLd8uI32, kI32, e.constant(machine), f.coverage), 0, call);
  e.branch_ifi(kNe, e.load(kLd8uI32, kI32, e.constant(machine), f.halt), 0, call);
  // skipping ahead: the run of clean blocks, and the hook where it could start a proof
  e.branch_ifi(kEq, e.load(kLd8uI32, kI32, e.constant(machine), f.skip_ahead), 0, common);
  e.branch_ifi(kEq, e.load(kLd8uI32, kI32, e.constant(slot), offsetof(Slot, kind)), kResets, resets);
  e.branch_ifi(kNe, e.load(kLd8uI32, kI32, e.constant(machine), f.skip_dirty), 0, resets);
  {
    const Temp m = e.constant(machine);
    const Temp clean = e.load(kLdI32, kI32, m, f.clean_blocks);
    e.addi32(clean, 1);
    e.branch_if32(kGeu, clean, e.load(kLdI32, kI32, m, f.skip_threshold), call);
  }
  {
    const Temp pc = e.load(kLdI32, kI32, e.constant(slot), offsetof(Slot, pc));
    e.branch_if32(kEq, pc, e.load(kLdI32, kI32, e.constant(machine), f.proven_head), call);
  }
  {
    const Temp m = e.constant(machine);
    const Temp clean = e.load(kLdI32, kI32, m, f.clean_blocks);
    e.addi32(clean, 1);
    e.store(kStI32, clean, m, f.clean_blocks);
    e.branch(common);
  }
  e.place(resets);
  {
    const Temp m = e.constant(machine), zero = e.constant32(0);
    e.store(kStI32, zero, m, f.clean_blocks);
    e.store(kStI32, zero, m, f.head_arrivals);
    e.store(kSt8I32, zero, m, f.skip_dirty);
  }
  // the block is counted and running
  e.place(common);
  {
    const Temp m = e.constant(machine), sl = e.constant(slot);
    const Temp cycles = e.load(kLdI64, kI64, m, f.cycles);
    e.store(kStI64, cycles, m, f.block_start);
    e.add64(cycles, e.load(kLdI64, kI64, sl, offsetof(Slot, count)));
    e.store(kStI64, cycles, m, f.cycles);
    e.store(kStI32, e.load(kLdI32, kI32, sl, offsetof(Slot, pc)), m, f.block_addr);
    e.store(kStI32, e.load(kLdI32, kI32, sl, offsetof(Slot, size)), m, f.block_size);
    e.store(kStI64, e.load(kLdI64, kI64, sl, offsetof(Slot, running)), m, f.running);
    const Temp zero = e.constant32(0), one = e.constant32(1);
    e.store(kStI32, zero, m, f.block_accesses);
    e.store(kSt8I32, one, m, f.block_counted);
    e.branch(done);
  }
  // the hook, with the block's slot as its engine argument
  e.place(call);
  {
    const Temp sl = e.constant(slot);
    e.call(uc_, call_hook_.data(),
           {sl, e.load(kLd32uI64, kI64, sl, offsetof(Slot, pc)), e.load(kLdI32, kI32, sl, offsetof(Slot, size)),
            e.constant(reinterpret_cast<std::uint64_t>(user_))});
  }
  e.place(done);
}

void InlineBlocks::emit_cut(void* const* args) {
  // the instruction's address (the engine's constant, args[1]) against the armed one
  Emitter e(field<Tcg>(uc_, kUcTcgCtx));
  const auto machine = reinterpret_cast<std::uint64_t>(fields_.base);
  void* const skip = e.label();
  e.branch_if64(kNe, e.load(kLd32uI64, kI64, e.constant(machine), fields_.cut_at), reinterpret_cast<Temp>(args[1]),
                skip);
  {
    const Temp m = e.constant(machine);
    e.call(uc_, cut_hook_,
           {e.constant(reinterpret_cast<std::uint64_t>(uc_)), e.load(kLd32uI64, kI64, m, fields_.cut_at),
            e.constant32(0), e.constant(reinterpret_cast<std::uint64_t>(cut_user_))});
  }
  e.place(skip);
}

}  // namespace sim::engine

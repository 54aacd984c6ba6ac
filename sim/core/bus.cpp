// The bus: the chip's memories as the core's stacking and the debugger see them, the register
// blocks in 1 KB pages with their models and clock gates, accesses split into words with byte
// lanes, each stamped with the time of the instruction that makes it.
#include "core/machine_impl.h"

namespace sim {

auto Machine::Impl::load_word(std::uint32_t a, std::uint32_t& v) -> bool {
  std::uint8_t* p = host(a, 4);
  if (!p) return false;
  // memcpy because `a` need not be word aligned; on failure `v` keeps its old value.
  std::memcpy(&v, p, 4);
  return true;
}

auto Machine::Impl::store_word(std::uint32_t a, std::uint32_t v) -> bool {
  // Only the two RAMs take a store; a flash address is refused here, whatever host() would return
  // for it.
  if (!chip::in_ram(a) && !chip::in_itcm_ram(a)) return false;
  std::uint8_t* p = host(a, 4);
  if (!p) return false;
  std::memcpy(p, &v, 4);
  return true;
}

// --- bus masters ---

namespace {

// [a, a + length) inside [base, base + size).
constexpr bool within(std::uint32_t a, std::uint32_t length, std::uint32_t base, std::size_t size) {
  return length != 0 && a - base < size && size - (a - base) >= length;
}

}  // namespace

auto Machine::Impl::MasterPort::plain_memory(std::uint32_t a, std::uint32_t length, bool for_write) const -> bool {
  // The flash takes no plain writes (programming goes through its interface's registers).
  return within(a, length, chip::kRamBase, chip::kRamSize) ||
         (!for_write && within(a, length, chip::kFlashBase, chip::kFlashSize));
}

auto Machine::Impl::MasterPort::memory(std::uint32_t a, std::uint32_t length, bool for_write) -> std::uint8_t* {
  if (within(a, length, chip::kRamBase, m.ram.size())) {
    if (for_write) m.master_wrote(a, length);
    return m.ram.data() + (a - chip::kRamBase);
  }
  if (!for_write && within(a, length, chip::kFlashBase, m.flash.size())) return m.flash.data() + (a - chip::kFlashBase);
  return nullptr;
}

auto Machine::Impl::MasterPort::registers(std::uint32_t a) const -> Region* {
  if (a >= chip::kPpbBase || a - chip::kSystemMemoryItcmBase < chip::kSystemMemorySize) return nullptr;
  return m.region_at(a);
}

auto Machine::Impl::MasterPort::read(std::uint32_t a, unsigned size, std::uint32_t& value) -> bool {
  value = 0;
  if (const std::uint8_t* p = memory(a, size, false)) {
    std::memcpy(&value, p, size);
    return true;
  }
  Region* r = registers(a);
  if (r == nullptr) return false;
  bool stable = true;
  const unsigned shift = 8 * (a & 3);
  value = (m.word_read(*r, a & ~3u, lane_mask(size) << shift, stable) >> shift) & lane_mask(size);
  return true;
}

auto Machine::Impl::MasterPort::write(std::uint32_t a, unsigned size, std::uint32_t value) -> bool {
  if (std::uint8_t* p = memory(a, size, true)) {
    std::memcpy(p, &value, size);
    return true;
  }
  Region* r = registers(a);
  if (r == nullptr) return false;
  const unsigned shift = 8 * (a & 3);
  m.word_write(*r, a & ~3u, (value & lane_mask(size)) << shift, lane_mask(size) << shift);
  return true;
}

auto Machine::Impl::master_wrote(std::uint32_t a, std::uint32_t len) -> void {
  const std::uint32_t first = (a - chip::kRamBase) / chip::kPage;
  const std::uint32_t last = (a - chip::kRamBase + len - 1) / chip::kPage;
  bool code = false;
  for (std::uint32_t p = first; p <= last && !code; ++p) code = code_pages[p];
  if (!code) return;
  if (master_code_lo == master_code_hi) {
    master_code_lo = a;
    master_code_hi = a + len;
  } else {
    master_code_lo = std::min(master_code_lo, a);
    master_code_hi = std::max(master_code_hi, a + len);
  }
  changed();
}

auto Machine::Impl::drop_code_written_by_masters() -> void {
  if (master_code_lo == master_code_hi) return;
  invalidate_code(master_code_lo, master_code_hi - master_code_lo);
  master_code_lo = master_code_hi = 0;
}

auto Machine::Impl::region_at(std::uint32_t a) -> Region* {
  // The unsigned difference tests both ends at once: an address below the base wraps to a huge
  // number and fails the comparison.
  for (auto& r : regions)
    if (a - r->base < r->size) return r.get();
  return nullptr;
}

auto Machine::Impl::add_region(std::string name, std::uint32_t base, std::uint32_t size) -> void {
  auto r = std::make_unique<Region>();
  r->impl = this;
  r->name = std::move(name);
  r->base = base;
  r->size = size;
  r->pages.resize(size / chip::kPage);
  // The engine keeps the Region's address as its user pointer, so a Region must never move.
  // `regions` holds them by unique_ptr for that: when the vector grows, only the pointers move.
  check(uc_mmio_map(uc, base, size, &mmio_read, r.get(), &mmio_write, r.get()), "map a register block");
  regions.push_back(std::move(r));
}

namespace {

// Why [base, base + size) cannot hold a register block, if it cannot: the engine's 1 KB pages,
// the buses that carry register blocks, the system memory.
std::optional<std::string> block_range_problem(std::uint32_t base, std::uint32_t size) {
  // Summed in 64 bits, so that a range running past 4 GB shows as too large instead of wrapping to
  // a low address.
  if (size == 0 || base % chip::kPage != 0 || size % chip::kPage != 0 || std::uint64_t{base} + size > 0x1'0000'0000ULL)
    return std::string("base and size must be non-zero multiples of 1 KB");
  const bool periph = base >= chip::kPeriphBase && base + size <= chip::kPeriphEnd;
  const bool ahb3 = base >= 0xA0000000 && base + size <= 0xA0002000;
  const bool ppb = base >= chip::kPpbBase && std::uint64_t{base} + size <= chip::kPpbEnd;
  if (!periph && !ahb3 && !ppb && !chip::in_system_memory(base, size))
    return std::string("lies outside the peripheral buses and the system memory");
  return std::nullopt;
}

}  // namespace

auto Machine::Impl::declare_block(std::string name, std::uint32_t base, std::uint32_t size) -> void {
  if (const auto why = block_range_problem(base, size))
    throw std::invalid_argument("Machine::declare_block: " + name + " at " + hex(base) + ": " + *why);
  // Counting by offset from the base ends the loop even for a block that reaches the top of the
  // address space, where `a` itself wraps to 0.
  for (std::uint32_t a = base; a - base < size; a += chip::kPage)
    if (const Region* r = region_at(a))
      throw std::invalid_argument("Machine::declare_block: " + name + " at " + hex(base) + " overlaps " + r->name);
  add_region(std::move(name), base, size);
}

auto Machine::Impl::map(std::uint32_t base, std::uint32_t size, Peripheral& model, const Line* gate) -> void {
  if (const auto why = block_range_problem(base, size))
    throw std::invalid_argument("Machine::map: " + std::string(model.name()) + " at " + hex(base) + ": " + *why);
  for (std::uint32_t a = base; a - base < size; a += chip::kPage) {
    const Region* r = region_at(a);
    if (r == nullptr) continue;
    const Page& p = r->pages[(a - r->base) / chip::kPage];
    if (p.model)
      throw std::invalid_argument("Machine::map: " + std::string(model.name()) + " at " + hex(a) + " overlaps " +
                                  std::string(p.model->name()));
  }
  // pages where the chip has nothing get a block of their own
  for (std::uint32_t a = base; a - base < size;) {
    if (region_at(a)) {
      a += chip::kPage;
      continue;
    }
    std::uint32_t end = a;
    while (end - base < size && !region_at(end)) end += chip::kPage;
    add_region(std::string(model.name()), a, end - a);
    a = end;
  }
  for (std::uint32_t a = base; a - base < size; a += chip::kPage) {
    Region* r = region_at(a);
    r->pages[(a - r->base) / chip::kPage] = Page{&model, base, gate};
  }
}

// Inside the engine the cycle comes from the block's table of which instructions make accesses.
// With block_start 100 and access_insn {1, 4}, the accesses fall on cycles 101 and 104, and any
// further one stays at 104. Each call uses up an entry, so it must be called once per access.
auto Machine::Impl::next_access_cycle() -> std::uint64_t {
  if (!in_engine) return cycles;
  if (!running || running->accesses == 0) return block_start;
  const unsigned k = std::min<unsigned>(block_accesses++, running->accesses - 1u);
  return block_start + running->access_insn[k];
}

auto Machine::Impl::access_time() -> Time {
  const std::uint64_t c = in_engine ? access_cycle : cycles;
  // The clock rate is part of the key, as the same cycle may mean another time once `hz` changes.
  if (c != time_cache_cycle || hz != time_cache_hz) {
    time_cache_cycle = c;
    time_cache_hz = hz;
    time_cache = time_of(c);
  }
  return time_cache;
}

auto Machine::Impl::word_read(Region& r, std::uint32_t addr, std::uint32_t mask, bool& stable) -> std::uint32_t {
  const Page& p = r.pages[(addr - r.base) / chip::kPage];
  if (!p.model) {
    not_modelled(r);
    return 0;
  }
  if (p.gate && !p.gate->level()) return 0;
  const std::uint32_t off = addr - p.model_base;
  if (!p.model->read_is_stable(off)) stable = false;
  return p.model->read_lanes(off, mask);
}

auto Machine::Impl::word_write(Region& r, std::uint32_t addr, std::uint32_t value, std::uint32_t mask) -> void {
  const Page& p = r.pages[(addr - r.base) / chip::kPage];
  if (!p.model) {
    not_modelled(r);
    return;
  }
  if (p.gate && !p.gate->level()) return;
  p.model->write(addr - p.model_base, value, mask);
  if (p.model->take_bus_error()) write_bus_error(r, addr);
}

// The Cortex-M7 buffers its stores: a bus error on one comes back after the instruction has
// completed, as an imprecise BusFault (CFSR.IMPRECISERR, no BFAR), which pends and is taken as
// an asynchronous exception when its priority allows; with BusFault disabled it escalates to
// HardFault (ARMv7-M, "Fault behavior"; Cortex-M7 TRM: write bus errors are imprecise).
auto Machine::Impl::write_bus_error(Region& r, std::uint32_t addr) -> void {
  report("bus fault: write of " + hex(addr) + " (" + r.name + ") answered with a bus error: imprecise BusFault");
  scs.record_fault(kImpreciseErr, std::nullopt, std::nullopt);
  if (scs.enabled(exc::kBusFault)) {
    scs.set_pending(exc::kBusFault);
  } else {
    scs.record_hardfault(kHfsrForced);
    scs.set_pending(exc::kHardFault);
  }
  changed();
}

auto Machine::Impl::debugger_read_unmodelled(Region& r) -> void {
  if (std::exchange(r.debugger_told, true)) return;
  const bool any_model = std::any_of(r.pages.begin(), r.pages.end(), [](const Page& p) { return p.model != nullptr; });
  report("the debugger read " + r.name + " at " + hex(r.base) +
         (any_model ? ", registers or fields of which the board does not model: they read 0"
                    : ", which the board does not model: it reads 0") +
         " (said once for the block)");
}

auto Machine::Impl::not_modelled(Region& r) -> void {
  if (r.reported || DebuggerRead::holds_notice()) return;
  r.reported = true;
  report(r.name + " at " + hex(r.base) + " is not modelled: reads 0, writes ignored");
}

auto Machine::Impl::bus_read(Region& r, std::uint64_t offset, unsigned size) -> std::uint64_t {
  const std::uint32_t addr = r.base + static_cast<std::uint32_t>(offset);
  access_cycle = next_access_cycle();
  sched.advance_to(access_time());
  bool stable = true;
  std::uint64_t result = 0;
  for (unsigned done = 0; done < size;) {  // split at word boundaries
    const std::uint32_t a = addr + done;
    const unsigned shift = (a & 3) * 8;
    const unsigned n = std::min(size - done, 4 - (a & 3));
    const std::uint32_t w = word_read(r, a & ~3u, lane_mask(n) << shift, stable);
    result |= std::uint64_t{(w >> shift) & lane_mask(n)} << (8 * done);
    done += n;
  }
  const std::uint32_t value = static_cast<std::uint32_t>(result);
  const std::uint32_t pc = self.access_pc ? current_insn : 0;
  if (self.on_access) self.on_access(BusAccess{access_time(), false, addr, value, size, pc});
  if (skip == SkipState::Verify) {
    if (stable && size <= 4)
      recorded.push_back({access_cycle - head_cycle, BusAccess{0, false, addr, value, size, pc}});
    else
      disturb_loop();
  } else if (!stable) {
    disturb_loop();
  }
  after_access();
  return result;
}

auto Machine::Impl::bus_write(Region& r, std::uint64_t offset, unsigned size, std::uint64_t value) -> void {
  const std::uint32_t addr = r.base + static_cast<std::uint32_t>(offset);
  access_cycle = next_access_cycle();
  sched.advance_to(access_time());
  if (self.on_access)
    self.on_access(BusAccess{access_time(), true, addr, static_cast<std::uint32_t>(value), size,
                             self.access_pc ? current_insn : 0});
  for (unsigned done = 0; done < size;) {
    const std::uint32_t a = addr + done;
    const unsigned shift = (a & 3) * 8;
    const unsigned n = std::min(size - done, 4 - (a & 3));
    const std::uint32_t lanes = static_cast<std::uint32_t>((value >> (8 * done)) & lane_mask(n));
    word_write(r, a & ~3u, lanes << shift, lane_mask(n) << shift);
    done += n;
  }
  disturb_loop();
  after_access();
}

auto Machine::Impl::after_access() -> void {
  if (!in_engine) return;
  // The first request's cycle is kept until it is dealt with; later accesses do not move it.
  if (sched.attention()) {
    // a new clock rate counts from the instruction after the access that set it
    if (!attention_cycle) attention_cycle = access_cycle + 1;
    stop_at = std::min(stop_at, cycles);
    return;
  }
  // The access may have scheduled something earlier than the event the engine is running towards;
  // the limit then comes down to it. It is never raised here.
  if (const auto t = sched.next_time(); t && *t < stop_event) {
    stop_event = *t;
    stop_at = std::min(stop_at, cycles_for(*t));
  }
}

auto Machine::Impl::changed() -> void {
  if (in_engine) stop_at = std::min(stop_at, cycles);
}

// --- the flash ---

auto Machine::Impl::mark_flash_code(std::uint32_t addr, std::uint32_t size) -> void {
  const std::uint32_t base = chip::in_flash(addr) ? chip::kFlashBase : chip::kItcmFlashBase;
  const std::uint32_t first = (addr - base) / kFlashPage;
  const std::uint32_t last = std::min<std::uint32_t>((addr - base + size - 1) / kFlashPage, flash_code.size() - 1);
  for (std::uint32_t p = first; p <= last; ++p) flash_code[p] = true;
}

// The interface changed cells: a translation of code there is stale, through either interface
// (a store that programs the next instructions of a block already translated, an erase of the
// sector the code runs from). While the engine runs, the block under way runs to its end: the
// engine stops after it and settle_flash() drops the translations; the cells the interface
// wrote win over a store's bytes the engine is yet to fix.
auto Machine::Impl::flash_changed(std::uint32_t offset, std::uint32_t length) -> void {
  if (length == 0 || offset >= flash.size()) return;
  length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(flash.size()) - offset);
  if (flash_fixup) {
    FlashFixup& f = *flash_fixup;
    for (std::uint32_t i = 0; i < f.size; ++i)
      if (f.offset + i - offset < length) f.cells[i] = flash[f.offset + i];
  }
  bool code = false;
  for (std::uint32_t p = offset / kFlashPage; p <= (offset + length - 1) / kFlashPage; ++p) {
    code = code || flash_code[p];
    flash_code[p] = false;
  }
  if (!code) return;
  if (in_engine) {
    flash_changes.emplace_back(offset, length);
    stop_at = std::min(stop_at, cycles);
    return;
  }
  invalidate_code(chip::kFlashBase + offset, length);
  invalidate_code(chip::kItcmFlashBase + offset, length);
}

auto Machine::Impl::apply_flash_fixup() -> void {
  if (!flash_fixup) return;
  std::memcpy(flash.data() + flash_fixup->offset, flash_fixup->cells.data(), flash_fixup->size);
  flash_fixup.reset();
}

// The engine takes a store to the read-only flash as a protection fault; the hook hands it to
// the flash interface and lets the engine go on, which then writes the stored bytes into the
// cells itself. What the interface left there is kept aside and put back: before the next store
// reaches the interface, and when the engine returns. Until then, a load of those very bytes by
// the same block reads the stored value (the engine gives no hook after a store).
//
// The interface sees the bus's transfers: the Cortex-M7 makes an unaligned access as a series of
// aligned ones (the largest its alignment allows, low address first), and a transfer is at most
// a word. The engine hands an unaligned store over whole, then once more byte by byte as it
// writes it; those bytes are the same store.
auto Machine::Impl::flash_store(std::uint32_t address, unsigned size, std::uint64_t value) -> bool {
  if (flash_store_bytes_left > 0 && size == 1 && address == flash_store_next_byte) {
    --flash_store_bytes_left;
    ++flash_store_next_byte;
    return true;
  }
  flash_store_bytes_left = 0;
  apply_flash_fixup();
  access_cycle = next_access_cycle();
  sched.advance_to(access_time());
  const std::uint32_t offset = address - chip::kFlashBase;
  size = std::min<unsigned>(size, 8);
  if (size > 1 && address % size != 0) {
    flash_store_bytes_left = size;
    flash_store_next_byte = address;
  }
  for (unsigned done = 0; done < size;) {
    unsigned piece = 4;
    while (piece > size - done || (offset + done) % piece != 0) piece /= 2;
    const std::uint64_t mask = (std::uint64_t{1} << (8 * piece)) - 1;
    flash_stores->store(offset + done, piece, static_cast<std::uint32_t>((value >> (8 * done)) & mask));
    done += piece;
  }
  FlashFixup f{offset, std::min<std::uint32_t>(size, static_cast<std::uint32_t>(flash.size()) - offset), {}};
  std::memcpy(f.cells.data(), flash.data() + offset, f.size);
  bool differs = false;
  for (std::uint32_t i = 0; i < f.size; ++i)
    differs = differs || f.cells[i] != static_cast<std::uint8_t>(value >> (8 * i));
  if (differs) {
    flash_fixup = f;
    stop_at = std::min(stop_at, cycles);
  }
  disturb_loop();
  after_access();
  return true;
}

auto Machine::Impl::settle_flash() -> void {
  apply_flash_fixup();
  for (const auto& [offset, length] : flash_changes) {
    invalidate_code(chip::kFlashBase + offset, length);
    invalidate_code(chip::kItcmFlashBase + offset, length);
  }
  flash_changes.clear();
}

auto Machine::Impl::mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) -> std::uint64_t {
  // `user` is the Region given to uc_mmio_map in add_region(), and `offset` counts from that
  // region's base.
  auto* r = static_cast<Region*>(user);
  return r->impl->bus_read(*r, offset, size);
}

auto Machine::Impl::mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user)
    -> void {
  auto* r = static_cast<Region*>(user);
  r->impl->bus_write(*r, offset, size, value);
}

}  // namespace sim

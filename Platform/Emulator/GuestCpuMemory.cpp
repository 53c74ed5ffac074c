// Guest memory: the regions mapped into the engine on host buffers, and the
// host's reads and writes of them (a write to code drops its translation).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ByteOrder.h"
#include "GuestCpu.h"
#include "GuestCpuEngine.h"
#include "MemoryMap.h"

namespace pei {

// Guest loads and stores of data memory, on its host buffer (Offset lies in
// the region: the engine only calls these for mapped bytes). Plain copies,
// which cannot throw.
uint64_t GuestCpu::DataRead(uc_struct*, uint64_t Offset, unsigned Size, void* User) {
  uint64_t Value = 0;
  std::memcpy(&Value, static_cast<Region*>(User)->Host.get() + Offset, Size);
  return Value;
}

void GuestCpu::DataWrite(uc_struct*, uint64_t Offset, unsigned Size, uint64_t Value, void* User) {
  std::memcpy(static_cast<Region*>(User)->Host.get() + Offset, &Value, Size);
}

// Code lives in RAM the engine maps (flash, thunks). Data memory is mapped
// as memory-mapped I/O onto the same kind of host buffer: Unicorn 2.0.1 sends
// every store to RAM through its code-invalidation path (notdirty_write,
// page_collection_lock), while an I/O store is one callback, about 40% less
// per loop of loads and stores. The write hooks see I/O accesses as well.
void GuestCpu::Map(uint32_t Address, uint32_t Size, uint32_t Perms) {
  Region& R = Regions.emplace_back();
  R.Begin = Address;
  R.Size = Size;
  R.Perms = Perms;
  R.Host.reset(static_cast<uint8_t*>(::operator new(Size, std::align_val_t(memmap::kPageSize))));
  std::memset(R.Host.get(), 0, Size);
  R.Dirty.assign(Size / memmap::kPageSize, false);
  const std::string What = "map guest memory at " + Hex32(Address);
  const uc_err E = (Perms & Execute) ? uc_mem_map_ptr(Uc.get(), Address, Size, Perms, R.Host.get())
                                     : uc_mmio_map(Uc.get(), Address, Size, DataRead, &R, DataWrite, &R);
  if (E != UC_ERR_OK) Regions.pop_back();
  CheckEngine(E, What.c_str());
  StackRegion = nullptr;
}

GuestCpu::Region* GuestCpu::FindRegion(uint32_t Address) {
  for (Region& R : Regions)
    if (R.Contains(Address)) return &R;
  return nullptr;
}

const GuestCpu::Region* GuestCpu::FindRegion(uint32_t Address) const {
  for (const Region& R : Regions)
    if (R.Contains(Address)) return &R;
  return nullptr;
}

// Host access goes straight to the host buffers; a range may span adjacent
// regions. Writes to executable memory go through the engine, which drops
// code translated from it.
bool GuestCpu::TryRead(uint32_t Address, void* Out, size_t Length) const {
  if (Length == 0) return true;
  if (uint64_t(Address) + Length > memmap::kFlashWindowEnd) return false;
  auto* To = static_cast<uint8_t*>(Out);
  while (Length > 0) {
    const Region* R = FindRegion(Address);
    if (R == nullptr) return false;
    const size_t Piece = std::min<size_t>(Length, R->Begin + uint64_t(R->Size) - Address);
    std::memcpy(To, R->Host.get() + (Address - R->Begin), Piece);
    To += Piece;
    Address += static_cast<uint32_t>(Piece);
    Length -= Piece;
  }
  return true;
}

bool GuestCpu::TryWrite(uint32_t Address, const void* Data, size_t Length) {
  if (Length == 0) return true;
  if (uint64_t(Address) + Length > memmap::kFlashWindowEnd) return false;
  for (uint64_t A = Address; A < uint64_t(Address) + Length;) {  // all of it mapped, or nothing written
    const Region* R = FindRegion(static_cast<uint32_t>(A));
    if (R == nullptr) return false;
    A = R->Begin + uint64_t(R->Size);
  }
  auto* From = static_cast<const uint8_t*>(Data);
  while (Length > 0) {
    Region& R = *FindRegion(Address);
    const uint32_t Offset = Address - R.Begin;
    const size_t Piece = std::min<size_t>(Length, R.Size - Offset);
    SavePages(R, Offset, Piece);
    if (Address < StackTop && Address + Piece > StackBottom) StackWrittenFrom = std::min(StackWrittenFrom, std::max(Address, StackBottom));
    if (R.Perms & Execute) {
      CheckEngine(uc_mem_write(Uc.get(), Address, From, Piece), "write guest memory");
      CodeChanged(Address, Piece);
    } else {
      std::memcpy(R.Host.get() + Offset, From, Piece);
    }
    From += Piece;
    Address += static_cast<uint32_t>(Piece);
    Length -= Piece;
  }
  return true;
}

void GuestCpu::ReadOrFault(uint32_t Address, void* Out, size_t Length, const std::string& What) const {
  if (!TryRead(Address, Out, Length))
    throw GuestFault(What + ": " + std::to_string(Length) + " bytes at " + Hex32(Address) +
                     " are not readable guest memory" + (InCall() ? " (called from " + At(LastPc) + ")" : ""));
}

void GuestCpu::WriteOrFault(uint32_t Address, const void* Data, size_t Length, const std::string& What) {
  if (!TryWrite(Address, Data, Length))
    throw GuestFault(What + ": " + std::to_string(Length) + " bytes at " + Hex32(Address) +
                     " are not writable guest memory" + (InCall() ? " (called from " + At(LastPc) + ")" : ""));
}

uint32_t GuestCpu::Read32(uint32_t Address, const std::string& What) const {
  uint8_t B[4];
  ReadOrFault(Address, B, 4, What);
  return Get32(B, 0);
}

void GuestCpu::Write32(uint32_t Address, uint32_t Value, const std::string& What) {
  const uint8_t B[4] = {uint8_t(Value), uint8_t(Value >> 8), uint8_t(Value >> 16), uint8_t(Value >> 24)};
  WriteOrFault(Address, B, 4, What);
}

}  // namespace pei

/*
 * Walks the guest's stack from its current registers and turns the addresses into named frames
 * with source lines. Tables keeps the loaded images that have a debug companion and a non-empty
 * frame table, and Unwind steps from callee to caller with those tables alone. Unwind fills Return
 * in step with the addresses, so GuestBacktrace must read both by the same index. Names go in
 * before lines are looked up, so frames are still returned when no symbolizer is found.
 */
#include "GuestBacktrace.h"

#include <array>
#include <optional>

#include "ByteOrder.h"
#include "FrameTable.h"
#include "Symbolizer.h"

namespace pei::backtrace {
namespace {

constexpr size_t kMaxFrames = 64;

struct ImageTable {
  LoadedImageInfo Image;
  coverage::DebugCompanion Companion;
  FrameTable Table;
  // One unsigned comparison checks both ends, as an address below Base wraps to a huge difference.
  // With Base 0x1000 and Size 0x200, 0xFFF gives 0xFFFFFFFF and lies outside.
  bool Contains(uint32_t A) const { return A - Image.Base < Image.Size; }
};

std::vector<ImageTable> Tables(const Platform& P, const std::map<std::string, std::string>& Folders) {
  std::vector<ImageTable> Out;
  for (const LoadedImageInfo& I : P.LoadedImages()) {
    const auto Folder = Folders.find(I.Name);
    std::string Why;
    auto Companion = coverage::CompanionOf(P, I, Folder == Folders.end() ? std::string() : Folder->second, Why);
    if (!Companion) continue;
    FrameTable Table = FrameTable::Of(*Companion);
    if (!Table.Empty()) Out.push_back({I, std::move(*Companion), std::move(Table)});
  }
  return Out;
}

// A failed read becomes nullopt, so an unreadable stack ends the walk and keeps the frames already
// found.
std::optional<uint32_t> Word(const Platform& P, uint32_t Address) {
  try {
    return P.Read32(Address);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The frames' addresses; Return[I]: frame I is a return address (its line is
// the call's, the byte before it).
std::vector<uint32_t> Unwind(const Platform& P, const std::vector<ImageTable>& Images, std::vector<bool>& Return) {
  // Indexed by DWARF register number, the numbering the frame rules use; the order must not
  // change.
  static constexpr std::array<GuestRegister, kDwarfRegisters> kRegisters = {
      GuestRegister::Eax, GuestRegister::Ecx, GuestRegister::Edx, GuestRegister::Ebx, GuestRegister::Esp,
      GuestRegister::Ebp, GuestRegister::Esi, GuestRegister::Edi, GuestRegister::Eip};
  std::array<uint32_t, kDwarfRegisters> Regs{};
  for (size_t R = 0; R < kDwarfRegisters; ++R) Regs[R] = P.ReadRegister(kRegisters[R]);
  auto Find = [&](uint32_t A) -> const ImageTable* {
    for (const ImageTable& I : Images)
      if (I.Contains(A)) return &I;
    return nullptr;
  };
  uint32_t Pc = Regs[kDwarfEip];
  bool IsReturn = false;
  if (Find(Pc) == nullptr) {  // at a service's thunk: its caller's return address is on top
    const auto Top = Word(P, Regs[kDwarfEsp]);
    if (!Top) return {};
    Pc = *Top;
    // Steps over the popped return address, since the caller's rule counts from ESP as it is after
    // the return.
    Regs[kDwarfEsp] += 4;
    IsReturn = true;
  }
  std::vector<uint32_t> Frames;
  // The cap also ends a walk whose saved addresses lead round in a circle.
  while (Frames.size() < kMaxFrames) {
    const ImageTable* I = Find(Pc);
    if (I == nullptr) break;
    Frames.push_back(Pc);
    Return.push_back(IsReturn);
    // The table is keyed by link-time address. For Base 0x800000, ImageBase 0x10000 and return
    // address 0x800123 this gives 0x10122: one byte back stays inside the call, even where the
    // call ends its function.
    const uint32_t Linked = I->Companion.ImageBase + (Pc - I->Image.Base) - (IsReturn ? 1 : 0);
    const auto Rule = I->Table.RuleAt(Linked);
    if (!Rule || Rule->CfaRegister >= kDwarfRegisters) break;
    const uint32_t Cfa = Regs[Rule->CfaRegister] + uint32_t(Rule->CfaOffset);
    // Registers without a saved slot keep the callee's value. Regs stays untouched until the whole
    // step is known.
    auto Caller = Regs;
    bool Known = true;
    for (size_t R = 0; R < kDwarfRegisters && Known; ++R) {
      const RegisterRule& How = Rule->Registers[R];
      if (How.How == RegisterRule::AtCfaOffset) {
        const auto V = Word(P, Cfa + uint32_t(How.Offset));
        Known = V.has_value();
        if (V) Caller[R] = *V;
      } else if (How.How == RegisterRule::Undefined && R == kDwarfEip) {
        Known = false;
      }
    }
    if (!Known) break;
    // The CFA is by definition the caller's ESP, so it replaces whatever the loop left there.
    Caller[kDwarfEsp] = Cfa;
    Regs = Caller;
    Pc = Regs[kDwarfEip];
    IsReturn = true;
  }
  return Frames;
}

}  // namespace

std::vector<GuestFrame> GuestBacktrace(const Platform& P, const std::map<std::string, std::string>& Folders) {
  const std::vector<ImageTable> Images = Tables(P, Folders);
  std::vector<bool> Return;
  const std::vector<uint32_t> Addresses = Unwind(P, Images, Return);
  std::vector<GuestFrame> Frames;
  for (const uint32_t A : Addresses) Frames.push_back({A, P.SymbolAt(A), "", 0});
  const auto Symbolizer = coverage::FindSymbolizer();
  if (!Symbolizer) return Frames;
  const std::string Root = coverage::DefaultSourceRoot();
  for (const ImageTable& I : Images) {
    std::vector<uint32_t> Rvas;
    for (size_t F = 0; F < Frames.size(); ++F)
      if (I.Contains(Frames[F].Address)) Rvas.push_back(Frames[F].Address - I.Image.Base - (Return[F] ? 1 : 0));
    if (Rvas.empty()) continue;
    coverage::SourceMap Lines;
    try {
      Lines = coverage::Symbolize(*Symbolizer, I.Companion.Path, I.Companion.ImageBase, Rvas);
    } catch (const std::exception&) {
      // The image's frames keep their names without lines, and the other images still get theirs.
      continue;
    }
    for (size_t F = 0; F < Frames.size(); ++F) {
      if (!I.Contains(Frames[F].Address)) continue;
      const auto L = Lines.find(Frames[F].Address - I.Image.Base - (Return[F] ? 1 : 0));
      if (L == Lines.end() || L->second.empty() || L->second.front().Line == 0) continue;
      Frames[F].File = coverage::DisplayPath(L->second.front().File, Root);
      Frames[F].Line = L->second.front().Line;
    }
  }
  return Frames;
}

std::string FrameLocation(const GuestFrame& F) {
  return F.Function + (F.File.empty() ? "" : " at " + F.File + ":" + std::to_string(F.Line));
}

}  // namespace pei::backtrace

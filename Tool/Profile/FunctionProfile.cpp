/*
 * Charges each executed instruction to the function that holds it and to the functions on a call
 * stack rebuilt from the instruction stream. The constructor turns map symbols into a sorted
 * address table, which OnInstruction searches for every address it is given. A call or return
 * takes effect only one instruction later, when the next address shows where control went, so
 * instructions must arrive in execution order.
 */
#include "FunctionProfile.h"

#include <algorithm>

namespace pei::tool {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Prefixes that may stand before an opcode in 32-bit code.
bool IsPrefix(uint8_t Byte) {
  return Byte == 0x66 || Byte == 0x67 || Byte == 0xF0 || Byte == 0xF2 || Byte == 0xF3 || Byte == 0x26 ||
         Byte == 0x2E || Byte == 0x36 || Byte == 0x3E || Byte == 0x64 || Byte == 0x65;
}

// "Name+0x1C" or "Name" as the platform names an address: the name alone.
std::string WithoutOffset(const std::string& Symbol) { return Symbol.substr(0, Symbol.find('+')); }

}  // namespace

FunctionProfiler::FunctionProfiler(const Platform& P, std::string_view Root) : Emu(P) {
  RootAddress = P.SymbolAddress(Root);
  for (const LoadedImageInfo& Image : P.LoadedImages())
    for (const MapSymbol& Symbol : Image.Symbols)
      if (Symbol.Rva != 0) Functions.push_back({"", Image.Base + Symbol.Rva});
  std::sort(Functions.begin(), Functions.end(), [](const Function& A, const Function& B) { return A.Begin < B.Begin; });
  // Symbols sharing an address would leave all but one with no code; unique needs the sort above
  // to bring them together.
  Functions.erase(std::unique(Functions.begin(), Functions.end(),
                              [](const Function& A, const Function& B) { return A.Begin == B.Begin; }),
                  Functions.end());
  for (Function& F : Functions) F.Name = WithoutOffset(P.SymbolAt(F.Begin));
}

// A function reaches up to the next symbol: with starts 0x100 and 0x180, 0x17F gives index 0,
// 0x180 index 1 and 0xFF kNone.
size_t FunctionProfiler::FunctionAt(uint32_t Address) const {
  auto After = std::upper_bound(Functions.begin(), Functions.end(), Address,
                                [](uint32_t A, const Function& F) { return A < F.Begin; });
  return After == Functions.begin() ? kNone : static_cast<size_t>(std::prev(After) - Functions.begin());
}

// The instruction's own bytes only (never past its end, which may be the end
// of the image): prefixes, the opcode and, for FF, the ModRM byte.
FunctionProfiler::Kind FunctionProfiler::KindOf(uint32_t Address, uint32_t Size) {
  // Caching by address relies on the code there not changing during the run.
  if (auto Known = Kinds.find(Address); Known != Kinds.end()) return Known->second;
  const std::vector<uint8_t> Bytes = Emu.Read(Address, std::min<uint32_t>(Size, 15));
  size_t At = 0;
  while (At + 1 < Bytes.size() && IsPrefix(Bytes[At])) At++;
  Kind K = Kind::Other;
  if (At < Bytes.size()) {
    const uint8_t Opcode = Bytes[At];
    // The ModRM reg field picks the FF operation: D0 gives 2, a near call, while E0 gives 4, a
    // jump, and stays Other.
    const bool IndirectCall = Opcode == 0xFF && At + 1 < Bytes.size() && ((Bytes[At + 1] >> 3) & 7) == 2;
    if (Opcode == 0xE8 || IndirectCall) K = Kind::Call;
    if (Opcode == 0xC3 || Opcode == 0xC2) K = Kind::Return;
  }
  return Kinds[Address] = K;
}

void FunctionProfiler::OnInstruction(uint32_t Address, uint32_t Size) {
  const size_t Here = FunctionAt(Address);
  if (!Frames.empty()) {
    // With frames A, B and tail-called C, one return drops C and B, leaving A.
    if (Previous == Kind::Return) {
      while (!Frames.empty() && Frames.back().TailCall) Frames.pop_back();
      if (!Frames.empty()) Frames.pop_back();
    } else if (Previous == Kind::Call && Address != PreviousEnd) {
      Frames.push_back({Here, false});
    } else if (Here != Frames.back().Function && Address != PreviousEnd) {
      Frames.push_back({Here, true});
    }
  }
  if (Frames.empty() && Address == RootAddress) Frames.push_back({Here, false});
  // Cleared before the early exit, so an uncounted instruction cannot make an old call or return
  // act twice.
  Previous = Kind::Other;
  if (Frames.empty() || Here == kNone) return;

  // Incremented first, so the stamp never equals the initial LastCounted of 0.
  ++Counted;
  Functions[Here].Self++;
  for (const Frame& F : Frames) {
    if (F.Function == kNone) continue;
    Function& On = Functions[F.Function];
    if (On.LastCounted == Counted) continue;  // recursion: once per instruction
    On.LastCounted = Counted;
    On.Inclusive++;
  }
  Previous = KindOf(Address, Size);
  PreviousEnd = Address + Size;
}

std::vector<FunctionFigures> FunctionProfiler::Figures() const {
  std::vector<FunctionFigures> Out;
  for (const Function& F : Functions)
    if (F.Inclusive != 0) Out.push_back({F.Name, F.Self, F.Inclusive});
  std::sort(Out.begin(), Out.end(), [](const FunctionFigures& A, const FunctionFigures& B) {
    return A.Inclusive != B.Inclusive ? A.Inclusive > B.Inclusive : A.Name < B.Name;
  });
  return Out;
}

}  // namespace pei::tool

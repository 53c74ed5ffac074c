// The block engine's blocks: the decode of a translated block (its
// instruction count and stack-pointer deltas), the blocks hooked instruction
// by instruction, and what a change of the code drops.
#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "ByteOrder.h"
#include "GuestCpu.h"
#include "GuestCpuEngine.h"

namespace pei {

namespace {

// How an instruction moves ESP, when that is known before it runs.
std::optional<int32_t> EspDelta(const cs_insn& I) {
  const cs_x86& X = I.detail->x86;
  const bool Is32 = X.prefix[2] != 0x66;  // no operand-size prefix
  auto IsEsp = [&](int N) { return X.op_count > N && X.operands[N].type == X86_OP_REG && X.operands[N].reg == X86_REG_ESP; };
  switch (I.id) {
    case X86_INS_PUSH: return Is32 ? std::optional<int32_t>(-4) : std::nullopt;
    case X86_INS_POP: return Is32 && !IsEsp(0) ? std::optional<int32_t>(4) : std::nullopt;
    case X86_INS_PUSHFD: return -4;
    case X86_INS_POPFD: return 4;
    case X86_INS_PUSHAL: return -32;
    case X86_INS_POPAL: return 32;
    case X86_INS_CALL: return -4;
    case X86_INS_ADD:
    case X86_INS_SUB:
      if (IsEsp(0) && X.op_count == 2 && X.operands[1].type == X86_OP_IMM) {
        const int64_t V = X.operands[1].imm;
        return static_cast<int32_t>(I.id == X86_INS_ADD ? V : -V);
      }
      break;
    case X86_INS_LEA:
      if (IsEsp(0) && X.operands[1].type == X86_OP_MEM && X.operands[1].mem.base == X86_REG_ESP &&
          X.operands[1].mem.index == X86_REG_INVALID && X.operands[1].mem.segment == X86_REG_INVALID)
        return static_cast<int32_t>(X.operands[1].mem.disp);
      break;
    default: break;
  }
  return std::nullopt;
}

bool WritesEsp(size_t Handle, const cs_insn& I) {
  cs_regs Read, Written;
  uint8_t ReadCount = 0, WrittenCount = 0;
  if (cs_regs_access(Handle, &I, Read, &ReadCount, Written, &WrittenCount) != CS_ERR_OK) return true;
  return std::find(Written, Written + WrittenCount, X86_REG_ESP) != Written + WrittenCount;
}

bool SoftwareInterrupt(const cs_insn& I) {
  return I.id == X86_INS_INT || I.id == X86_INS_INT3 || I.id == X86_INS_INTO || I.id == X86_INS_INT1;
}

}  // namespace

// The block's instruction count and stack-pointer deltas. A block is hooked
// for good when a delta before its last instruction is not known, when it
// leaves the images, or when it raises a software interrupt (the guards
// name the exact instruction there).
GuestCpu::Block GuestCpu::Decode(uint32_t Address, uint32_t Size) const {
  Block B;
  B.Size = Size;
  std::vector<uint8_t> Bytes(Size);
  if (Size == 0 || !TryRead(Address, Bytes.data(), Size)) {
    B.Static = true;
    return B;
  }
  cs_insn* Insns = nullptr;
  const size_t Count = cs_disasm(*Capstone, Bytes.data(), Size, Address, 0, &Insns);
  uint64_t Decoded = 0;
  int32_t Delta = 0;
  bool Known = true;
  for (size_t I = 0; I < Count; ++I) {
    const cs_insn& Insn = Insns[I];
    Decoded += Insn.size;
    if (!Known) B.Static = true;  // an instruction starts at an ESP not known before the block runs
    if (!InImage(static_cast<uint32_t>(Insn.address)) || SoftwareInterrupt(Insn)) B.Static = true;
    B.MinDelta = std::min(B.MinDelta, Delta);
    B.MaxDelta = std::max(B.MaxDelta, Delta);
    B.Last = static_cast<uint32_t>(Insn.address);
    if (const auto D = EspDelta(Insn))
      Delta += *D;
    else if (WritesEsp(*Capstone, Insn))
      Known = false;
  }
  cs_free(Insns, Count);
  B.Count = static_cast<uint32_t>(Count);
  if (Count == 0 || Decoded != Size) B.Static = true;
  return B;
}

// Hooks every instruction of [Begin, End) not hooked yet and drops the
// code translated from it; true when a hook was added.
bool GuestCpu::HookRange(uint32_t Begin, uint32_t End, bool Static) {
  bool Added = false;
  for (uint32_t From = Begin; From < End;) {
    auto Next = HookedRanges.upper_bound(From);
    if (Next != HookedRanges.begin()) {
      auto Prev = std::prev(Next);
      if (From < Prev->second.End) {  // covered already
        From = Prev->second.End;
        continue;
      }
    }
    const uint32_t To = Next == HookedRanges.end() ? End : std::min(End, Next->first);
    ScopedHook& Hook = BlockHooks.emplace_back();
    if (uc_hook_add(Uc.get(), &Hook.Handle, UC_HOOK_CODE, reinterpret_cast<void*>(CodeHook), this, From,
                    uint64_t(To) - 1) != UC_ERR_OK ||
        uc_ctl_remove_cache(Uc.get(), uint64_t(From), uint64_t(To)) != UC_ERR_OK) {
      BlockHooks.pop_back();
      PendingFault = "cannot hook the instructions at " + Hex32(From);
      return Added;
    }
    Hook.Engine = Uc.get();
    HookedRanges[From] = {To, Static, std::prev(BlockHooks.end())};
    Added = true;
    From = To;
  }
  return Added;
}

// Hooks every instruction of the block; true when its current translation
// lacks the hooks (the engine must stop before it and run it again).
bool GuestCpu::HookBlock(uint32_t Address, Block& B) {
  B.Hooked = true;
  return HookRange(Address, Address + B.Size, B.Static);
}

// The blocks hooked for one run only (a bound crossed) go back to counting
// per block; the blocks hooked for good keep all their instructions hooked.
void GuestCpu::UnhookDynamicBlocks() {
  bool Removed = false;
  for (auto It = HookedRanges.begin(); It != HookedRanges.end();) {
    if (It->second.Static) {
      ++It;
      continue;
    }
    BlockHooks.erase(It->second.Hook);
    CheckEngine(uc_ctl_remove_cache(Uc.get(), uint64_t(It->first), uint64_t(It->second.End)),
                "drop translated code");
    It = HookedRanges.erase(It);
    Removed = true;
  }
  if (!Removed) return;
  for (auto& [Address, B] : Blocks) {
    if (!B.Hooked) continue;
    if (B.Static)
      HookRange(Address, Address + B.Size, true);
    else
      B.Hooked = false;
  }
}

// Code written from the host (a debugger's patch, a restore): the engine
// drops what it translated from those bytes and the block engine its decode
// of the blocks over them; a run waiting in a callback restarts at EIP, so
// that even the block running now is translated afresh.
void GuestCpu::CodeChanged(uint32_t Address, size_t Length) {
  const uint64_t End = uint64_t(Address) + Length;
  CheckEngine(uc_ctl_remove_cache(Uc.get(), uint64_t(Address), End), "drop translated code");
  std::erase_if(Blocks, [&](const auto& B) { return B.first < End && uint64_t(B.first) + B.second.Size > Address; });
  ForgetBlocks();
  if (Emulating) Resync = true;
}

// The block's decode, made when it is new or translated anew with other
// bounds; the cache answers for the blocks entered again.
GuestCpu::Block& GuestCpu::FindBlock(uint32_t Address, uint32_t Size) {
  auto& Cached = BlockCache[Address % kBlockCacheSize];
  if (Cached.second == nullptr || Cached.first != Address) {
    auto [It, New] = Blocks.try_emplace(Address);
    if (New) It->second = Decode(Address, Size);
    Cached = {Address, &It->second};
  }
  Block& B = *Cached.second;
  if (B.Size != Size) B = Decode(Address, Size);
  return B;
}

}  // namespace pei

// The guest's blocks and comparisons as libFuzzer's feedback.
#include "GuestFeedback.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Image/PeImage.h"

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* Start, uint8_t* Stop);
void __sanitizer_cov_pcs_init(const uintptr_t* Begin, const uintptr_t* End);
void __sanitizer_weak_hook_memcmp(void* CallerPc, const void* S1, const void* S2, size_t N, int Result);
// The report stubs below, one table per operand width.
extern uint8_t pei_compare_stubs_1[], pei_compare_stubs_2[], pei_compare_stubs_4[], pei_compare_stubs_end[];
}

// libFuzzer keys a compare's value profile by its caller's PC, of which it
// keeps the low 9 bits: each site reports from a stub of its own, 512 per
// width, 15 bytes apart (coprime with 512, so every return address differs
// in those bits). A stub keeps the stack 16-byte aligned for the call.
asm(R"(
  .text
  .p2align 4
  .globl pei_compare_stubs_1, pei_compare_stubs_2, pei_compare_stubs_4, pei_compare_stubs_end
pei_compare_stubs_1:
  .rept 512
  subq $8, %rsp
  call __sanitizer_cov_trace_cmp1@PLT
  addq $8, %rsp
  ret
  nop
  .endr
pei_compare_stubs_2:
  .rept 512
  subq $8, %rsp
  call __sanitizer_cov_trace_cmp2@PLT
  addq $8, %rsp
  ret
  nop
  .endr
pei_compare_stubs_4:
  .rept 512
  subq $8, %rsp
  call __sanitizer_cov_trace_cmp4@PLT
  addq $8, %rsp
  ret
  nop
  .endr
pei_compare_stubs_end:
)");

namespace pei::fuzz {
namespace {

constexpr size_t kStubs = 512;
constexpr size_t kStubSize = 15;
constexpr int kSeenBits = 12;
constexpr int kSeenProbes = 8;
constexpr int kEverBits = 20;
constexpr uint32_t kReviewEvery = 4096;
constexpr uint32_t kQuietRuns = 16384;

// A group's compares are watched once code over them has run, until the
// group falls quiet.
enum GroupState : uint8_t { kNotReached, kWatched, kQuiet };

using Report1 = void (*)(uint8_t, uint8_t);
using Report2 = void (*)(uint16_t, uint16_t);
using Report4 = void (*)(uint32_t, uint32_t);

struct RegisterPart {
  GuestRegister Reg;
  uint8_t Shift;
};

bool RegisterOf(unsigned Id, RegisterPart& Out) {
  switch (Id) {
    case X86_REG_EAX: case X86_REG_AX: case X86_REG_AL: Out = {GuestRegister::Eax, 0}; return true;
    case X86_REG_ECX: case X86_REG_CX: case X86_REG_CL: Out = {GuestRegister::Ecx, 0}; return true;
    case X86_REG_EDX: case X86_REG_DX: case X86_REG_DL: Out = {GuestRegister::Edx, 0}; return true;
    case X86_REG_EBX: case X86_REG_BX: case X86_REG_BL: Out = {GuestRegister::Ebx, 0}; return true;
    case X86_REG_AH: Out = {GuestRegister::Eax, 8}; return true;
    case X86_REG_CH: Out = {GuestRegister::Ecx, 8}; return true;
    case X86_REG_DH: Out = {GuestRegister::Edx, 8}; return true;
    case X86_REG_BH: Out = {GuestRegister::Ebx, 8}; return true;
    case X86_REG_ESP: case X86_REG_SP: Out = {GuestRegister::Esp, 0}; return true;
    case X86_REG_EBP: case X86_REG_BP: Out = {GuestRegister::Ebp, 0}; return true;
    case X86_REG_ESI: case X86_REG_SI: Out = {GuestRegister::Esi, 0}; return true;
    case X86_REG_EDI: case X86_REG_DI: Out = {GuestRegister::Edi, 0}; return true;
    default: return false;
  }
}

bool OperandOf(const cs_x86_op& Op, SiteOperand& Out) {
  RegisterPart Part{};
  switch (Op.type) {
    case X86_OP_REG:
      if (!RegisterOf(Op.reg, Part)) return false;
      Out.What = SiteOperand::Kind::Register;
      Out.Reg = Part.Reg;
      Out.Shift = Part.Shift;
      return true;
    case X86_OP_IMM:
      Out.What = SiteOperand::Kind::Immediate;
      Out.Value = static_cast<uint32_t>(Op.imm);
      return true;
    case X86_OP_MEM:
      Out.What = SiteOperand::Kind::Memory;
      Out.Value = static_cast<uint32_t>(Op.mem.disp);
      Out.Scale = static_cast<uint8_t>(Op.mem.scale);
      if (Op.mem.base != X86_REG_INVALID) {
        if (!RegisterOf(Op.mem.base, Part)) return false;
        Out.HasBase = true;
        Out.Reg = Part.Reg;
      }
      if (Op.mem.index != X86_REG_INVALID) {
        if (!RegisterOf(Op.mem.index, Part)) return false;
        Out.HasIndex = true;
        Out.Index = Part.Reg;
      }
      return true;
    default: return false;
  }
}

bool SameRegister(const cs_x86& X) {
  return X.operands[0].type == X86_OP_REG && X.operands[1].type == X86_OP_REG && X.operands[0].reg == X.operands[1].reg;
}

// A site when the instruction compares two operands of one width; xor of a
// register with itself clears it and compares nothing.
bool SiteOf(const cs_insn& Insn, CompareSite& Out) {
  const bool Test = Insn.id == X86_INS_TEST;
  if (Insn.id != X86_INS_CMP && !Test && Insn.id != X86_INS_XOR) return false;
  const cs_x86& X = Insn.detail->x86;
  if (X.op_count != 2 || (Insn.id == X86_INS_XOR && SameRegister(X))) return false;
  const uint8_t Width = X.operands[0].size;
  if (Width != 1 && Width != 2 && Width != 4) return false;
  Out.Address = static_cast<uint32_t>(Insn.address);
  Out.Width = Width;
  Out.Masks = Test;
  return OperandOf(X.operands[0], Out.A) && OperandOf(X.operands[1], Out.B);
}

// A branch, call or return: the compares before it and after it are in
// different runs.
bool EndsRun(const cs_insn& Insn) {
  const cs_detail& D = *Insn.detail;
  for (uint8_t G = 0; G < D.groups_count; ++G)
    if (D.groups[G] == X86_GRP_JUMP || D.groups[G] == X86_GRP_CALL || D.groups[G] == X86_GRP_RET ||
        D.groups[G] == X86_GRP_BRANCH_RELATIVE)
      return true;
  return false;
}

std::vector<uint8_t> ReadImage(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read the module image " + Path);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<CompareSite> FindCompareSites(std::span<const uint8_t> Code, uint32_t Address) {
  csh Handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &Handle) != CS_ERR_OK) throw std::runtime_error("cannot open Capstone");
  cs_option(Handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_option(Handle, CS_OPT_SKIPDATA, CS_OPT_ON);
  cs_insn* Insns = nullptr;
  const size_t Count = cs_disasm(Handle, Code.data(), Code.size(), Address, 0, &Insns);
  std::vector<CompareSite> Sites;
  uint32_t Group = 0, Position = 0;
  for (size_t I = 0; I < Count; ++I) {
    CompareSite S;
    if (Insns[I].detail == nullptr) continue;
    if (SiteOf(Insns[I], S)) {
      S.Group = Group;
      S.Position = Position++;
      Sites.push_back(S);
    } else if (Position > 0 && EndsRun(Insns[I])) {
      ++Group;
      Position = 0;
    }
  }
  cs_free(Insns, Count);
  cs_close(&Handle);
  return Sites;
}

GuestFeedback::GuestFeedback(Platform& P, const std::string& ImagePath, bool Compares) : P(P) {
  if (pei_compare_stubs_end - pei_compare_stubs_1 != std::ptrdiff_t(3 * kStubs * kStubSize))
    throw std::logic_error("compare stubs not laid out as expected");
  const PeImage Image = ParseImage(ReadImage(ImagePath), ImagePath);
  const uint32_t Base = P.LoadedImages().front().Base;
  uint32_t Begin = UINT32_MAX, End = 0;
  for (const ImageSection& S : Image.Sections)
    if (S.HoldsCode()) {
      Begin = std::min(Begin, S.VirtualAddress);
      End = std::max(End, S.VirtualAddress + S.VirtualSize);
    }
  if (Begin >= End) throw std::runtime_error("the module image has no code");
  CodeBegin = Base + Begin;
  SeenPairs.assign(size_t{1} << kSeenBits, SeenSlot{});
  if (Compares) CompareSites = FindCompareSites(P.Read(CodeBegin, End - Begin), CodeBegin);
  for (const CompareSite& S : CompareSites) Addresses.push_back(S.Address);
  Entered.assign(End - Begin, 0);
  Quiet.assign(CompareSites.size(), 0);
  EverSeen.assign(size_t{1} << kEverBits, 0);
  // One counter per code byte (a block bumps the one of its first byte),
  // then per group one for each number of equal compares (1 to its size);
  // the PC table names a block's address, and a group's counters its sites'.
  for (uint32_t Offset = 0; Offset < End - Begin; ++Offset) PcTable.insert(PcTable.end(), {CodeBegin + Offset, 0});
  uint32_t Slots = End - Begin;
  for (const CompareSite& S : CompareSites) {
    if (S.Position == 0) {
      GroupSlot.push_back(Slots);
      GroupSize.push_back(0);
    }
    ++GroupSize.back();
    PcTable.insert(PcTable.end(), {S.Address, 0});
    ++Slots;
  }
  GroupState.assign(GroupSize.size(), kNotReached);
  BlockCounters.assign(Slots, 0);
  __sanitizer_cov_8bit_counters_init(BlockCounters.data(), BlockCounters.data() + BlockCounters.size());
  __sanitizer_cov_pcs_init(PcTable.data(), PcTable.data() + PcTable.size());
}

void GuestFeedback::OnBlock(uint32_t Address, uint32_t Size) {
  if (Address - CodeBegin < BlockCounters.size()) ++BlockCounters[Address - CodeBegin];
  if (Address - CodeBegin < Entered.size() && !Entered[Address - CodeBegin]) NoteFirstEntry(Address, Size);
}

// A block starting here ran for the first time: the groups with a compare
// in it are reached (and watched from the next run on).
void GuestFeedback::NoteFirstEntry(uint32_t Address, uint32_t Size) {
  Entered[Address - CodeBegin] = 1;
  auto It = std::lower_bound(Addresses.begin(), Addresses.end(), Address);
  for (; It != Addresses.end() && *It - Address < Size; ++It) {
    uint8_t& State = GroupState[CompareSites[static_cast<size_t>(It - Addresses.begin())].Group];
    if (State != kNotReached) continue;
    State = kWatched;
    GroupsReached = true;
  }
}

// The whole run of compares, each operand as its width's bytes (the guest's
// byte order), keyed by the address of its last compare.
void GuestFeedback::ReportGroup(const CompareSite& Last) {
  std::vector<uint8_t>& A = WholeLeft;
  std::vector<uint8_t>& B = WholeRight;
  A.clear();
  B.clear();
  const size_t First = static_cast<size_t>(&Last - CompareSites.data()) + 1 - GroupSize[Last.Group];
  for (size_t I = 0; I < GroupSize[Last.Group]; ++I) {
    const uint8_t Width = CompareSites[First + I].Width;
    A.insert(A.end(), Left.begin() + I * 4, Left.begin() + I * 4 + Width);
    B.insert(B.end(), Right.begin() + I * 4, Right.begin() + I * 4 + Width);
  }
  if (A != B)
    __sanitizer_weak_hook_memcmp(reinterpret_cast<void*>(uintptr_t{Last.Address}), A.data(), B.data(), A.size(), 1);
}

bool GuestFeedback::StartRun() {
  if (++Run == 0) {  // the run numbers wrapped: no slot may pass for this run's
    std::fill(SeenPairs.begin(), SeenPairs.end(), SeenSlot{});
    Run = 1;
  }
  LastSite = SIZE_MAX;
  const bool Review = Run % kReviewEvery == 0;
  if (!Review && !GroupsReached) return false;
  GroupsReached = false;
  const std::vector<uint32_t> Before = Watched;
  if (Review) DropQuietGroups();
  WatchGroupsThatRan();
  return Watched != Before;
}

// The compares of the groups reached and not quiet, ascending.
void GuestFeedback::WatchGroupsThatRan() {
  Watched.clear();
  for (size_t I = 0; I < CompareSites.size(); ++I)
    if (GroupState[CompareSites[I].Group] == kWatched) Watched.push_back(Addresses[I]);
}

// Groups each of whose sites has run in kQuietRuns runs since it last gave a
// new pair.
void GuestFeedback::DropQuietGroups() {
  for (size_t First = 0; First < CompareSites.size();) {
    const uint32_t Group = CompareSites[First].Group;
    const size_t End = First + GroupSize[Group];
    bool Silent = true;
    for (size_t I = First; I < End; ++I) Silent = Silent && Quiet[I] > kQuietRuns;
    if (Silent && GroupState[Group] == kWatched) GroupState[Group] = kQuiet;
    First = End;
  }
}

// A pair no run gave this site before; a full table takes every pair as new.
bool GuestFeedback::NeverSeen(uint64_t Key) {
  const uint64_t Stored = Key | 1;  // 0 marks a free slot
  size_t Slot = static_cast<size_t>((Key * 0x9E3779B97F4A7C15ull) >> (64 - kEverBits));
  for (int Probe = 0; Probe < kSeenProbes; ++Probe, Slot = (Slot + 1) & (EverSeen.size() - 1)) {
    if (EverSeen[Slot] == Stored) return false;
    if (EverSeen[Slot] == 0) {
      EverSeen[Slot] = Stored;
      return true;
    }
  }
  return true;
}

// A site's operands not yet reported in this run: a loop over the module's
// own constants (a format string's characters) repeats the same pairs and
// would crowd the few compares libFuzzer keeps for its mutations out of the
// input's. An open-addressed table whose slots count for the run that
// wrote them; when the probe finds no room the pair is reported.
bool GuestFeedback::FirstSeen(size_t Site, uint32_t A, uint32_t B) {
  const uint64_t Key = (uint64_t(A) << 32 | B) ^ (uint64_t(Site) * 0x9E3779B97F4A7C15ull);
  const bool New = FirstInRun(Key);
  if (New) Quiet[Site] = NeverSeen(Key) ? 0 : Quiet[Site] + 1;
  return New;
}

bool GuestFeedback::FirstInRun(uint64_t Key) {
  size_t Slot = static_cast<size_t>((Key * 0xD6E8FEB86659FD93ull) >> (64 - kSeenBits));
  for (int Probe = 0; Probe < kSeenProbes; ++Probe, Slot = (Slot + 1) & (SeenPairs.size() - 1)) {
    SeenSlot& S = SeenPairs[Slot];
    if (S.Run != Run) {
      S = {Key, Run};
      return true;
    }
    if (S.Key == Key) return false;
  }
  return true;
}

bool GuestFeedback::Value(const SiteOperand& O, uint8_t Width, uint32_t& Out) const {
  const uint32_t Mask = Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
  switch (O.What) {
    case SiteOperand::Kind::Immediate: Out = O.Value & Mask; return true;
    case SiteOperand::Kind::Register: Out = (P.ReadRegister(O.Reg) >> O.Shift) & Mask; return true;
    case SiteOperand::Kind::Memory: {
      uint32_t Address = O.Value;
      if (O.HasBase) Address += P.ReadRegister(O.Reg);
      if (O.HasIndex) Address += P.ReadRegister(O.Index) * O.Scale;
      uint8_t Bytes[4] = {};
      if (!P.TryRead(Address, std::span(Bytes, Width))) return false;  // it faults: the platform's guard says so
      Out = 0;
      std::memcpy(&Out, Bytes, Width);  // little-endian host, as the guest
      return true;
    }
  }
  return false;
}

void GuestFeedback::OnInstruction(uint32_t Address, uint32_t) {
  const auto It = std::lower_bound(Addresses.begin(), Addresses.end(), Address);
  if (It == Addresses.end() || *It != Address) return;
  const size_t Index = static_cast<size_t>(It - Addresses.begin());
  const CompareSite& S = CompareSites[Index];
  uint32_t A = 0, B = 0;
  if (!Value(S.A, S.Width, A) || !Value(S.B, S.Width, B)) return;
  if (S.Masks) {
    A &= B;
    B = 0;
  }
  // Entered at its first compare, or on from the one before: the count of
  // the group goes on; else it starts here.
  if (S.Position == 0 || LastSite != Index - 1) {
    EqualInGroup = 0;
    Left.clear();
    Right.clear();
  }
  LastSite = Index;
  if (A == B) ++BlockCounters[GroupSlot[S.Group] + EqualInGroup++];
  const uint32_t Size = GroupSize[S.Group];
  if (Size > 1 && Left.size() == S.Position * size_t{4}) {
    Left.insert(Left.end(), reinterpret_cast<const uint8_t*>(&A), reinterpret_cast<const uint8_t*>(&A) + 4);
    Right.insert(Right.end(), reinterpret_cast<const uint8_t*>(&B), reinterpret_cast<const uint8_t*>(&B) + 4);
    if (S.Position + 1 == Size) ReportGroup(S);
  }
  if (!FirstSeen(Index, A, B)) return;
  const size_t Stub = (Index % kStubs) * kStubSize;
  switch (S.Width) {
    case 1: reinterpret_cast<Report1>(pei_compare_stubs_1 + Stub)(uint8_t(A), uint8_t(B)); break;
    case 2: reinterpret_cast<Report2>(pei_compare_stubs_2 + Stub)(uint16_t(A), uint16_t(B)); break;
    default: reinterpret_cast<Report4>(pei_compare_stubs_4 + Stub)(A, B); break;
  }
}

}  // namespace pei::fuzz

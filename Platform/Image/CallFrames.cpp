// The frame analysis: each function followed over its paths with what is
// known of ESP and EBP relative to the CFA, and of the callee-saved
// registers, at each instruction; see CallFrames.h.
#include "CallFrames.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "ByteOrder.h"
#include "ImageParsing.h"

namespace pei {
namespace {

constexpr uint16_t kCoffFunctionType = 0x20;  // IMAGE_SYM_DTYPE_FUNCTION << 4
constexpr uint32_t kCoffSymbolSize = 18;
constexpr uint32_t kCoffPointerToSymbolTable = 8;
constexpr uint32_t kCoffNumberOfSymbols = 12;

// Registers a function must give back as it found them (cdecl on IA32).
constexpr std::array<DwarfRegister, 4> kCalleeSaved = {DwarfRegister::Ebx, DwarfRegister::Ebp, DwarfRegister::Esi,
                                                        DwarfRegister::Edi};

std::optional<DwarfRegister> FromCapstone(unsigned Reg) {
  switch (Reg) {
    case X86_REG_EAX: return DwarfRegister::Eax;
    case X86_REG_ECX: return DwarfRegister::Ecx;
    case X86_REG_EDX: return DwarfRegister::Edx;
    case X86_REG_EBX: return DwarfRegister::Ebx;
    case X86_REG_ESP: return DwarfRegister::Esp;
    case X86_REG_EBP: return DwarfRegister::Ebp;
    case X86_REG_ESI: return DwarfRegister::Esi;
    case X86_REG_EDI: return DwarfRegister::Edi;
    // The partial registers write their full register.
    case X86_REG_AX: case X86_REG_AL: case X86_REG_AH: return DwarfRegister::Eax;
    case X86_REG_CX: case X86_REG_CL: case X86_REG_CH: return DwarfRegister::Ecx;
    case X86_REG_DX: case X86_REG_DL: case X86_REG_DH: return DwarfRegister::Edx;
    case X86_REG_BX: case X86_REG_BL: case X86_REG_BH: return DwarfRegister::Ebx;
    case X86_REG_SP: return DwarfRegister::Esp;
    case X86_REG_BP: return DwarfRegister::Ebp;
    case X86_REG_SI: return DwarfRegister::Esi;
    case X86_REG_DI: return DwarfRegister::Edi;
    default: return std::nullopt;
  }
}

size_t Index(DwarfRegister R) { return static_cast<size_t>(R); }

// What is known at an instruction's start.
struct State {
  std::optional<int32_t> Esp;  // CFA - ESP
  std::optional<int32_t> Ebp;  // CFA - EBP, while EBP holds a frame pointer
  std::array<std::optional<int32_t>, kDwarfGeneralRegisters> Saved{};  // CFA - slot
  std::array<bool, kDwarfGeneralRegisters> Changed{};  // no longer the caller's value
  bool operator==(const State&) const = default;
};

// What holds on both paths.
State Meet(const State& A, const State& B) {
  State M;
  if (A.Esp == B.Esp) M.Esp = A.Esp;
  if (A.Ebp == B.Ebp) M.Ebp = A.Ebp;
  for (size_t R = 0; R < kDwarfGeneralRegisters; ++R) {
    M.Changed[R] = A.Changed[R] || B.Changed[R];
    if (A.Saved[R] == B.Saved[R]) M.Saved[R] = A.Saved[R];
  }
  return M;
}

struct Decoded {
  uint32_t Rva = 0;
  uint32_t Size = 0;
  unsigned Id = 0;
  std::string Text;
  cs_x86 X{};
  bool IsJump = false, IsCall = false, IsReturn = false;
  std::vector<DwarfRegister> Written;
};

struct CapstoneCloser {
  void operator()(csh* H) const {
    cs_close(H);
    delete H;
  }
};

class Analyzer {
 public:
  Analyzer(const PeImage& Image, std::vector<CodeFunction> Functions) : Image(Image) {
    auto* H = new csh(0);
    if (cs_open(CS_ARCH_X86, CS_MODE_32, H) != CS_ERR_OK) {
      delete H;
      throw InputError("the disassembler could not be opened");
    }
    Handle.reset(H);
    cs_option(*Handle, CS_OPT_DETAIL, CS_OPT_ON);
    std::sort(Functions.begin(), Functions.end(), [](const auto& A, const auto& B) { return A.Rva < B.Rva; });
    for (const CodeFunction& F : Functions)
      if (CodeSection(F.Rva) && (Starts.empty() || Starts.back().Rva != F.Rva)) Starts.push_back(F);
    for (const uint32_t Fixup : Image.HighLowFixups) Fixups.insert(Fixup);
  }

  std::vector<FunctionFrames> Run() {
    FindReturns();
    std::vector<FunctionFrames> Out;
    for (size_t I = 0; I < Starts.size(); ++I) Out.push_back(Follow(I));
    return Out;
  }

 private:
  const ImageSection* CodeSection(uint32_t Rva) const {
    for (const ImageSection& S : Image.Sections)
      if (S.HoldsCode() && Rva >= S.VirtualAddress && Rva - S.VirtualAddress < std::min(S.VirtualSize, S.RawSize))
        return &S;
    return nullptr;
  }

  // [Begin, End) of function I: up to the next function or its section's end.
  uint32_t EndOf(size_t I) const {
    const ImageSection* S = CodeSection(Starts[I].Rva);
    uint32_t End = S->VirtualAddress + std::min(S->VirtualSize, S->RawSize);
    if (I + 1 < Starts.size() && Starts[I + 1].Rva < End) End = Starts[I + 1].Rva;
    return End;
  }

  std::optional<size_t> FunctionStartingAt(uint32_t Rva) const {
    const auto It = std::lower_bound(Starts.begin(), Starts.end(), Rva, [](const auto& F, uint32_t R) { return F.Rva < R; });
    if (It == Starts.end() || It->Rva != Rva) return std::nullopt;
    return static_cast<size_t>(It - Starts.begin());
  }

  const Decoded& Decode(uint32_t Rva, size_t Function) {
    if (const auto It = Cache.find(Rva); It != Cache.end()) return It->second;
    const ImageSection* S = CodeSection(Rva);
    if (S == nullptr) Fail(Function, Rva, "runs outside the code");
    const uint32_t End = S->VirtualAddress + std::min(S->VirtualSize, S->RawSize);
    const uint8_t* Bytes = Image.File.data() + S->RawOffset + (Rva - S->VirtualAddress);
    cs_insn* Insn = nullptr;
    if (cs_disasm(*Handle, Bytes, End - Rva, Image.ImageBase + uint64_t(Rva), 1, &Insn) != 1)
      Fail(Function, Rva, "holds bytes that are no instruction");
    Decoded D;
    D.Rva = Rva;
    D.Size = Insn->size;
    D.Id = Insn->id;
    D.Text = std::string(Insn->mnemonic) + (Insn->op_str[0] ? " " : "") + Insn->op_str;
    D.X = Insn->detail->x86;
    for (uint8_t G = 0; G < Insn->detail->groups_count; ++G) {
      D.IsJump |= Insn->detail->groups[G] == X86_GRP_JUMP;
      D.IsCall |= Insn->detail->groups[G] == X86_GRP_CALL;
      D.IsReturn |= Insn->detail->groups[G] == X86_GRP_RET || Insn->detail->groups[G] == X86_GRP_IRET;
    }
    cs_regs Read, Written;
    uint8_t ReadCount = 0, WrittenCount = 0;
    if (cs_regs_access(*Handle, Insn, Read, &ReadCount, Written, &WrittenCount) != CS_ERR_OK) {
      cs_free(Insn, 1);
      Fail(Function, Rva, "has an instruction whose registers are not known");
    }
    for (uint8_t W = 0; W < WrittenCount; ++W)
      if (const auto R = FromCapstone(Written[W])) D.Written.push_back(*R);
    cs_free(Insn, 1);
    return Cache.emplace(Rva, std::move(D)).first->second;
  }

  [[noreturn]] void Fail(size_t Function, uint32_t Rva, const std::string& Problem) const {
    throw InputError("function " + Starts[Function].Name + " at RVA " + Hex(Starts[Function].Rva) + ": " + Problem +
                     " (at RVA " + Hex(Rva) + ")");
  }

  bool OperandIsReg(const Decoded& D, int N, unsigned Reg) const {
    return D.X.op_count > N && D.X.operands[N].type == X86_OP_REG && D.X.operands[N].reg == Reg;
  }
  std::optional<uint32_t> DirectTarget(const Decoded& D) const {
    if (D.X.op_count != 1 || D.X.operands[0].type != X86_OP_IMM) return std::nullopt;
    return static_cast<uint32_t>(D.X.operands[0].imm - int64_t(Image.ImageBase));
  }
  bool Unconditional(const Decoded& D) const { return D.Id == X86_INS_JMP || D.Id == X86_INS_LJMP; }
  bool Stops(const Decoded& D) const {
    return D.Id == X86_INS_INT3 || D.Id == X86_INS_UD2 || D.Id == X86_INS_HLT;
  }

  // The entries of a jump table `jmp [table + reg*4]`: consecutive
  // relocated words from the table's start that point into the function.
  std::optional<std::vector<uint32_t>> JumpTable(const Decoded& D, size_t Function) const {
    if (D.X.op_count != 1 || D.X.operands[0].type != X86_OP_MEM) return std::nullopt;
    const x86_op_mem& M = D.X.operands[0].mem;
    if (M.base != X86_REG_INVALID || M.index == X86_REG_INVALID || M.scale != 4) return std::nullopt;
    const uint32_t Table = static_cast<uint32_t>(M.disp) - Image.ImageBase;
    std::vector<uint32_t> Targets;
    for (uint32_t At = Table; Fixups.count(At) != 0; At += 4) {
      const auto Word = ReadWord(At);
      if (!Word) break;
      const uint32_t Target = *Word - Image.ImageBase;
      if (Target < Starts[Function].Rva || Target >= EndOf(Function)) break;
      Targets.push_back(Target);
    }
    if (Targets.empty()) return std::nullopt;
    return Targets;
  }

  std::optional<uint32_t> ReadWord(uint32_t Rva) const {
    for (const ImageSection& S : Image.Sections)
      if (Rva >= S.VirtualAddress && uint64_t(Rva) + 4 <= uint64_t(S.VirtualAddress) + S.RawSize)
        return Get32(Image.File, S.RawOffset + (Rva - S.VirtualAddress));
    return std::nullopt;
  }

  // Which functions return, and how many argument bytes their `ret N`
  // pops: followed without the stack, until no more are found not to return.
  void FindReturns() {
    Returns.assign(Starts.size(), true);
    Pops.assign(Starts.size(), 0);
    for (bool Again = true; Again;) {
      Again = false;
      for (size_t I = 0; I < Starts.size(); ++I) {
        if (!Returns[I]) continue;
        std::optional<uint32_t> Popped;
        bool Leaves = false;
        std::set<uint32_t> Seen;
        std::vector<uint32_t> Work{Starts[I].Rva};
        const uint32_t End = EndOf(I);
        while (!Work.empty()) {
          const uint32_t At = Work.back();
          Work.pop_back();
          if (At < Starts[I].Rva || At >= End || !Seen.insert(At).second) continue;
          const Decoded& D = Decode(At, I);
          if (D.IsReturn) {
            const uint32_t N = D.X.op_count == 1 && D.X.operands[0].type == X86_OP_IMM ? uint32_t(D.X.operands[0].imm) : 0;
            if (Popped && *Popped != N) Fail(I, At, "returns popping " + std::to_string(N) + " bytes here and " +
                                                        std::to_string(*Popped) + " elsewhere");
            Popped = N;
            continue;
          }
          if (Stops(D)) continue;
          if (D.IsJump) {
            const auto T = DirectTarget(D);
            if (T && *T >= Starts[I].Rva && *T < End) Work.push_back(*T);
            else if (const auto Table = T ? std::nullopt : JumpTable(D, I)) Work.insert(Work.end(), Table->begin(), Table->end());
            else Leaves = true;  // a tail call
            if (!Unconditional(D)) Work.push_back(At + D.Size);
            continue;
          }
          if (D.IsCall) {
            const auto T = DirectTarget(D);
            const auto Callee = T ? FunctionStartingAt(*T) : std::nullopt;
            if (Callee && !Returns[*Callee]) continue;
          }
          Work.push_back(At + D.Size);
        }
        if (!Popped && !Leaves) {
          Returns[I] = false;
          Again = true;
        }
        Pops[I] = Popped.value_or(0);
      }
    }
  }

  // The state after D, from the state before it.
  State Step(const Decoded& D, const State& In, size_t Function) const {
    State S = In;
    const bool Is32 = D.X.prefix[2] != 0x66;
    auto Moved = [&](int32_t Delta) {  // ESP += Delta
      if (S.Esp) S.Esp = *S.Esp - Delta;
    };
    bool EspDone = false, EbpDone = false;
    switch (D.Id) {
      case X86_INS_PUSH:
        if (!Is32) break;
        Moved(-4);
        EspDone = true;
        if (D.X.operands[0].type == X86_OP_REG)
          if (const auto R = FromCapstone(D.X.operands[0].reg); R && !In.Changed[Index(*R)] && !In.Saved[Index(*R)] && S.Esp)
            S.Saved[Index(*R)] = *S.Esp;
        break;
      case X86_INS_POP:
        if (!Is32 || OperandIsReg(D, 0, X86_REG_ESP)) break;
        Moved(4);
        EspDone = true;
        if (D.X.operands[0].type == X86_OP_REG)
          if (const auto R = FromCapstone(D.X.operands[0].reg)) {
            const size_t I = Index(*R);
            if (In.Esp && In.Saved[I] == In.Esp) {  // the caller's value back
              S.Saved[I].reset();
              S.Changed[I] = false;
            } else {
              S.Changed[I] = true;
            }
            if (*R == DwarfRegister::Ebp) S.Ebp.reset();
            EbpDone = *R == DwarfRegister::Ebp;
          }
        break;
      case X86_INS_PUSHFD: Moved(-4); EspDone = true; break;
      case X86_INS_POPFD: Moved(4); EspDone = true; break;
      case X86_INS_PUSHAL: Moved(-32); EspDone = true; break;
      case X86_INS_CALL: EspDone = true; break;  // handled by the caller of Step
      case X86_INS_ADD:
      case X86_INS_SUB:
        if (OperandIsReg(D, 0, X86_REG_ESP) && D.X.op_count == 2 && D.X.operands[1].type == X86_OP_IMM) {
          const int64_t V = D.X.operands[1].imm;
          Moved(static_cast<int32_t>(D.Id == X86_INS_ADD ? V : -V));
          EspDone = true;
        }
        break;
      case X86_INS_LEA:
        if (OperandIsReg(D, 0, X86_REG_ESP) && D.X.operands[1].mem.index == X86_REG_INVALID) {
          const x86_op_mem& M = D.X.operands[1].mem;
          if (M.base == X86_REG_ESP) Moved(static_cast<int32_t>(M.disp));
          else if (M.base == X86_REG_EBP && In.Ebp) S.Esp = *In.Ebp - static_cast<int32_t>(M.disp);
          else S.Esp.reset();
          EspDone = true;
        }
        break;
      case X86_INS_MOV:
        if (OperandIsReg(D, 0, X86_REG_ESP) && OperandIsReg(D, 1, X86_REG_EBP)) {
          S.Esp = In.Ebp;
          EspDone = true;
        } else if (OperandIsReg(D, 0, X86_REG_EBP) && OperandIsReg(D, 1, X86_REG_ESP)) {
          S.Ebp = In.Esp;
          S.Changed[Index(DwarfRegister::Ebp)] = true;
          EbpDone = true;
        }
        break;
      case X86_INS_LEAVE:
        S.Esp = In.Ebp ? std::optional<int32_t>(*In.Ebp - 4) : std::nullopt;
        S.Ebp.reset();
        if (In.Ebp && In.Saved[Index(DwarfRegister::Ebp)] == In.Ebp) {
          S.Saved[Index(DwarfRegister::Ebp)].reset();
          S.Changed[Index(DwarfRegister::Ebp)] = false;
        } else {
          S.Changed[Index(DwarfRegister::Ebp)] = true;
        }
        EspDone = EbpDone = true;
        break;
      default: break;
    }
    for (const DwarfRegister R : D.Written) {
      if (R == DwarfRegister::Esp) {
        if (!EspDone) S.Esp.reset();
        continue;
      }
      if (R == DwarfRegister::Ebp && EbpDone) continue;
      if (D.Id == X86_INS_POP && D.X.operands[0].type == X86_OP_REG && FromCapstone(D.X.operands[0].reg) == R) continue;
      if (R == DwarfRegister::Ebp) S.Ebp.reset();
      S.Changed[Index(R)] = true;
    }
    for (const DwarfRegister R : kCalleeSaved) {
      const size_t I = Index(R);
      if (S.Saved[I] && S.Esp && *S.Saved[I] > *S.Esp) S.Saved[I].reset();  // its slot is below ESP now
    }
    return S;
  }

  static const char* RegisterName(DwarfRegister R) {
    static constexpr const char* kNames[] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
    return kNames[Index(R)];
  }

  FrameRow RowOf(const State& S, uint32_t Rva, size_t Function, const Decoded& D) const {
    FrameRow Row;
    Row.Rva = Rva;
    if (S.Esp) {
      Row.CfaRegister = DwarfRegister::Esp;
      Row.CfaOffset = *S.Esp;
    } else if (S.Ebp) {
      Row.CfaRegister = DwarfRegister::Ebp;
      Row.CfaOffset = *S.Ebp;
    } else {
      Fail(Function, Rva, "neither ESP nor a frame pointer tells the frame at " + D.Text);
    }
    for (const DwarfRegister R : kCalleeSaved) {
      Row.Saved[Index(R)] = S.Saved[Index(R)];
      Row.Lost[Index(R)] = S.Changed[Index(R)] && !S.Saved[Index(R)];
      if (Row.Saved[Index(R)] && *Row.Saved[Index(R)] % 4 != 0)
        Fail(Function, Rva, std::string(RegisterName(R)) + " is kept at an offset the table cannot hold");
    }
    return Row;
  }

  void RequireEntryStack(const State& S, size_t Function, const Decoded& D, const char* What) const {
    if (S.Esp != 4)
      Fail(Function, D.Rva, std::string(What) + " with ESP not at the return address (" + D.Text + ")");
  }

  FunctionFrames Follow(size_t I) {
    const uint32_t Begin = Starts[I].Rva, End = EndOf(I);
    std::map<uint32_t, State> In;
    State Entry;
    Entry.Esp = 4;
    In[Begin] = Entry;
    std::deque<uint32_t> Work{Begin};
    auto Reach = [&](uint32_t To, const State& S, const Decoded& From) {
      if (To < Begin || To >= End) Fail(I, From.Rva, "runs past its end (" + From.Text + ")");
      const auto It = In.find(To);
      if (It == In.end()) {
        In.emplace(To, S);
      } else {
        const State M = Meet(It->second, S);
        if (M == It->second) return;
        It->second = M;
      }
      Work.push_back(To);
    };
    while (!Work.empty()) {
      const uint32_t At = Work.front();
      Work.pop_front();
      const State S = In.at(At);
      const Decoded& D = Decode(At, I);
      RowOf(S, At, I, D);  // fails here when the frame is not known
      if (D.IsReturn) {
        if (D.Id != X86_INS_RET) Fail(I, At, "returns by " + D.Text);
        RequireEntryStack(S, I, D, "returns");
        continue;
      }
      if (Stops(D)) continue;
      const State Out = Step(D, S, I);
      if (D.IsJump) {
        const auto T = DirectTarget(D);
        if (T && *T >= Begin && *T < End) {
          Reach(*T, Out, D);
        } else if (const auto Table = T ? std::nullopt : JumpTable(D, I)) {
          for (const uint32_t Target : *Table) Reach(Target, Out, D);
        } else if (T && !FunctionStartingAt(*T)) {
          Fail(I, At, "jumps into the middle of other code (" + D.Text + ")");
        } else {
          RequireEntryStack(Out, I, D, "leaves by a tail call");
        }
        if (!Unconditional(D)) Reach(At + D.Size, Out, D);
        continue;
      }
      if (D.IsCall) {
        const auto T = DirectTarget(D);
        State After = Out;
        if (T && *T == At + D.Size && !FunctionStartingAt(*T)) {  // a call to the next instruction: a push of its address
          if (After.Esp) After.Esp = *After.Esp + 4;
          Reach(*T, After, D);
          continue;
        }
        const auto Callee = T ? FunctionStartingAt(*T) : std::nullopt;
        if (T && !Callee) Fail(I, At, "calls into the middle of other code (" + D.Text + ")");
        if (Callee && !Returns[*Callee]) continue;
        if (Callee && After.Esp) After.Esp = *After.Esp - static_cast<int32_t>(Pops[*Callee]);
        Reach(At + D.Size, After, D);
        continue;
      }
      Reach(At + D.Size, Out, D);
    }

    FunctionFrames F;
    F.Name = Starts[I].Name;
    F.Begin = Begin;
    F.End = Begin;
    for (const auto& [At, S] : In) {
      const Decoded& D = Decode(At, I);
      const FrameRow Row = RowOf(S, At, I, D);
      if (F.Rows.empty() || !F.Rows.back().SameFrame(Row)) F.Rows.push_back(Row);
      F.End = std::max(F.End, At + D.Size);
    }
    return F;
  }

  const PeImage& Image;
  std::unique_ptr<csh, CapstoneCloser> Handle;
  std::vector<CodeFunction> Starts;
  std::set<uint32_t> Fixups;
  std::map<uint32_t, Decoded> Cache;
  std::vector<bool> Returns;
  std::vector<uint32_t> Pops;
};

}  // namespace

std::vector<FunctionFrames> AnalyzeCallFrames(const PeImage& Image, std::vector<CodeFunction> Functions) {
  return Analyzer(Image, std::move(Functions)).Run();
}

std::vector<CodeFunction> FunctionSymbols(const PeImage& Image, const std::string& Name) {
  const uint32_t Coff = Get32(Image.File, image::kDosLfanewOffset) + 4;
  const uint64_t Symbols = Get32(Image.File, Coff + kCoffPointerToSymbolTable);
  const uint64_t Count = Get32(Image.File, Coff + kCoffNumberOfSymbols);
  const uint64_t Strings = Symbols + Count * kCoffSymbolSize;
  if (Symbols == 0 || Strings + 4 > Image.File.size())
    throw InputError(Name + ": has no symbol table to find its functions in");
  std::vector<CodeFunction> Out;
  for (uint64_t I = 0; I < Count; ++I) {
    const uint64_t At = Symbols + I * kCoffSymbolSize;
    const uint32_t Value = Get32(Image.File, At + 8);
    const int16_t Section = static_cast<int16_t>(Get16(Image.File, At + 12));
    const uint16_t Type = Get16(Image.File, At + 14);
    const uint8_t Aux = Image.File[At + 17];
    if (Type == kCoffFunctionType && Section >= 1 && size_t(Section) <= Image.Sections.size()) {
      std::string SymbolName;
      if (Get32(Image.File, At) == 0) {
        const uint64_t From = Strings + Get32(Image.File, At + 4);
        for (uint64_t C = From; C < Image.File.size() && Image.File[C] != 0; ++C) SymbolName.push_back(char(Image.File[C]));
      } else {
        for (int C = 0; C < 8 && Image.File[At + C] != 0; ++C) SymbolName.push_back(char(Image.File[At + C]));
      }
      Out.push_back({SymbolName, Image.Sections[Section - 1].VirtualAddress + Value});
    }
    I += Aux;
  }
  return Out;
}

}  // namespace pei

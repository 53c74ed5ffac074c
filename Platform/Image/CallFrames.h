// Call frames of an IA32 image's code, computed from the code itself: for
// every instruction of every function, the canonical frame address (CFA, the
// value ESP had before the call that entered the function) as a register
// plus an offset, and where the callee-saved registers the function pushed
// are kept. The return address is always at CFA-4.
//
// Each function is followed from its first instruction through every path
// the code can take (jumps, jump tables, calls that return), with ESP known
// relative to the CFA from how each instruction moves it. A function that
// realigns ESP (`and esp, -N`) has its rows from the frame pointer it set up
// (`mov ebp, esp` at a known offset). Where neither tells the CFA, or two
// paths reach an instruction with different frames, the analysis fails
// naming the function and the instruction rather than give a wrong row.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PeImage.h"

namespace pei {

// DWARF register numbers of IA32 (System V i386 psABI).
enum class DwarfRegister : uint8_t { Eax = 0, Ecx = 1, Edx = 2, Ebx = 3, Esp = 4, Ebp = 5, Esi = 6, Edi = 7, Eip = 8 };
inline constexpr size_t kDwarfGeneralRegisters = 8;

struct CodeFunction {
  std::string Name;      // as the symbol table has it
  uint32_t Rva = 0;      // its first instruction
};

// The frame from one instruction on: CFA = CfaRegister + CfaOffset; a saved
// register at CFA - Saved[R]; a Lost register no longer holds the caller's
// value and it is kept nowhere (code that breaks the calling convention).
struct FrameRow {
  uint32_t Rva = 0;
  DwarfRegister CfaRegister = DwarfRegister::Esp;
  int32_t CfaOffset = 4;
  std::array<std::optional<int32_t>, kDwarfGeneralRegisters> Saved{};
  std::array<bool, kDwarfGeneralRegisters> Lost{};
  bool SameFrame(const FrameRow& O) const {
    return CfaRegister == O.CfaRegister && CfaOffset == O.CfaOffset && Saved == O.Saved && Lost == O.Lost;
  }
};

struct FunctionFrames {
  std::string Name;
  uint32_t Begin = 0, End = 0;  // RVAs of its reachable code: [Begin, End)
  std::vector<FrameRow> Rows;   // ascending; a row where the frame changes, the first at Begin
  bool Outermost = false;       // no caller to unwind to: the return address is undefined throughout
};

// The frames of every function of Image (functions sorted or not; each
// distinct RVA in a code section). InputError naming the function when its
// frame cannot be told.
std::vector<FunctionFrames> AnalyzeCallFrames(const PeImage& Image, std::vector<CodeFunction> Functions);

// The function symbols (COFF type 0x20) of an image's symbol table, as RVAs.
std::vector<CodeFunction> FunctionSymbols(const PeImage& Image, const std::string& Name);

// A .debug_frame section for code linked at ImageBase: one CIE (CFA = ESP+4,
// return address at CFA-4) and one FDE per function. An entry function's
// return address stays defined: `finish` from it lands where its caller
// (the platform, or a PEI core) called it. An Outermost function's FDE
// makes its return address undefined: gdb's backtrace ends there.
std::vector<uint8_t> EncodeDebugFrame(const std::vector<FunctionFrames>& Functions, uint32_t ImageBase);

}  // namespace pei

// A symbol file for code that has no image of its own (the platform's
// thunks): an ELF32 i386 file that gdb loads with add-symbol-file, holding
// one function symbol and the call frames of an address range, and no code
// bytes (its one section takes no file space).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CallFrames.h"

namespace pei {

struct SymbolFileContents {
  std::string Function;                         // the function symbol's name
  uint32_t FunctionBegin = 0, FunctionEnd = 0;  // its addresses: [Begin, End)
  std::vector<FunctionFrames> Frames;           // at their addresses (image base 0)
  uint32_t SectionBegin = 0, SectionEnd = 0;    // the code section, holding both
};

// The file's bytes: the function as a global STT_FUNC symbol in a
// SHT_NOBITS .text section, the frames as .debug_frame (EncodeDebugFrame).
std::vector<uint8_t> WriteSymbolFile(const SymbolFileContents& C);

}  // namespace pei

// Instructions per function of one call into the guest, by the map symbols
// of the loaded images: each function's own instructions (self) and those
// executed while it was on the call stack, its callees' included (inclusive).
//
// The call stack is followed from the instructions themselves: a call whose
// next instruction is not the one behind it enters a function, a return
// leaves one, and a jump into another function continues the caller's call
// there (a tail call). A call that comes straight back went to a service of
// the platform. Unicorn reports each iteration of a rep-prefixed instruction
// as one instruction, and so does the profile.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Emulator/Platform.h"

namespace pei::tool {

struct FunctionFigures {
  std::string Name;  // the symbol's name in source
  uint64_t Self = 0;
  uint64_t Inclusive = 0;
};

class FunctionProfiler : public RunObserver {
 public:
  // Counts the instructions of every call of Root (a map name, as Call takes
  // it) and of what it calls; other code is not counted.
  FunctionProfiler(const Platform& P, std::string_view Root);

  bool WantsInstructions() const override { return true; }
  void OnInstruction(uint32_t Address, uint32_t Size) override;

  // Every function that ran, by inclusive count, largest first (then by name).
  std::vector<FunctionFigures> Figures() const;
  uint64_t Total() const { return Counted; }

 private:
  enum class Kind { Other, Call, Return };
  struct Function {
    std::string Name;
    uint32_t Begin = 0;
    uint64_t Self = 0, Inclusive = 0;
    uint64_t LastCounted = 0;  // the instruction it was last counted inclusive for
  };
  struct Frame {
    size_t Function = 0;
    bool TailCall = false;  // reached by a jump: its return also ends the frame below
  };

  size_t FunctionAt(uint32_t Address) const;  // index into Functions, or npos
  Kind KindOf(uint32_t Address, uint32_t Size);

  const Platform& Emu;
  uint32_t RootAddress = 0;
  std::vector<Function> Functions;  // by ascending address
  std::vector<Frame> Frames;
  std::map<uint32_t, Kind> Kinds;
  uint32_t PreviousEnd = 0;
  Kind Previous = Kind::Other;
  uint64_t Counted = 0;
};

}  // namespace pei::tool

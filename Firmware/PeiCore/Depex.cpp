// PEI dependency expressions: a stack program over the PPIs installed so
// far. PUSH <GUID> pushes whether a PPI of that GUID is installed; AND, OR
// and NOT combine; TRUE and FALSE push constants; END, the last byte, ends
// with exactly one value on the stack.
//
// BEFORE <GUID> and AFTER <GUID> order a file relative to another one. They
// are taken only as the whole expression, "BEFORE|AFTER <GUID> END", and
// then count as TRUE: this core dispatches in volume order and keeps no
// ordering hints. Anywhere else they make the expression malformed, as does
// anything incomplete or unknown; a malformed expression never holds.
#include "PeiCore.h"

namespace {

constexpr UINT32 kGuidSize = sizeof(EFI_GUID);
constexpr UINT32 kMaxStack = 64;  // deeper expressions are refused as malformed

struct DepexStack {
  BOOLEAN Values[kMaxStack];
  UINT32 Depth;
};

bool Push(DepexStack& Stack, BOOLEAN Value) {
  if (Stack.Depth == kMaxStack) return false;
  Stack.Values[Stack.Depth++] = Value;
  return true;
}

bool Pop(DepexStack& Stack, BOOLEAN& Value) {
  if (Stack.Depth == 0) return false;
  Value = Stack.Values[--Stack.Depth];
  return true;
}

// One AND, OR or NOT on the stack.
bool Combine(DepexStack& Stack, UINT8 Opcode) {
  BOOLEAN A = FALSE, B = FALSE;
  if (!Pop(Stack, A)) return false;
  if (Opcode == EFI_DEP_NOT) return Push(Stack, !A);
  if (!Pop(Stack, B)) return false;
  return Push(Stack, Opcode == EFI_DEP_AND ? (A && B) : (A || B));
}

bool IsOrderingHint(const UINT8* Depex, UINT32 Size) {
  return (Depex[0] == EFI_DEP_BEFORE || Depex[0] == EFI_DEP_AFTER) && Size == 1 + kGuidSize + 1 &&
         Depex[Size - 1] == EFI_DEP_END;
}

}  // namespace

DEPEX_VALUE EvaluateDepex(const PEI_CORE_INSTANCE* Core, const UINT8* Depex, UINT32 Size) {
  if (Depex == NULL || Size == 0) return DEPEX_VALUE::Malformed;
  if (IsOrderingHint(Depex, Size)) return DEPEX_VALUE::Holds;
  DepexStack Stack;
  Stack.Depth = 0;
  for (UINT32 At = 0; At < Size;) {
    const UINT8 Opcode = Depex[At];
    bool Fine = true;
    switch (Opcode) {
      case EFI_DEP_PUSH: {
        if (Size - At - 1 < kGuidSize) return DEPEX_VALUE::Malformed;
        const EFI_GUID* Name = reinterpret_cast<const EFI_GUID*>(Depex + At + 1);
        Fine = Push(Stack, PpiInstalled(Core, Name));
        At += 1 + kGuidSize;
        break;
      }
      case EFI_DEP_AND:
      case EFI_DEP_OR:
      case EFI_DEP_NOT:
        Fine = Combine(Stack, Opcode);
        ++At;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        Fine = Push(Stack, Opcode == EFI_DEP_TRUE);
        ++At;
        break;
      case EFI_DEP_END:
        if (At + 1 != Size || Stack.Depth != 1) return DEPEX_VALUE::Malformed;
        return Stack.Values[0] ? DEPEX_VALUE::Holds : DEPEX_VALUE::DoesNotHold;
      default:  // BEFORE and AFTER inside an expression, unknown opcodes
        return DEPEX_VALUE::Malformed;
    }
    if (!Fine) return DEPEX_VALUE::Malformed;
  }
  return DEPEX_VALUE::Malformed;  // no END
}

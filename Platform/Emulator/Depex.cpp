// PEI dependency expressions.
#include "Depex.h"

#include <vector>

#include "ByteOrder.h"
#include "Firmware/FfsFormat.h"

namespace pei {
namespace {

using namespace ffs;  // the opcodes

// Interprets a dependency expression as a small stack program, one opcode at a time. Checking and
// evaluating share the same interpreter, so both apply identical rules; they differ only in
// whether a pushed GUID is looked up through the caller's predicate. GUID operands are copied out
// of the byte stream from the position after the opcode, once their full length is known to be
// present.
Guid GuidAt(std::span<const uint8_t> Depex, size_t At) {
  Guid G;
  std::copy_n(Depex.begin() + At, kGuidSize, G.Bytes.begin());
  return G;
}

// Runs the program; with a null Installed only the shape is checked.
bool Run(std::span<const uint8_t> Depex, const std::string& Name, const std::function<bool(const Guid&)>* Installed) {
  std::vector<bool> Stack;
  auto Pop = [&](size_t At) {
    if (Stack.empty()) Fail(Name, At, "depex opcode has no operand on the stack");
    const bool V = Stack.back();
    Stack.pop_back();
    return V;
  };
  for (size_t At = 0; At < Depex.size();) {
    const uint8_t Op = Depex[At];
    switch (Op) {
      case kDepexBefore:
      case kDepexAfter:
      case kDepexPush:
        // At is below the size here, so the subtraction cannot wrap.
        if (Depex.size() - At - 1 < kGuidSize) Fail(Name, At, "depex GUID operand is incomplete");
        // Without a predicate the value is just a placeholder: no opcode's effect on stack depth
        // depends on values, so the shape check holds for every set of installed PPIs.
        Stack.push_back(Op == kDepexPush ? (Installed ? (*Installed)(GuidAt(Depex, At + 1)) : true) : true);
        At += 1 + kGuidSize;
        break;
      case kDepexAnd:
      case kDepexOr: {
        // Both operands are popped before combining; popping inside && or || could skip one and
        // leave it on the stack.
        const bool A = Pop(At), B = Pop(At);
        Stack.push_back(Op == kDepexAnd ? (A && B) : (A || B));
        ++At;
        break;
      }
      case kDepexNot:
        Stack.push_back(!Pop(At));
        ++At;
        break;
      case kDepexTrue:
      case kDepexFalse:
        Stack.push_back(Op == kDepexTrue);
        ++At;
        break;
      case kDepexEnd:
        if (At + 1 != Depex.size()) Fail(Name, At, "depex END is not the last byte");
        if (Stack.size() != 1) Fail(Name, At, "depex END leaves " + std::to_string(Stack.size()) + " values, not 1");
        return Stack.back();
      default:
        Fail(Name, At, "depex opcode " + std::to_string(Op) + " is not a PEI opcode");
    }
  }
  // Reached when the bytes run out before END, which includes an empty expression.
  Fail(Name, Depex.size(), "depex does not end with END");
}

}  // namespace

void CheckDepex(std::span<const uint8_t> Depex, const std::string& Name) { Run(Depex, Name, nullptr); }

bool EvaluateDepex(std::span<const uint8_t> Depex, const std::function<bool(const Guid&)>& Installed) {
  return Run(Depex, "depex", &Installed);
}

}  // namespace pei

// PEI dependency expressions: one table of expressions, each run through
// every reader of the format: the volume reader's check (the expression at an
// offset inside larger bytes), the emulated platform's check, and the
// evaluator the platform dispatches by. One rule for all three: BEFORE and
// AFTER order a file relative to another one, so they stand only as the whole
// expression "BEFORE|AFTER <GUID> END" (and then count as TRUE); inside a
// larger expression they make it malformed, as our PEI core takes them too.
#include <gtest/gtest.h>

#include <variant>

#include "Depex.h"
#include "Error.h"
#include "Firmware/Ffs.h"

namespace pei {
namespace {

// Differs from kAbsent only in the first group; the value tests treat this GUID alone as
// installed.
constexpr Guid kPresent = MakeGuid("11111111-2222-4333-8444-555555555555");
constexpr Guid kAbsent = MakeGuid("99999999-2222-4333-8444-555555555555");
// The opcodes as the format numbers them, written out here.
enum : uint8_t { Before = 0, After = 1, Push = 2, And = 3, Or = 4, Not = 5, True = 6, False = 7, End = 8 };

// Joins the parts in order without checking them, so it can build malformed programs too: {Push,
// kPresent, End} gives 1 + 16 + 1 = 18 bytes.
std::vector<uint8_t> Program(std::initializer_list<std::variant<uint8_t, Guid>> Parts) {
  std::vector<uint8_t> Bytes;
  for (const auto& P : Parts) {
    if (const auto* G = std::get_if<Guid>(&P))
      Bytes.insert(Bytes.end(), G->Bytes.begin(), G->Bytes.end());
    else
      Bytes.push_back(std::get<uint8_t>(P));
  }
  return Bytes;
}

// A malformed expression: where the fault lies (from the expression's first
// byte) and the problem named.
struct Fault {
  uint64_t Offset;
  const char* Problem;
};

struct DepexCase {
  const char* Name;
  friend void PrintTo(const DepexCase& C, std::ostream* Os) { *Os << C.Name; }
  std::vector<uint8_t> Depex;
  std::variant<bool, Fault> Want;  // the value with kPresent installed, or the fault
};

// Where the volume reader's check finds the expression: behind other bytes,
// with END bytes after it, which a walk past its size would take for its end.
constexpr uint64_t kPlacedAt = 0x30;
constexpr size_t kBytesAfter = 0x20;

std::string Line(const std::string& Name, uint64_t Offset, const char* Problem) {
  char At[32];
  std::snprintf(At, sizeof At, ": offset 0x%llX: ", static_cast<unsigned long long>(Offset));
  return Name + At + Problem;
}

// The message of the InputError Check throws, or "accepted".
template <typename F>
std::string ErrorOf(F&& Check) {
  try {
    Check();
    return "accepted";
  } catch (const InputError& E) {
    return E.what();
  }
}

// The GUIDs of a sound program's PUSH opcodes, in program order.
std::vector<Guid> PushedGuids(const std::vector<uint8_t>& Depex) {
  std::vector<Guid> Guids;
  for (size_t At = 0; At < Depex.size(); ++At) {
    if (Depex[At] > Push) continue;  // the opcodes without a GUID
    if (Depex[At] == Push) {
      Guids.emplace_back();
      std::copy_n(Depex.begin() + static_cast<std::ptrdiff_t>(At + 1), kGuidSize, Guids.back().Bytes.begin());
    }
    At += kGuidSize;
  }
  return Guids;
}

class DepexRule : public ::testing::TestWithParam<DepexCase> {};

TEST_P(DepexRule, EveryReaderAgrees) {
  const DepexCase& C = GetParam();
  std::vector<uint8_t> Placed(kPlacedAt, True);
  Placed.insert(Placed.end(), C.Depex.begin(), C.Depex.end());
  Placed.insert(Placed.end(), kBytesAfter, End);
  std::vector<Guid> Asked;
  const auto Installed = [&Asked](const Guid& G) {
    Asked.push_back(G);
    return G == kPresent;
  };
  const std::string InVolume = ErrorOf([&] { ValidatePeiDepex(Placed, kPlacedAt, C.Depex.size(), "volume"); });
  const std::string OnPlatform = ErrorOf([&] { CheckDepex(C.Depex, "PEIM depex"); });
  const std::string Evaluated = ErrorOf([&] { EvaluateDepex(C.Depex, Installed); });
  if (const Fault* F = std::get_if<Fault>(&C.Want)) {
    EXPECT_EQ(InVolume, Line("volume", kPlacedAt + F->Offset, F->Problem));
    EXPECT_EQ(OnPlatform, Line("PEIM depex", F->Offset, F->Problem));
    EXPECT_EQ(Evaluated, Line("depex", F->Offset, F->Problem));
    return;
  }
  EXPECT_EQ(InVolume, "accepted");
  EXPECT_EQ(OnPlatform, "accepted");
  ASSERT_EQ(Evaluated, "accepted");
  Asked.clear();
  EXPECT_EQ(EvaluateDepex(C.Depex, Installed), std::get<bool>(C.Want));
  // Each PUSH asks for its own GUID, in program order; nothing else is asked.
  EXPECT_EQ(Asked, PushedGuids(C.Depex));
}

const DepexCase kCases[] = {
    // Values.
    {"PushPresent", Program({Push, kPresent, End}), true},
    {"PushAbsent", Program({Push, kAbsent, End}), false},
    {"AndNeedsBoth", Program({Push, kPresent, Push, kAbsent, And, End}), false},
    {"AndOfTwoInstalled", Program({Push, kPresent, Push, kPresent, And, End}), true},
    {"OrNeedsOne", Program({Push, kAbsent, Push, kPresent, Or, End}), true},
    {"OrOfTwoAbsent", Program({Push, kAbsent, Push, kAbsent, Or, End}), false},
    {"NotInverts", Program({Push, kAbsent, Not, End}), true},
    {"NotTakesTheTopValue", Program({Push, kPresent, Push, kAbsent, Not, And, End}), true},
    {"TrueConstant", Program({True, End}), true},
    {"FalseConstant", Program({False, End}), false},
    {"BeforeAloneCountsAsTrue", Program({Before, kAbsent, End}), true},
    {"AfterAloneCountsAsTrue", Program({After, kAbsent, End}), true},
    // Malformed: incomplete.
    {"Empty", {}, Fault{0, "dependency expression does not end with END"}},
    {"NoEnd", Program({Push, kPresent}), Fault{17, "dependency expression does not end with END"}},
    {"GuidOneByteShort",
     {Push, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
     Fault{0, "dependency opcode 0x2 has an incomplete GUID (15 of 16 bytes)"}},
    {"BeforeGuidCutShort", {Before, 1, 2, 3}, Fault{0, "dependency opcode 0x0 has an incomplete GUID (3 of 16 bytes)"}},
    // Malformed: the stack.
    {"AndWithOneOperand", Program({Push, kPresent, And, End}), Fault{17, "AND needs two operands"}},
    {"OrWithNoOperand", Program({Or, End}), Fault{0, "OR needs two operands"}},
    {"NotWithNoOperand", Program({Not, End}), Fault{0, "NOT needs an operand"}},
    {"EndOnAnEmptyStack", Program({End}), Fault{0, "END with 0 values on the stack, not 1"}},
    {"TwoValuesLeftAtEnd", Program({Push, kPresent, Push, kPresent, End}),
     Fault{34, "END with 2 values on the stack, not 1"}},
    {"BytesAfterEnd", Program({True, End, True}), Fault{2, "1 bytes follow END in the dependency expression"}},
    {"UnknownOpcode", {0x09, End}, Fault{0, "unknown dependency opcode 0x9"}},
    // Malformed: an ordering hint inside a larger expression.
    {"AfterThenMore", Program({After, kPresent, Push, kPresent, And, End}),
     Fault{17, "BEFORE/AFTER must be followed by END"}},
    {"BeforeWithoutEnd", Program({Before, kPresent}), Fault{17, "BEFORE/AFTER must be followed by END"}},
    {"BeforeNotFirst", Program({True, Before, kPresent, End}),
     Fault{1, "BEFORE/AFTER must be the first opcode of the expression"}},
    {"AfterAsAnOperand", Program({Push, kPresent, After, kPresent, And, End}),
     Fault{17, "BEFORE/AFTER must be the first opcode of the expression"}},
};

INSTANTIATE_TEST_SUITE_P(Platform, DepexRule, ::testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei

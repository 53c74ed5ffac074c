// PEI dependency expressions: values and malformed programs.
#include <gtest/gtest.h>

#include <variant>

#include "Depex.h"
#include "Error.h"

namespace pei {
namespace {

// Differs from kAbsent only in the first group; the value tests treat this GUID alone as
// installed.
constexpr Guid kPresent = MakeGuid("11111111-2222-4333-8444-555555555555");
constexpr Guid kAbsent = MakeGuid("99999999-2222-4333-8444-555555555555");
// The fixed uint8_t type lets an enumerator become the byte alternative of Program's variant
// without a narrowing conversion.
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

struct ValueCase {
  const char* Name;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case name in place of
  // the raw bytes.
  friend void PrintTo(const ValueCase& C, std::ostream* Os) { *Os << C.Name; }
  std::vector<uint8_t> Depex;
  bool Value;
};

class DepexValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DepexValue, EvaluatesAgainstInstalledPpis) {
  // The assertion ends the test here if the check throws, so only accepted programs are evaluated.
  ASSERT_NO_THROW(CheckDepex(GetParam().Depex, "test"));
  EXPECT_EQ(EvaluateDepex(GetParam().Depex, [](const Guid& G) { return G == kPresent; }), GetParam().Value);
}

// In AfterCountsAsTrue, After yields true although its GUID is absent, Push kPresent yields true,
// and And leaves the single true that End returns.
INSTANTIATE_TEST_SUITE_P(
    Platform, DepexValue,
    ::testing::Values(ValueCase{"PushPresent", Program({Push, kPresent, End}), true},
                      ValueCase{"PushAbsent", Program({Push, kAbsent, End}), false},
                      ValueCase{"AndNeedsBoth", Program({Push, kPresent, Push, kAbsent, And, End}), false},
                      ValueCase{"OrNeedsOne", Program({Push, kAbsent, Push, kPresent, Or, End}), true},
                      ValueCase{"NotInverts", Program({Push, kAbsent, Not, End}), true},
                      ValueCase{"FalseConstant", Program({False, End}), false},
                      ValueCase{"BeforeCountsAsTrue", Program({Before, kAbsent, End}), true},
                      ValueCase{"AfterCountsAsTrue", Program({After, kAbsent, Push, kPresent, And, End}), true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct MalformedCase {
  const char* Name;
  friend void PrintTo(const MalformedCase& C, std::ostream* Os) { *Os << C.Name; }
  std::vector<uint8_t> Depex;
  // The whole expected text, starting with the label the test passes to CheckDepex.
  const char* Message;
};

class DepexMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(DepexMalformed, IsAnInputErrorWithTheOffset) {
  try {
    CheckDepex(GetParam().Depex, "PEIM depex");
    // Without this, a program accepted by mistake would pass, as the only other check is in the
    // handler.
    FAIL() << "accepted";
  } catch (const InputError& E) {
    EXPECT_STREQ(E.what(), GetParam().Message);
  }
}

// Offsets name the opcode at fault: ShortGuid gives 0 for Push, not its operand, and BytesAfterEnd
// gives 1 for End, not the extra byte at 2. With End missing, the offset is the program's length.
INSTANTIATE_TEST_SUITE_P(
    Platform, DepexMalformed,
    ::testing::Values(
        MalformedCase{"Empty", {}, "PEIM depex: offset 0x0: depex does not end with END"},
        MalformedCase{"NoEnd", Program({True}), "PEIM depex: offset 0x1: depex does not end with END"},
        MalformedCase{"ShortGuid", {Push, 1, 2, 3}, "PEIM depex: offset 0x0: depex GUID operand is incomplete"},
        MalformedCase{"AndWithOneOperand", Program({True, And, End}),
                      "PEIM depex: offset 0x1: depex opcode has no operand on the stack"},
        MalformedCase{"TwoValuesLeft", Program({True, True, End}),
                      "PEIM depex: offset 0x2: depex END leaves 2 values, not 1"},
        MalformedCase{"BytesAfterEnd", Program({True, End, True}), "PEIM depex: offset 0x1: depex END is not the last byte"},
        MalformedCase{"UnknownOpcode", {0x09, End}, "PEIM depex: offset 0x0: depex opcode 9 is not a PEI opcode"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei

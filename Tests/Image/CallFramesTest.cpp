// The call-frame analysis on hand-assembled functions: the rows it gives a
// function that realigns ESP behind a frame pointer, and the function it
// names when nothing tells the frame.
#include <gtest/gtest.h>

#include "ByteOrder.h"
#include "Image/CallFrames.h"

namespace pei {
namespace {

constexpr uint32_t kTextRva = 0x1000;

// An image holding Code as its one code section at RVA 0x1000, linked at 0.
PeImage ImageOf(const std::vector<uint8_t>& Code) {
  PeImage I;
  I.File = Code;
  I.Sections.push_back({".text", kTextRva, uint32_t(Code.size()), 0, uint32_t(Code.size()), kScnCntCode | kScnMemExecute});
  return I;
}

// "RVA: CFA=REG+N EBP@N ..." per row, for readable comparisons.
std::vector<std::string> Rows(const FunctionFrames& F) {
  static const char* kNames[] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
  std::vector<std::string> Out;
  for (const FrameRow& R : F.Rows) {
    std::string Line = Hex(R.Rva) + ": CFA=" + kNames[size_t(R.CfaRegister)] + "+" + std::to_string(R.CfaOffset);
    for (size_t Reg = 0; Reg < kDwarfGeneralRegisters; ++Reg)
      if (R.Saved[Reg]) Line += std::string(" ") + kNames[Reg] + "@" + std::to_string(*R.Saved[Reg]);
    Out.push_back(Line);
  }
  return Out;
}

TEST(CallFrames, RealignedFunctionHasRowsFromItsFramePointer) {
  const std::vector<uint8_t> Code = {
      0x55,                    // 1000 push ebp
      0x89, 0xE5,              // 1001 mov ebp, esp
      0x53,                    // 1003 push ebx
      0x83, 0xE4, 0xF0,        // 1004 and esp, -16
      0x83, 0xEC, 0x20,        // 1007 sub esp, 32
      0x31, 0xDB,              // 100A xor ebx, ebx
      0x8D, 0x65, 0xFC,        // 100C lea esp, [ebp-4]
      0x5B,                    // 100F pop ebx
      0x5D,                    // 1010 pop ebp
      0xC3,                    // 1011 ret
  };
  const auto Frames = AnalyzeCallFrames(ImageOf(Code), {{"Realigned", kTextRva}});
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].End, kTextRva + Code.size());
  EXPECT_EQ(Rows(Frames[0]), (std::vector<std::string>{
                                 "0x1000: CFA=ESP+4",
                                 "0x1001: CFA=ESP+8 EBP@8",
                                 "0x1004: CFA=ESP+12 EBX@12 EBP@8",
                                 "0x1007: CFA=EBP+8 EBX@12 EBP@8",
                                 "0x100F: CFA=ESP+12 EBX@12 EBP@8",
                                 "0x1010: CFA=ESP+8 EBP@8",
                                 "0x1011: CFA=ESP+4",
                             }));
}

struct Untellable {
  const char* Name;
  std::vector<uint8_t> Code;
  const char* Problem;  // part of the error line
};

class UntellableFrame : public ::testing::TestWithParam<Untellable> {};

TEST_P(UntellableFrame, NamesTheFunctionAndFails) {
  try {
    AnalyzeCallFrames(ImageOf(GetParam().Code), {{"_Unknowable", kTextRva}});
    FAIL() << "no error";
  } catch (const InputError& E) {
    const std::string What = E.what();
    EXPECT_NE(What.find("function _Unknowable at RVA 0x1000"), std::string::npos) << What;
    EXPECT_NE(What.find(GetParam().Problem), std::string::npos) << What;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Functions, UntellableFrame,
    ::testing::Values(
        // mov esp, eax; ret
        Untellable{"StackSwitched", {0x89, 0xC4, 0xC3}, "neither ESP nor a frame pointer tells the frame"},
        // and esp, -16; ret (no frame pointer)
        Untellable{"RealignedWithoutFramePointer", {0x83, 0xE4, 0xF0, 0xC3}, "neither ESP nor a frame pointer"},
        // test eax, eax; je +1; push ebx; ret: the two paths meet with ESP apart
        Untellable{"PathsMeetApart", {0x85, 0xC0, 0x74, 0x01, 0x53, 0xC3}, "neither ESP nor a frame pointer"},
        // push eax; ret
        Untellable{"ReturnsAboveItsReturnAddress", {0x50, 0xC3}, "returns with ESP not at the return address"},
        // jmp -> past the end of the code
        Untellable{"RunsOffItsEnd", {0x90}, "runs past its end"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei

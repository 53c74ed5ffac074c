// `pei-emu flash build` from the command line: bad components and options
// are refused with one line, and the output never lands on an input.
#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

const std::string kBuild = PEI_BUILD_DIR;

struct FlashRefusal {
  const char* Name;
  std::vector<std::string> Options;  // after --out
  const char* Problem;
};

const FlashRefusal kRefusals[] = {
    {"NoFirmwareFolder", {"--firmware", "/nonexistent-firmware"}, "/nonexistent-firmware/SecCore.efi"},
    {"ModuleIsNotAnFfsFile", {"--module", kBuild + "/ErrorLevelPei.efi"}, "not an FFS file"},
    {"ExtraPeimTwice", {"--add-ffs", kBuild + "/ErrorLevelPei.ffs"}, "is already in"},
    {"TwoVariableSources", {"--preset", "1", "--no-variable"}, "excludes"},
    {"UnknownSwitch", {"--levels", "INFO,NOPE"}, "NOPE"},
};

class FlashBuildRefuses : public ::testing::TestWithParam<FlashRefusal> {};

TEST_P(FlashBuildRefuses, WithOneErrorLine) {
  ScratchDir Dir("flash-refusal");
  std::vector<std::string> Args = {"flash", "build", "--out", Dir / "out.fd"};
  Args.insert(Args.end(), GetParam().Options.begin(), GetParam().Options.end());
  const ToolRun R = RunTool(Args);
  EXPECT_TRUE(IsOneLineRefusal(R, GetParam().Problem));
  EXPECT_FALSE(std::filesystem::exists(Dir / "out.fd"));
}

INSTANTIATE_TEST_SUITE_P(Options, FlashBuildRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(FlashBuild, RefusesToWriteOverItsOwnInput) {
  ScratchDir Dir("flash-over-input");
  const std::string Module = Dir / "module.ffs";
  std::filesystem::copy_file(kBuild + "/ErrorLevelPei.ffs", Module);
  const auto Before = ReadText(Module);
  const ToolRun R = RunTool({"flash", "build", "--module", Module, "--out", Module});
  EXPECT_TRUE(IsOneLineRefusal(R, "the tool does not write over its inputs"));
  EXPECT_EQ(ReadText(Module), Before);
}

// A store picked by its offset keeps its format in the image.
TEST(FlashBuild, TakesTheStoreAtAnOffsetInItsFormat) {
  ScratchDir Dir("flash-store-at");
  const ToolRun R = RunTool({"flash", "build", "--out", Dir / "out.fd", "--varstore", PEI_NVRAM_DIR "/nvram-auth.bin@0"});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("NV storage at 0xFFFC0000: authenticated store"), std::string::npos) << R.Out;
}

}  // namespace
}  // namespace pei::testing

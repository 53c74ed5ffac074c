// The read bound of input files where the file's status does not give it: a
// procfs file reports no size, so only the bound on what is read holds it
// (here /proc/self/environ, whose length the test sets exactly); and the
// link map beside an image, one byte either side of its limit.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "ToolRunner.h"

namespace pei::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBuild = PEI_BUILD_DIR;

// Runs pei-emu with no environment but PAD: its /proc/self/environ is then
// "PAD=<pad>" and a NUL, Size bytes in all.
ToolRun RunWithEnvironOf(size_t Size, const std::vector<std::string>& Args) {
  return RunTool(Args, "", "env -i PAD=" + std::string(Size - 5, 'x'));
}

struct ProcCase {
  const char* Name;
  std::vector<std::string> Args;  // reading /proc/self/environ
  size_t Limit;                   // written out: the limit of the kind
  const char* What;
};

class ProcfsInput : public ::testing::TestWithParam<ProcCase> {};

TEST_P(ProcfsInput, IsReadUpToItsLimitAndRefusedOneByteMore) {
  const ProcCase& C = GetParam();
  const std::string Environ = "/proc/self/environ";
  ASSERT_EQ(fs::file_size(Environ), 0u) << "procfs reports a size here";
  const ToolRun AtLimit = RunWithEnvironOf(C.Limit, C.Args);
  EXPECT_EQ(AtLimit.ExitCode, 0) << AtLimit.Err;
  EXPECT_EQ(AtLimit.Err.find("exceeds the limit"), std::string::npos) << AtLimit.Err;
  EXPECT_TRUE(IsOneLineRefusal(RunWithEnvironOf(C.Limit + 1, C.Args),
                               Environ + ": offset " + Hex(C.Limit) + ": file of " + std::to_string(C.Limit + 1) +
                                   " bytes exceeds the limit for " + C.What));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProcfsInput,
    ::testing::Values(ProcCase{"RunRecordFile", {"run", "--record-file", "/proc/self/environ"}, 0x10000, "record files (64 KiB)"},
                      ProcCase{"ConfigDecode", {"config", "decode", "/proc/self/environ"}, 0x10000, "record files (64 KiB)"},
                      ProcCase{"RunEfiVar", {"run", "--efivar", "/proc/self/environ"}, 0x10000, "efivarfs files (64 KiB)"},
                      ProcCase{"ConfigDecodeEfiVar",
                               {"config", "decode", "--efivar", "/proc/self/environ"},
                               0x10000,
                               "efivarfs files (64 KiB)"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A link map of exactly the limit (the module's map, blanks behind it) is
// read and gives the trace its symbols; one byte more and the run goes on
// without it, saying why.
TEST(MapBesideTheImage, IsReadAtItsLimitAndLeftOutOneByteMore) {
  constexpr size_t kMapLimit = 16 << 20;
  const ScratchDir Dir("map-edge");
  fs::copy_file(kBuild + "/ErrorLevelPei.efi", Dir / "Peim.efi");
  std::string Map = ReadText(kBuild + "/ErrorLevelPei.map");
  ASSERT_LT(Map.size(), kMapLimit);
  Map.resize(kMapLimit - 1, ' ');
  Map += '\n';
  for (const bool Over : {false, true}) {
    SCOPED_TRACE(Over ? "one byte over" : "at the limit");
    std::ofstream(Dir / "Peim.map", std::ios::binary) << Map << (Over ? "\n" : "");
    ASSERT_EQ(fs::file_size(Dir / "Peim.map"), kMapLimit + Over);
    const ToolRun R = RunTool({"run", "--trace", Dir / "run.trace", "--trace-blocks", Dir / "Peim.efi"});
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    // The first code line, under the marker of the entry point.
    const std::string Trace = ReadText(Dir / "run.trace");
    ASSERT_TRUE(Trace.starts_with("== entry point of Peim begins\n")) << Trace.substr(0, 80);
    const std::string First = Trace.substr(Trace.find('\n') + 1, 40);
    if (!Over) {
      EXPECT_EQ(R.Err, "");
      EXPECT_TRUE(First.starts_with("0xFFF00220  ErrorLevelPeiEntry ")) << First;
    } else {
      EXPECT_EQ(R.Err, "pei-emu: warning: " + (Dir / "Peim.map") +
                           ": offset 0x1000000: file of 16777217 bytes exceeds the limit for map files (16 MiB); the "
                           "map file is ignored\n");
      EXPECT_TRUE(First.starts_with("0xFFF00220  Peim+0x220 ")) << First;
    }
  }
}

}  // namespace
}  // namespace pei::testing

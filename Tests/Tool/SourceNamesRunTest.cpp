// The tool names functions as they are written in the source, by LLVM's
// demangler: in a guard line and in a trace, no MSVC decoration is left.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

TEST(NamesInSource, GuardLineNamesTheNotificationAsWritten) {
  const ToolRun R = PeiEmuRun({std::string(PEI_BUILD_DIR) + "/Tests/Peims/RequeueNotifyPei.efi"});
  EXPECT_EQ(R.ExitCode, 3) << R.Err;
  EXPECT_NE(R.Err.find("(in dispatch notification (anonymous namespace)::RequeueItself on "), std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.find("@@"), std::string::npos) << R.Err;
}

TEST(NamesInSource, TraceNamesFunctionsAsWritten) {
  const std::string Trace = (std::filesystem::temp_directory_path() / ("names-trace-" + std::to_string(getpid()))).string();
  const ToolRun R = PeiEmuRun({"--trace", Trace});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  std::ifstream In(Trace);
  std::stringstream Text;
  Text << In.rdbuf();
  std::filesystem::remove(Trace);
  EXPECT_NE(Text.str().find("  (anonymous namespace)::EmitDebugMessageWithGate "), std::string::npos);
  EXPECT_NE(Text.str().find("  ReportStatusWithData+0x1 "), std::string::npos);
  EXPECT_EQ(Text.str().find("@@"), std::string::npos) << "a decorated name in the trace";
}

}  // namespace
}  // namespace pei::testing

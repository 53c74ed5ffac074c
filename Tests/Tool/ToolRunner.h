// Runs the built pei-emu as a user would, from a shell, and keeps what it
// printed and its exit status.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace pei::testing {

struct ToolRun {
  int ExitCode = -1;
  std::string Out, Err;
};

inline std::string ReadText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Names of scratch files, distinct per test process (CTest may run them in parallel).
inline std::string Scratch(const std::string& Name) { return std::to_string(getpid()) + "-" + Name; }

// A scratch folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& Name) : Path(::testing::TempDir() + Scratch(Name)) {
    std::filesystem::create_directories(Path);
  }
  ~ScratchDir() {
    std::error_code Ec;
    std::filesystem::remove_all(Path, Ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& Name) const { return Path + "/" + Name; }
  const std::string Path;
};

// The tool gets this long before a hang counts as a failure (exit 124 of timeout).
inline constexpr int kHangSeconds = 30;

// Runs `pei-emu Args...` through the shell, each argument quoted; Prefix is
// shell text put before it (e.g. "ulimit -f 0;"), Launcher a command that
// starts the rest (e.g. "env -i NAME=VALUE": the tool's environment then
// holds only that).
inline ToolRun RunTool(const std::vector<std::string>& Args, const std::string& Prefix = "",
                       const std::string& Launcher = "") {
  const std::string Out = ::testing::TempDir() + Scratch("run.out"), Err = ::testing::TempDir() + Scratch("run.err");
  std::string Command = Prefix + " exec " + Launcher + " timeout " + std::to_string(kHangSeconds) + " '" +
                        std::string(PEI_EMU) + "'";
  for (const std::string& A : Args) Command += " '" + A + "'";
  const int Status = std::system((Command + " >'" + Out + "' 2>'" + Err + "'").c_str());
  ToolRun R;
  R.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  R.Out = ReadText(Out);
  R.Err = ReadText(Err);
  std::filesystem::remove(Out);
  std::filesystem::remove(Err);
  return R;
}

inline ToolRun PeiEmuRun(std::vector<std::string> Args) {
  Args.insert(Args.begin(), "run");
  return RunTool(Args);
}

// The usual refusal of bad input: exit 2 and one line on stderr naming Problem.
inline ::testing::AssertionResult IsOneLineRefusal(const ToolRun& R, const std::string& Problem) {
  if (R.ExitCode != 2) return ::testing::AssertionFailure() << "exit " << R.ExitCode << ": " << R.Err;
  if (!R.Err.starts_with("pei-emu: error: ") || R.Err.find('\n') != R.Err.size() - 1)
    return ::testing::AssertionFailure() << "not one error line: " << R.Err;
  if (R.Err.find(Problem) == std::string::npos)
    return ::testing::AssertionFailure() << "no \"" << Problem << "\" in: " << R.Err;
  return ::testing::AssertionSuccess();
}

}  // namespace pei::testing

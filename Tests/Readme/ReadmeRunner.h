// Runs what README.md shows as a user would, from a folder where build/ is
// this build: commands through bash, their output with the build folder's
// absolute path written "/…/build" as the README writes it.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ReadmeText.h"

namespace pei::readme {

struct Ran {
  int ExitCode = -1;
  std::string Out, Err;
};

inline std::string FileText(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Text with every spelling of the build folder's path as "/…/build".
inline std::string Normalised(std::string Text) {
  std::error_code Ec;
  for (const std::string Build : {std::filesystem::canonical(PEI_BUILD_DIR, Ec).string(), std::string(PEI_BUILD_DIR)}) {
    if (Build.empty()) continue;
    for (size_t At = Text.find(Build); At != std::string::npos; At = Text.find(Build, At))
      Text.replace(At, Build.size(), "/…/build");
  }
  return Text;
}

// A scratch folder holding build -> this build, removed with the object.
class Workspace {
 public:
  Workspace() : Path(std::filesystem::path(::testing::TempDir()) / ("readme-" + std::to_string(getpid()) + "-" + std::to_string(Next()))) {
    std::filesystem::remove_all(Path);
    std::filesystem::create_directories(Path);
    std::filesystem::create_directory_symlink(PEI_BUILD_DIR, Path / "build");
  }
  ~Workspace() {
    std::error_code Ec;
    std::filesystem::remove_all(Path, Ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Command through bash in the folder, stdin from /dev/null.
  Ran Shell(const std::string& Command) const {
    const auto Out = Path / ".out", Err = Path / ".err", Script = Path / ".command";
    std::ofstream(Script) << Command << "\n";
    const std::string Line = "cd '" + Path.string() + "' && timeout 120 bash '" + Script.string() + "' < /dev/null > '" +
                             Out.string() + "' 2> '" + Err.string() + "'";
    const int Status = std::system(Line.c_str());
    Ran R;
    R.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    R.Out = Normalised(FileText(Out));
    R.Err = Normalised(FileText(Err));
    return R;
  }

  const std::filesystem::path Path;

 private:
  static int Next() {
    static int Count = 0;
    return ++Count;
  }
};

}  // namespace pei::readme

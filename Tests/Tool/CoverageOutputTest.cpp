// `pei-emu coverage` refuses an --lcov, --drcov or --html that is no place to
// write (live efivarfs through a link, a link loop, a FIFO, procfs, a missing
// folder) or that is one of the run's inputs (the image, by path, hard link or
// link, and its debug companion): one line naming the option, exit 2, nothing
// on disk changed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBuild = PEI_BUILD_DIR;
constexpr const char* kEfivar = "/sys/firmware/efi/efivars/DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6";

// A folder with the module's image and its debug companion.
class Scene {
 public:
  Scene() {
    fs::copy_file(kBuild + "/ErrorLevelPei.efi", In("ErrorLevelPei.efi"));
    fs::copy_file(kBuild + "/ErrorLevelPei.debug.efi", In("ErrorLevelPei.debug.efi"));
  }
  std::string In(const std::string& Name) const { return Dir / Name; }
  // Every entry, folders' too: its kind and, for a file, its bytes; for a
  // link, its target (never followed).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> Entries;
    Add(Dir.Path, Entries);
    return Entries;
  }

 private:
  void Add(const fs::path& Folder, std::map<std::string, std::string>& Entries) const {
    for (const auto& Entry : fs::directory_iterator(Folder)) {
      const auto Status = Entry.symlink_status();
      std::string& What = Entries[Entry.path().lexically_relative(Dir.Path).string()];
      if (fs::is_symlink(Status)) {
        What = "link to " + fs::read_symlink(Entry.path()).string();
      } else if (fs::is_regular_file(Status)) {
        What = "file " + ReadText(Entry.path().string());
      } else {
        What = "kind " + std::to_string(static_cast<int>(Status.type()));
        if (fs::is_directory(Status)) Add(Entry.path(), Entries);
      }
    }
  }
  const ScratchDir Dir{"coverage-outputs"};
};

void Link(const Scene& S, const std::string& Name, const std::string& Target) { fs::create_symlink(Target, S.In(Name)); }

struct Destination {
  const char* Name;
  std::function<void(const Scene&)> Make;  // what the case puts in the folder first
  std::string Path;                        // "<dir>/": in the scene's folder
  const char* Problem;                     // for --lcov and --drcov
  const char* FolderProblem;               // for --html, which writes a folder
  friend void PrintTo(const Destination& D, std::ostream* Os) { *Os << D.Name; }
};

void Nothing(const Scene&) {}

constexpr const char* kInput = "the tool does not write over its inputs";

const Destination kDestinations[] = {
    {"DanglingLinkIntoEfivars", [](const Scene& S) { Link(S, "out", kEfivar); }, "<dir>/out",
     "refusing to write a live efivarfs (the path resolves to /sys/firmware/efi/efivars/",
     "refusing to write a live efivarfs (the path resolves to /sys/firmware/efi/efivars/"},
    {"LinkLoop",
     [](const Scene& S) {
       Link(S, "out", "loop");
       Link(S, "loop", "out");
     },
     "<dir>/out", "too many levels of symbolic links", "too many levels of symbolic links"},
    {"Fifo", [](const Scene& S) { ASSERT_EQ(::mkfifo(S.In("out").c_str(), 0600), 0); }, "<dir>/out",
     "is a FIFO; the tool writes plain files only", "is a FIFO; --html writes a folder"},
    {"ProcFile", Nothing, "/proc/self/comm", "is on procfs, a kernel interface, not a plain file",
     "is on procfs, a kernel interface, not a plain file"},
    {"MissingFolder", Nothing, "<dir>/none/out", "cannot create: No such file or directory",
     "cannot create: No such file or directory"},
    {"TheImage", Nothing, "<dir>/ErrorLevelPei.efi", kInput, "is a file; --html writes a folder"},
    {"HardLinkToTheImage", [](const Scene& S) { fs::create_hard_link(S.In("ErrorLevelPei.efi"), S.In("out")); },
     "<dir>/out", kInput, "is a file; --html writes a folder"},
    {"LinkToTheImage", [](const Scene& S) { Link(S, "out", "ErrorLevelPei.efi"); }, "<dir>/out", kInput,
     "is a file; --html writes a folder"},
    {"TheDebugCompanion", Nothing, "<dir>/ErrorLevelPei.debug.efi", kInput, "is a file; --html writes a folder"},
};

const char* const kOptions[] = {"--lcov", "--drcov", "--html"};

class RefusedCoverageOutput : public ::testing::TestWithParam<std::tuple<const char*, Destination>> {};

TEST_P(RefusedCoverageOutput, IsOneLineNamingTheOptionAndNothingOnDiskChanges) {
  const auto& [Option, Where] = GetParam();
  const Scene S;
  Where.Make(S);
  const std::string Out = Where.Path.starts_with("<dir>/") ? S.In(Where.Path.substr(6)) : Where.Path;
  const auto Before = S.Snapshot();
  const ToolRun R = RunTool({"coverage", Option, Out, S.In("ErrorLevelPei.efi"), "--preset", "2"});
  EXPECT_TRUE(IsOneLineRefusal(R, std::string(Option) == "--html" ? Where.FolderProblem : Where.Problem));
  EXPECT_TRUE(R.Err.starts_with("pei-emu: error: " + std::string(Option) + " " + Out + ": ")) << R.Err;
  EXPECT_EQ(S.Snapshot(), Before);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCoverageOutput,
                         ::testing::Combine(::testing::ValuesIn(kOptions), ::testing::ValuesIn(kDestinations)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param) + 2) + "_" + std::get<1>(Info.param).Name;
                         });

}  // namespace
}  // namespace pei::testing

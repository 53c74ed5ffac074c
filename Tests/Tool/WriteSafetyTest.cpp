// Where the tool writes: `config encode --out` (and the other writers) through
// links, dangling or not, into efivarfs, onto devices and FIFOs, and when a
// write fails.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBuild = PEI_BUILD_DIR;
constexpr const char* kEfivar = "/sys/firmware/efi/efivars/DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6";

class WriteTarget : public ::testing::Test {
 protected:
  WriteTarget() { fs::create_directories(Dir); }
  ~WriteTarget() override {
    std::error_code Ec;
    fs::remove_all(Dir, Ec);
  }
  std::string In(const std::string& Name) const { return Dir + "/" + Name; }
  const std::string Dir = ::testing::TempDir() + Scratch("write-target") + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

struct RefusedCase {
  const char* Name;
  std::function<void(const std::string& Dir)> Make;  // what lies in the scratch folder
  std::vector<std::string> Args;                     // "<dir>/" is the scratch folder
  const char* Problem;
};

class RefusedOutputs : public WriteTarget, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOutputs, AreOneLineAndNothingIsWritten) {
  GetParam().Make(Dir);
  std::vector<std::string> Args = {"config", "encode", "--preset", "1"};
  for (std::string A : GetParam().Args) Args.push_back(A.starts_with("<dir>/") ? In(A.substr(6)) : A);
  EXPECT_TRUE(IsOneLineRefusal(RunTool(Args), GetParam().Problem));
  for (const auto& Entry : fs::directory_iterator(Dir))
    EXPECT_FALSE(fs::is_regular_file(Entry.symlink_status())) << Entry.path() << " was written";
}

void Nothing(const std::string&) {}
std::string RepeatedUp(int Times) {
  std::string Up;
  for (int I = 0; I < Times; ++I) Up += "../";
  return Up;
}
void Link(const std::string& Dir, const std::string& Name, const std::string& Target) {
  fs::create_symlink(Target, Dir + "/" + Name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOutputs,
    ::testing::Values(
        RefusedCase{"DanglingLinkIntoEfivars", [](auto& D) { Link(D, "cfg", kEfivar); },
                    {"--efivar", "--out", "<dir>/cfg"}, "refusing to write a live efivarfs (the path resolves to /sys/"},
        RefusedCase{"ChainOfLinksIntoEfivars",
                    [](auto& D) {
                      Link(D, "last", kEfivar);
                      Link(D, "first", "last");
                    },
                    {"--efivar", "--out", "<dir>/first"}, "live efivarfs"},
        RefusedCase{"RelativeLinkIntoEfivars",  // enough ".." to reach the root from any folder
                    [](auto& D) { Link(D, "cfg", RepeatedUp(64) + (kEfivar + 1)); },
                    {"--efivar", "--out", "<dir>/cfg"}, "live efivarfs"},
        RefusedCase{"FolderLinkIntoEfi", [](auto& D) { Link(D, "efi", "/sys/firmware/efi"); },
                    {"--efivar", "--out", "<dir>/efi/efivars/DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6"},
                    "live efivarfs"},
        RefusedCase{"LinkLoop",
                    [](auto& D) {
                      Link(D, "a", "b");
                      Link(D, "b", "a");
                    },
                    {"--out", "<dir>/a"}, "too many levels of symbolic links"},
        RefusedCase{"CharacterDevice", Nothing, {"--out", "/dev/full"}, "/dev/full: is a character device"},
        RefusedCase{"Fifo", [](auto& D) { ASSERT_EQ(::mkfifo((D + "/fifo").c_str(), 0600), 0); },
                    {"--out", "<dir>/fifo"}, "fifo: is a FIFO"},
        RefusedCase{"Directory", [](auto& D) { fs::create_directory(D + "/sub"); }, {"--out", "<dir>/sub"},
                    "sub: is a directory"},
        RefusedCase{"MissingFolder", Nothing, {"--out", "<dir>/none/cfg.bin"}, "cannot create: No such file or directory"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A link of the user's own to a plain file is followed: the file it names is written.
TEST_F(WriteTarget, LinkToAPlainFileWritesThatFile) {
  std::filesystem::create_symlink("record.bin", In("link"));
  ASSERT_EQ(RunTool({"config", "encode", "--preset", "1", "--out", In("link")}).ExitCode, 0);
  EXPECT_EQ(fs::file_size(In("record.bin")), 23u);
  EXPECT_TRUE(fs::is_symlink(In("link")));
}

TEST_F(WriteTarget, ALongerFileIsReplacedWhole) {
  std::ofstream(In("record.bin")) << std::string(100, 'x');
  ASSERT_EQ(RunTool({"config", "encode", "--preset", "1", "--out", In("record.bin")}).ExitCode, 0);
  EXPECT_EQ(fs::file_size(In("record.bin")), 23u);
}

// A write that fails (here: past the file size limit of the process, 512
// bytes) is exit 2 with the system's reason, and the file it began is
// removed (the tool does not die of SIGXFSZ).
TEST_F(WriteTarget, AFailedWriteIsOneLineAndLeavesNoFile) {
  const ToolRun R = RunTool({"fv", "build", "--out", In("volume.fv"), kBuild + "/ErrorLevelPei.ffs"}, "ulimit -f 1;");
  EXPECT_TRUE(IsOneLineRefusal(R, "volume.fv: write failed: File too large (no file written)"));
  for (const auto& Entry : fs::directory_iterator(Dir)) ADD_FAILURE() << Entry.path() << " is left";
}

}  // namespace
}  // namespace pei::testing

// Every command that reads a file, given what is not a plain file of a
// sensible size: a device, a FIFO, a directory, a sparse file far above the
// limit. Each must refuse at once with one line, never read without end nor
// wait on the FIFO.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "InputFile.h"
#include "ToolRunner.h"
#include "ToolTestSupport.h"

namespace pei::testing {
namespace {

// The folder from which the link map test copies ErrorLevelPei.efi.
const std::string kBuild = PEI_BUILD_DIR;
// Only fills the --guid argument of ffs build; no test here checks output that depends on it.
constexpr const char* kGuid = "B3627776-504D-42BA-863D-49C2DC4A76C0";

// A file of Size bytes that holds no data blocks.
void MakeSparse(const std::string& Path, uint64_t Size) {
  // resize_file needs an existing file, so an empty one is made first. Truncating also lets
  // InputLimits reuse one path for two sizes without keeping old content.
  std::ofstream(Path, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(Path, Size);
}

constexpr uint64_t kGiB = 1024 * kMiB;

// A placeholder is replaced only where it is a whole argument, so "--out=<out>" would reach the
// tool unchanged.
struct ReadingCommand {
  const char* Name;
  std::vector<std::string> Args;  // "<in>" the input, "<out>" a scratch output
};

// Each row runs against every hostile input: 13 commands and 5 inputs make 65 tests. A new command
// that reads a file is covered by adding a row.
const ReadingCommand kReadingCommands[] = {
    {"Vars", {"vars", "<in>"}},
    {"FvShow", {"fv", "show", "<in>"}},
    {"ConfigDecode", {"config", "decode", "<in>"}},
    {"ConfigDecodeEfiVar", {"config", "decode", "--efivar", "<in>"}},
    {"TeBuild", {"te", "build", "--out", "<out>", "<in>"}},
    {"FfsBuild", {"ffs", "build", "--out", "<out>", "--guid", kGuid, "--name", "X", "<in>"}},
    {"FvBuild", {"fv", "build", "--out", "<out>", "<in>"}},
    {"RunImage", {"run", "<in>"}},
    {"RunRecordFile", {"run", "--record-file", "<in>"}},
    {"RunEfiVar", {"run", "--efivar", "<in>"}},
    {"RunVarstore", {"run", "--varstore", "<in>"}},
    {"MeasureImage", {"measure", "--speed-seconds", "0.01", "<in>"}},
    {"CoverageFrom", {"coverage", "--from", "<in>", "--drcov", "<out>"}},
};

struct HostileInput {
  const char* Name;
  // A leading '/' decides which of the two it is.
  const char* File;  // in the suite's scratch folder, or an absolute path
  // Text the refusal must contain. The sparse entry stops at "offset 0x" because the limit that
  // follows differs between commands.
  const char* Problem;
};

const HostileInput kHostileInputs[] = {
    {"DevZero", "/dev/zero", "/dev/zero: is a character device, not a regular file"},
    {"Fifo", "fifo", "fifo: is a FIFO, not a regular file"},
    {"Directory", "folder", "folder: is a directory, not a regular file"},
    {"Socket", "socket", "socket: is a socket, not a regular file"},
    {"SparseGiB", "sparse", "sparse: offset 0x"},
};

// The inputs are made once and shared by all tests of the suite, hence the static members; no test
// may change them.
class HostileInputs : public ::testing::TestWithParam<std::tuple<ReadingCommand, HostileInput>> {
 protected:
  static void SetUpTestSuite() {
    Dir = std::make_unique<ScratchDir>("hostile-inputs");
    // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((*Dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(*Dir / "folder");
    MakeSparse(*Dir / "sparse", kGiB);
    Socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address{};
    // Zeroed because the copy below adds no terminator.
    Address.sun_family = AF_UNIX;
    const std::string Path = *Dir / "socket";
    // Strictly less, to leave room for the terminating zero: with Linux's 108-byte sun_path, the
    // longest path that passes has 107 characters.
    ASSERT_LT(Path.size(), sizeof Address.sun_path);
    Path.copy(Address.sun_path, Path.size());
    // Binding is what creates the socket's entry in the folder. Nothing listens on it, since only
    // the file's type matters.
    ASSERT_EQ(::bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address), 0);
  }
  static void TearDownTestSuite() {
    ::close(Socket);
    // Dir is static, so without this the ScratchDir would live until the program exits.
    Dir.reset();
  }
  static inline int Socket = -1;
  static inline std::unique_ptr<ScratchDir> Dir;
};

TEST_P(HostileInputs, AreRefusedWithOneLineBeforeReading) {
  const auto& [Command, Input] = GetParam();
  const std::string In = Input.File[0] == '/' ? Input.File : *Dir / Input.File;
  std::vector<std::string> Args = Command.Args;
  for (std::string& A : Args) {
    if (A == "<in>") A = In;
    if (A == "<out>") A = *Dir / "out.bin";
  }
  const ToolRun R = RunTool(Args);
  EXPECT_TRUE(IsOneLineRefusal(R, Input.Problem));
  // The size comes from the file's status, not from reading it up to the limit.
  if (std::string(Input.Name) == "SparseGiB") EXPECT_TRUE(IsOneLineRefusal(R, "file of 1073741824 bytes exceeds the limit for "));
  // A refused command must not leave an output behind. The folder is shared, so a file written by
  // one test would fail the later ones too.
  EXPECT_FALSE(std::filesystem::exists(*Dir / "out.bin"));
}

INSTANTIATE_TEST_SUITE_P(EveryReadingCommand, HostileInputs,
                         ::testing::Combine(::testing::ValuesIn(kReadingCommands), ::testing::ValuesIn(kHostileInputs)),
                         [](const auto& Info) {
                           // Gives names such as Vars_DevZero. The underscore is the only
                           // separator gtest accepts in a name.
                           return std::string(std::get<0>(Info.param).Name) + "_" + std::get<1>(Info.param).Name;
                         });

// --- The limit of each kind of input, one byte either side ---------------------

struct LimitCase {
  const char* Name;
  std::vector<std::string> Args;  // "<in>" the file
  // The largest size in bytes that is still accepted.
  uint64_t Limit;
  const char* What;
};

// Unlike the suite above, each test has a folder of its own.
class InputLimits : public ::testing::TestWithParam<LimitCase> {
 protected:
  ToolRun RunWith(uint64_t Size) {
    MakeSparse(File, Size);
    std::vector<std::string> Args = GetParam().Args;
    for (std::string& A : Args) {
      if (A == "<in>") A = File;
      if (A == "<out>") A = Dir / "out.bin";
    }
    return RunTool(Args);
  }
  ScratchDir Dir{"input-limits"};
  // Must stay declared after Dir, from which it is initialized.
  const std::string File = Dir / "input.bin";
};

TEST_P(InputLimits, HoldAtTheLimitAndRefuseOneByteMore) {
  const ToolRun AtLimit = RunWith(GetParam().Limit);
  // The command may still fail here, as the file holds nothing but zeros; only the complaint about
  // size must be absent.
  EXPECT_EQ(AtLimit.Err.find("exceeds the limit"), std::string::npos) << AtLimit.Err;
  const std::string Over = std::to_string(GetParam().Limit + 1);
  // The offset is the limit and the size is one more: for 64 KiB, offset 0x10000 and a file of
  // 65537 bytes.
  EXPECT_TRUE(IsOneLineRefusal(RunWith(GetParam().Limit + 1), "input.bin: offset " + Hex(GetParam().Limit) +
                                                                  ": file of " + Over + " bytes exceeds the limit for " +
                                                                  GetParam().What));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InputLimits,
    ::testing::Values(LimitCase{"RecordFile", {"run", "--record-file", "<in>"}, kRecordFileLimit.MaxBytes, "record files (64 KiB)"},
                      LimitCase{"EfiVar", {"config", "decode", "--efivar", "<in>"}, kEfiVarFileLimit.MaxBytes, "efivarfs files (64 KiB)"},
                      LimitCase{"FlashDump", {"vars", "<in>"}, kFirmwareFileLimit.MaxBytes, "firmware files (64 MiB)"},
                      LimitCase{"CoverageFile", {"coverage", "--from", "<in>", "--drcov", "<out>"}, 256 * kMiB,
                                "coverage files (256 MiB)"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The link map beside an image is read through the same bounds.
TEST(MapBesideTheImage, AboveItsLimitIsNamedNotRead) {
  // The map is found by the image's name with its extension changed, so both files are called
  // Peim. The image is a real one; only its map is oversized.
  const ScratchDir Dir("map-limit");
  std::filesystem::copy_file(kBuild + "/ErrorLevelPei.efi", Dir / "Peim.efi");
  MakeSparse(Dir / "Peim.map", kGiB);
  const ToolRun R = RunTool({"run", Dir / "Peim.efi"});
  EXPECT_NE(R.Err.find("Peim.map: offset 0x1000000: file of 1073741824 bytes exceeds the limit for map files"),
            std::string::npos)
      << R.Err;
}

}  // namespace
}  // namespace pei::testing

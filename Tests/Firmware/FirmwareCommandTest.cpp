// The tool's firmware commands from the command line: `fv show` lists a
// hand-made volume field by field (as text and as JSON), and `te build`, `ffs build` and
// `fv build` refuse an --out that is no plain file to replace (live efivarfs
// through a link, a link loop, a FIFO, procfs, a missing folder) or that is
// one of their inputs, in one line, exit 2, with nothing on disk changed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HandMadeVolume.h"
#include "ToolRunner.h"

namespace pei::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBuild = PEI_BUILD_DIR;
constexpr const char* kEfivar = "/sys/firmware/efi/efivars/DebugMessageConfig-091aae73-6d75-479e-8d16-8e38d8c858c6";

void WriteBytes(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
}

TEST(FvShow, ListsAHandMadeVolumeFieldByField) {
  const ScratchDir Dir("fv-show");
  WriteBytes(Dir / "hand.fv", hand::HandMadeVolume());
  const ToolRun R = RunTool({"fv", "show", Dir / "hand.fv"});
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(
      R.Out,
      "volume 0x00000000  FFS2  length 0x1000  header 0x48  attributes 0x00000800 (erase polarity 1)  blocks 1 x "
      "0x1000\n"
      "  file 0x00000048  11223344-5566-7788-99AA-BBCCDDEEFF01  FREEFORM size 0x46  attributes 0x40  state 0xF8\n"
      "    section 0x00000060  RAW              size 0x9\n"
      "    section 0x0000006C  USER_INTERFACE   size 0xA  \"Hi\"\n"
      "    section 0x00000078  PEI_DEPEX        size 0x16  PUSH 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4 END\n"
      "  file 0x00000090  01020304-0506-0708-090A-0B0C0D0E0F10  RAW      size 0x1C  attributes 0x00  state 0xE8 "
      "(deleted)\n"
      "  file 0x000000B0  01020304-0506-0708-090A-0B0C0D0E0F10  RAW      size 0x1F  attributes 0x00  state 0xF8\n");
}

// The same facts as one JSON document: numbers as numbers, names beside values.
TEST(FvShow, JsonListsAHandMadeVolumeFieldByField) {
  const ScratchDir Dir("fv-show-json");
  WriteBytes(Dir / "hand.fv", hand::HandMadeVolume());
  const ToolRun R = RunTool({"fv", "show", "--json", Dir / "hand.fv"});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Doc["kind"], "firmware volume");
  ASSERT_EQ(Doc["volumes"].size(), 1u);
  const auto& V = Doc["volumes"][0];
  EXPECT_EQ(V["offset"], 0);
  EXPECT_EQ(V["fileSystem"], "FFS2");
  EXPECT_EQ(V["fileSystemGuid"], "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  EXPECT_EQ(V["length"], 0x1000);
  EXPECT_EQ(V["headerLength"], 0x48);
  EXPECT_EQ(V["attributes"], 0x800);
  EXPECT_EQ(V["erasePolarity"], 1);
  EXPECT_EQ(V["blocks"], nlohmann::json::parse(R"([{"count": 1, "length": 4096}])"));
  struct FileRow {
    int Offset;
    const char* Name;
    const char* Type;
    int Size, State;
    bool Deleted;
    size_t Sections;
  };
  const FileRow Files[] = {{0x48, "11223344-5566-7788-99AA-BBCCDDEEFF01", "FREEFORM", 0x46, 0xF8, false, 3},
                           {0x90, "01020304-0506-0708-090A-0B0C0D0E0F10", "RAW", 0x1C, 0xE8, true, 0},
                           {0xB0, "01020304-0506-0708-090A-0B0C0D0E0F10", "RAW", 0x1F, 0xF8, false, 0}};
  ASSERT_EQ(V["files"].size(), std::size(Files));
  for (size_t I = 0; I < std::size(Files); ++I) {
    SCOPED_TRACE(I);
    const auto& F = V["files"][I];
    EXPECT_EQ(F["offset"], Files[I].Offset);
    EXPECT_EQ(F["name"], Files[I].Name);
    EXPECT_EQ(F["type"], Files[I].Type);
    EXPECT_EQ(F["size"], Files[I].Size);
    EXPECT_EQ(F["state"], Files[I].State);
    EXPECT_EQ(F["deleted"], Files[I].Deleted);
    EXPECT_EQ(F["sections"].size(), Files[I].Sections);
  }
  const auto& Sections = V["files"][0]["sections"];
  ASSERT_EQ(Sections.size(), 3u);
  EXPECT_EQ(Sections[0]["type"], "RAW");
  EXPECT_EQ(Sections[0]["offset"], 0x60);
  EXPECT_EQ(Sections[1]["text"], "\"Hi\"");
  EXPECT_EQ(Sections[2]["typeValue"], 0x1B);
  EXPECT_EQ(Sections[2]["depex"], "PUSH 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4 END");
}

// A volume that does not parse: the error as the document, exit 2.
TEST(FvShow, JsonOfABadVolumeIsTheError) {
  const ScratchDir Dir("fv-show-json-bad");
  auto Bytes = hand::HandMadeVolume();
  Bytes[0x32] ^= 1;
  WriteBytes(Dir / "bad.fv", Bytes);
  const ToolRun R = RunTool({"fv", "show", "--json", Dir / "bad.fv"});
  EXPECT_EQ(R.ExitCode, 2);
  const auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Doc["error"]["kind"], "input");
  EXPECT_NE(Doc["error"]["message"].get<std::string>().find("offset 0x32: volume header checksum"), std::string::npos);
  EXPECT_EQ(R.Err, "pei-emu: error: " + Doc["error"]["message"].get<std::string>() + "\n");
}

// --- Refused outputs --------------------------------------------------------------

// A folder holding the writers' inputs and whatever a case puts there.
class Scene {
 public:
  Scene() {
    fs::copy_file(kBuild + "/ErrorLevelPei.efi", In("module.efi"));
    fs::copy_file(kBuild + "/ErrorLevelPei.ffs", In("module.ffs"));
    fs::copy_file(kBuild + "/Tests/Firmware/DepexProbePei.ffs", In("probe.ffs"));
  }
  std::string In(const std::string& Name) const { return Dir / Name; }
  // Every entry: its kind and, for a file, its bytes; for a link, its target.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> Entries;
    for (const auto& Entry : fs::directory_iterator(Dir.Path)) {
      const auto Status = Entry.symlink_status();
      std::string& What = Entries[Entry.path().filename().string()];
      if (fs::is_symlink(Status))
        What = "link to " + fs::read_symlink(Entry.path()).string();
      else if (fs::is_regular_file(Status))
        What = "file " + ReadText(Entry.path().string());
      else
        What = "kind " + std::to_string(static_cast<int>(Status.type()));
    }
    return Entries;
  }

 private:
  const ScratchDir Dir{"firmware-outputs"};
};

struct Writer {
  const char* Name;
  std::vector<std::string> Args;  // "<out>" the output, "<dir>/" the scene's folder
  const char* LastInput;          // in the scene's folder
};

const Writer kWriters[] = {
    {"TeBuild", {"te", "build", "--out", "<out>", "<dir>/module.efi"}, "module.efi"},
    {"FfsBuild",
     {"ffs", "build", "--out", "<out>", "--guid", "B3627776-504D-42BA-863D-49C2DC4A76C0", "--name", "X",
      "<dir>/module.efi"},
     "module.efi"},
    {"FvBuild", {"fv", "build", "--out", "<out>", "<dir>/module.ffs", "<dir>/probe.ffs"}, "probe.ffs"},
};

std::vector<std::string> ArgsOf(const Writer& W, const Scene& S, const std::string& Out) {
  std::vector<std::string> Args;
  for (const std::string& A : W.Args)
    Args.push_back(A == "<out>" ? Out : A.starts_with("<dir>/") ? S.In(A.substr(6)) : A);
  return Args;
}

// One case of each way the output path refuses (the path's resolution, the
// kind of file, the file system, the folder) and the command's own input by
// any name, which each command must have noted.
struct Destination {
  const char* Name;
  std::function<void(const Scene&, const Writer&)> Make;  // what it puts in the scene
  std::string Path;                                       // "<dir>/" is the scene's folder, "<input>" the last input
  const char* Problem;
};

void Nothing(const Scene&, const Writer&) {}
void Link(const Scene& S, const std::string& Name, const std::string& Target) {
  fs::create_symlink(Target, S.In(Name));
}

const Destination kDestinations[] = {
    {"DanglingLinkIntoEfivars", [](const Scene& S, const Writer&) { Link(S, "out", kEfivar); }, "<dir>/out",
     "refusing to write a live efivarfs (the path resolves to /sys/firmware/efi/efivars/"},
    {"LinkLoop",
     [](const Scene& S, const Writer&) {
       Link(S, "out", "loop");
       Link(S, "loop", "out");
     },
     "<dir>/out", "too many levels of symbolic links"},
    {"Fifo", [](const Scene& S, const Writer&) { ASSERT_EQ(::mkfifo(S.In("out").c_str(), 0600), 0); }, "<dir>/out",
     "is a FIFO; the tool writes plain files only"},
    {"ProcFile", Nothing, "/proc/self/comm", "is on procfs, a kernel interface, not a plain file"},
    {"MissingFolder", Nothing, "<dir>/none/out", "cannot create: No such file or directory"},
    {"TheInput", Nothing, "<input>", "the tool does not write over its inputs"},
    {"HardLinkToTheInput",
     [](const Scene& S, const Writer& W) { fs::create_hard_link(S.In(W.LastInput), S.In("out")); }, "<dir>/out",
     "the tool does not write over its inputs"},
    {"LinkToTheInput", [](const Scene& S, const Writer& W) { Link(S, "out", W.LastInput); }, "<dir>/out",
     "the tool does not write over its inputs"},
};

class RefusedOutput : public ::testing::TestWithParam<std::tuple<Writer, Destination>> {};

TEST_P(RefusedOutput, IsOneLineAndNothingOnDiskChanges) {
  const auto& [W, Where] = GetParam();
  const Scene S;
  Where.Make(S, W);
  const std::string Out = Where.Path == "<input>"            ? S.In(W.LastInput)
                          : Where.Path.starts_with("<dir>/") ? S.In(Where.Path.substr(6))
                                                             : Where.Path;
  const auto Before = S.Snapshot();
  const ToolRun R = RunTool(ArgsOf(W, S, Out));
  EXPECT_TRUE(IsOneLineRefusal(R, Where.Problem));
  EXPECT_TRUE(R.Err.starts_with("pei-emu: error: " + Out + ": ")) << R.Err;
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(S.Snapshot(), Before);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedOutput,
                         ::testing::Combine(::testing::ValuesIn(kWriters), ::testing::ValuesIn(kDestinations)),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "_" + std::get<1>(Info.param).Name;
                         });

// The same commands write a plain file (a new one, or one they replace whole).
class WrittenOutput : public ::testing::TestWithParam<Writer> {};

TEST_P(WrittenOutput, IsAPlainFileReplacedWhole) {
  const Scene S;
  std::ofstream(S.In("out")) << std::string(0x10000, 'x');
  const ToolRun R = RunTool(ArgsOf(GetParam(), S, S.In("out")));
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  const std::string Written = ReadText(S.In("out"));
  EXPECT_LT(Written.size(), 0x10000u);
  EXPECT_EQ(Written.find("xxxx"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Writers, WrittenOutput, ::testing::ValuesIn(kWriters),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei::testing

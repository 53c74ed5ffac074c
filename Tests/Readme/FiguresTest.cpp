// The figures README.md quotes are the tool's: image sizes, instructions and
// stack per scenario, the function profile and the cost of a message per HOB
// (pei-emu measure), the lines and functions the measure scenarios cover
// (pei-emu coverage), the bytes of our firmware's components and of the boot
// firmware volume (the build and pei-emu fv show), and the bounds of a run
// (pei-emu run --help). The emulator's speed and the boot times depend on the
// machine and are left to the benchmark scripts.
#include <nlohmann/json.hpp>

#include <map>
#include <regex>

#include "ReadmeRunner.h"

namespace pei::readme {
namespace {

using Json = nlohmann::json;

std::vector<std::string> Row(const std::string& First) {
  const auto Cells = TableRow(First);
  EXPECT_TRUE(Cells) << "README.md has no table row " << First;
  return Cells.value_or(std::vector<std::string>(8));
}

// The table row whose first cell starts with Prefix.
std::vector<std::string> RowStartingWith(const std::string& Prefix) {
  for (const std::string& Line : ReadmeLines())
    if (Line.starts_with("| " + Prefix)) return TableRow(Line.substr(2, Line.find(" |") - 2)).value_or(std::vector<std::string>(8));
  ADD_FAILURE() << "README.md has no table row starting with " << Prefix;
  return std::vector<std::string>(8);
}

class ReadmeFigures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Workspace W;
    const Ran R = W.Shell("build/pei-emu measure --json --speed-seconds 0.01");
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    Measured = Json::parse(R.Out);
  }
  static Json Measured;
};
Json ReadmeFigures::Measured;

TEST_F(ReadmeFigures, ImageSizes) {
  const Json& B = Measured["image_bytes"];
  EXPECT_EQ(Row("PE32 / TE / FFS")[1], std::to_string(B["pe32"].get<int>()) + " / " + std::to_string(B["te"].get<int>()) +
                                           " / " + std::to_string(B["ffs"].get<int>()));
  EXPECT_EQ(Row("code / read-only data")[1],
            std::to_string(B["code"].get<int>()) + " / " + std::to_string(B["rodata"].get<int>()));
}

TEST_F(ReadmeFigures, EveryScenarioRow) {
  for (const Json& S : Measured["scenarios"]) {
    std::string Name = S["scenario"];
    for (size_t At = Name.find('|'); At != std::string::npos; At = Name.find('|', At + 2)) Name.insert(At, "\\");
    const auto Cells = Row(Name);
    EXPECT_EQ(Cells[1], std::to_string(S["entry_instructions"].get<int>())) << Name;
    EXPECT_EQ(Cells[2], std::to_string(S["notify_instructions"].get<int>())) << Name;
    EXPECT_EQ(Cells[3], std::to_string(S["stack_bytes"].get<int>())) << Name;
    EXPECT_EQ(Cells[4], std::to_string(S["status_codes"].get<int>())) << Name;
  }
}

TEST_F(ReadmeFigures, FunctionProfile) {
  std::map<std::string, std::pair<int, int>> Profile;
  for (const Json& F : Measured["default_notification_profile"])
    Profile[F["function"]] = {F["self"].get<int>(), F["inclusive"].get<int>()};
  const std::string Text = Prose();
  const size_t From = Text.find("e.g. `(anonymous namespace)::ReportMessageRecord`");
  ASSERT_NE(From, std::string::npos) << "README.md quotes no function profile";
  const size_t Quoted = From + std::string("e.g. ").size();
  const std::string Sentence = Text.substr(Quoted, Text.find(". ", Quoted) - Quoted);
  static const std::regex Figure("`([^`]+)` ([0-9]+)(?: / ([0-9]+))?");
  int Seen = 0;
  for (std::sregex_iterator M(Sentence.begin(), Sentence.end(), Figure), End; M != End; ++M, ++Seen) {
    const std::string Name = (*M)[1];
    ASSERT_TRUE(Profile.count(Name)) << Name << " is not in the profile";
    EXPECT_EQ(std::stoi((*M)[2]), Profile[Name].first) << Name << ": its own instructions";
    const int Inclusive = (*M)[3].matched ? std::stoi((*M)[3]) : std::stoi((*M)[2]);
    EXPECT_EQ(Inclusive, Profile[Name].second) << Name << ": with what it calls";
  }
  EXPECT_GE(Seen, 3);
}

TEST_F(ReadmeFigures, MessageCostPerHob) {
  const auto& Points = Measured["message_cost"]["points"];
  auto At = [&](int Hobs) {
    for (const Json& P : Points)
      if (P["other_hobs"] == Hobs) return std::to_string(P["instructions"].get<int>());
    return std::string("?");
  };
  const std::string Expected = "One debug message costs " + At(0) + " instructions with no other HOB, " + At(10) + " / " +
                               At(100) + " / " + At(1000) + " with 10 / 100 / 1,000 other HOBs";
  EXPECT_NE(Prose().find(Expected), std::string::npos) << "README.md should say: " << Expected;
  const double PerHob = Measured["message_cost"]["instructions_per_extra_hob"];
  EXPECT_NE(Prose().find(std::to_string(static_cast<int>(PerHob)) + " instructions per extra HOB"), std::string::npos);
}

// LH, LF, FNH, FNF summed over the tracefile.
std::map<std::string, int> LcovTotals(const std::string& Tracefile) {
  std::map<std::string, int> Totals;
  for (const std::string& Line : Lines(FileText(Tracefile)))
    for (const char* Key : {"LH", "LF", "FNH", "FNF", "BRH", "BRF"})
      if (Line.starts_with(std::string(Key) + ":")) Totals[Key] += std::stoi(Line.substr(Line.find(':') + 1));
  return Totals;
}

TEST(ReadmeCoverage, LinesAndFunctionsOfTheMeasureScenarios) {
  Workspace W;
  const Ran R = W.Shell("build/pei-emu coverage --lcov all.info");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  auto T = LcovTotals((W.Path / "all.info").string());
  const std::string Scenarios = "the seven measure scenarios run " + std::to_string(T["LH"]) + " of the " +
                                std::to_string(T["LF"]) + " lines and " + std::to_string(T["FNH"]) + " of the " +
                                std::to_string(T["FNF"]) + " functions, and take " + std::to_string(T["BRH"]) +
                                " of the " + std::to_string(T["BRF"]) + " branches";
  EXPECT_NE(Prose().find(Scenarios), std::string::npos) << "README.md should say: " << Scenarios;
  // Of the whole suite the README gives the totals (scripts/coverage.sh
  // finds whether the tests run them all).
  const std::string Suite = "the tests run all " + std::to_string(T["LF"]) + " lines and " + std::to_string(T["FNF"]) +
                            " functions";
  EXPECT_NE(Prose().find(Suite), std::string::npos) << "README.md should say: " << Suite;
}

// The FFS file of each component in the boot firmware volume, by its
// user-interface name, and the bytes the volume's files and headers take.
struct Volume {
  std::map<std::string, int> FileBytes;
  int Used = 0;
  int Length = 0;
};

Volume BootVolume(const Workspace& W) {
  const Ran R = W.Shell("build/pei-emu fv show build/ErrorLevelPei.fd");
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  static const std::regex VolumeLine("^volume 0x[0-9A-F]+  FFS2  length (0x[0-9A-F]+) .*");
  static const std::regex FileLine("^  file 0x[0-9A-F]+  \\S+  (\\S+) +size (0x[0-9A-F]+) .*");
  static const std::regex NameLine("^    section 0x[0-9A-F]+  USER_INTERFACE +size 0x[0-9A-F]+  \"(.*)\"$");
  Volume V;
  int Pad = 0, Size = 0;
  for (const std::string& Line : Lines(R.Out)) {
    std::smatch M;
    if (std::regex_match(Line, M, VolumeLine)) V.Length = std::stoi(M[1], nullptr, 16);
    if (std::regex_match(Line, M, FileLine)) {
      Size = std::stoi(M[2], nullptr, 16);
      if (M[1] == "PAD") Pad += Size;
    }
    if (std::regex_match(Line, M, NameLine)) V.FileBytes[M[1]] = Size;
  }
  V.Used = V.Length - Pad;
  return V;
}

TEST(ReadmeBootFigures, ComponentAndVolumeBytes) {
  Workspace W;
  const Volume V = BootVolume(W);
  auto Bytes = [](const std::string& File) { return std::to_string(std::filesystem::file_size(std::string(PEI_BUILD_DIR) + "/" + File)); };
  const std::pair<const char*, const char*> Components[] = {{"`SecCore`", "Firmware/SecCore.efi"},
                                                             {"`PeiCore`", "Firmware/PeiCore.efi"},
                                                             {"`VariablePei`", "Firmware/VariablePei.efi"},
                                                             {"`ErrorLevelPei`", "ErrorLevelPei.efi"}};
  for (const auto& [Cell, File] : Components) {
    const auto Cells = RowStartingWith(Cell);
    const std::string Name = std::string(Cell).substr(1, std::string(Cell).size() - 2);
    EXPECT_EQ(Cells[1], Bytes(File)) << Name << ": image bytes";
    EXPECT_EQ(Cells[2], std::to_string(V.FileBytes.at(Name))) << Name << ": bytes of its FFS file";
  }
  EXPECT_NE(RowStartingWith("`SecCore`")[0].find("(with the " + Bytes("Firmware/ResetVector.bin") + "-byte reset vector blob)"),
            std::string::npos);
  EXPECT_EQ(RowStartingWith("boot firmware volume")[2],
            std::to_string(V.Used) + " of " + std::to_string(V.Length) + " / " + Bytes("ErrorLevelPei.fd"));
}

// "(default 20000000)" in the option's help, against the README's table
// ("20,000,000", "128 MiB", "1 MiB").
TEST(ReadmeBounds, DefaultsAreTheTools) {
  Workspace W;
  const Ran Help = W.Shell("build/pei-emu run --help");
  ASSERT_EQ(Help.ExitCode, 0);
  const std::pair<const char*, const char*> Bounds[] = {{"`--budget N`", "--budget"},
                                                         {"`--max-notifications N`", "--max-notifications"},
                                                         {"`--max-depth N`", "--max-depth"},
                                                         {"`--max-memory MIB`", "--max-memory"},
                                                         {"`--max-status-codes N`", "--max-status-codes"},
                                                         {"`--max-console-bytes N`", "--max-console-bytes"},
                                                         {"`--max-json-bytes N`", "--max-json-bytes"}};
  for (const auto& [Cell, Option] : Bounds) {
    const std::regex Default(std::string("\\n  ") + Option + "[^\\n]*\\n?[^\\n]*\\(default ([0-9]+)");
    std::smatch M;
    ASSERT_TRUE(std::regex_search(Help.Out, M, Default)) << Option << " has no default in run --help";
    std::string Readme = Row(Cell)[2];
    std::erase(Readme, ',');
    uint64_t Value = std::stoull(Readme);
    if (Readme.ends_with(" MiB") && std::string(Option) != "--max-memory") Value <<= 20;
    EXPECT_EQ(Value, std::stoull(M[1])) << Option;
  }
}

}  // namespace
}  // namespace pei::readme

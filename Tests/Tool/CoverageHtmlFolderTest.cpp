// `pei-emu coverage`'s outputs as places to write: the --html folder, new,
// empty or a report the tool wrote (replaced whole), never a folder of the
// user's; outputs that would take each other's place; and a run with
// nothing to write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

struct HtmlCase {
  const char* Name;
  std::function<void(const std::string& Html)> Make;  // what lies at the folder's path first
  std::vector<std::string> Extra;                     // more options ("<dir>/": the scratch folder)
  const char* Problem;                                // nullptr: the report is written
  std::vector<std::string> Kept;                      // the user's files in the folder, still there
  std::vector<std::string> Gone;                      // files of an old report, gone
};

void MakeReport(const std::string& Html) {
  ASSERT_EQ(RunTool({"coverage", "--html", Html, "--preset", "2"}).ExitCode, 0);
}
void AddMine(const std::string& Html) { std::ofstream(Html + "/mine.txt") << "mine"; }

class HtmlFolder : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlFolder, IsNewEmptyOrAReportOfTheToolsReplacedWhole) {
  const ScratchDir Dir("coverage-html");
  const std::string Html = Dir / "html";
  GetParam().Make(Html);
  std::vector<std::string> Args = {"coverage", "--html", Html, "--preset", "2"};
  for (const std::string& A : GetParam().Extra) Args.push_back(A.starts_with("<dir>/") ? Dir / A.substr(6) : A);
  const ToolRun R = RunTool(Args);
  if (GetParam().Problem) {
    EXPECT_TRUE(IsOneLineRefusal(R, "--html " + Html + ": " + GetParam().Problem));
  } else {
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_TRUE(std::filesystem::is_regular_file(Html + "/index.html"));
    EXPECT_TRUE(ReadText(Html + "/.pei-emu-report").find("\nindex.html\n") != std::string::npos);
  }
  for (const std::string& Name : GetParam().Kept) EXPECT_EQ(ReadText(Html + "/" + Name), "mine") << Name;
  for (const std::string& Name : GetParam().Gone) EXPECT_FALSE(std::filesystem::exists(Html + "/" + Name)) << Name;
  // Nothing beside it: no folder the report was made in is left.
  for (const auto& Entry : std::filesystem::directory_iterator(Dir.Path))
    EXPECT_EQ(Entry.path().filename(), "html") << Entry.path() << " is left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlFolder,
    ::testing::Values(
        HtmlCase{"NewFolder", [](auto&) {}, {}, nullptr, {}, {}},
        HtmlCase{"EmptyFolder", [](auto& H) { std::filesystem::create_directory(H); }, {}, nullptr, {}, {}},
        HtmlCase{"FolderOfTheUsers",
                 [](auto& H) {
                   std::filesystem::create_directory(H);
                   AddMine(H);
                 },
                 {}, "is a folder that is not empty and is not a report pei-emu wrote", {"mine.txt"}, {"index.html"}},
        HtmlCase{"FolderOfTheUsersWithLcovToo",
                 [](auto& H) {
                   std::filesystem::create_directory(H);
                   AddMine(H);
                 },
                 {"--lcov", "<dir>/all.info"}, "is a folder that is not empty and is not a report pei-emu wrote", {"mine.txt"},
                 {"index.html"}},
        HtmlCase{"ReportOfTheTools",
                 [](auto& H) {
                   MakeReport(H);
                   std::ofstream(H + "/stale.html") << "an old page";
                   std::ofstream(H + "/.pei-emu-report", std::ios::app) << "stale.html\n";
                 },
                 {}, nullptr, {}, {"stale.html"}},
        HtmlCase{"ReportWithAFileOfTheUsers",
                 [](auto& H) {
                   MakeReport(H);
                   AddMine(H);
                 },
                 {}, "holds mine.txt, which is not part of the report pei-emu wrote there", {"mine.txt"}, {}},
        HtmlCase{"ListNotOfTheTools",
                 [](auto& H) {
                   std::filesystem::create_directory(H);
                   AddMine(H);
                   std::ofstream(H + "/.pei-emu-report") << "mine.txt\n";
                 },
                 {}, "is a folder that is not empty and is not a report pei-emu wrote", {"mine.txt"}, {}},
        HtmlCase{"AFile", [](auto& H) { std::ofstream(H) << "mine"; }, {}, "is a file; --html writes a folder", {}, {}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Outputs that would take each other's place are refused before the run.
struct OverlapCase {
  const char* Name;
  std::vector<std::string> Args;  // "<dir>/": the scratch folder
  const char* Problem;
};

class OverlappingOutputs : public ::testing::TestWithParam<OverlapCase> {};

TEST_P(OverlappingOutputs, AreRefused) {
  const ScratchDir Dir("coverage-overlap");
  std::filesystem::create_directory(Dir / "html");
  std::vector<std::string> Args = {"coverage", "--preset", "2"};
  for (const std::string& A : GetParam().Args) Args.push_back(A.starts_with("<dir>/") ? Dir / A.substr(6) : A);
  EXPECT_TRUE(IsOneLineRefusal(RunTool(Args), GetParam().Problem));
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Dir.Path))
    EXPECT_EQ(Entry.path(), Dir / "html") << Entry.path() << " is left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlappingOutputs,
    ::testing::Values(OverlapCase{"DrcovAndLcovOneFile", {"--drcov", "<dir>/x", "--lcov", "<dir>/x"},
                                  "is the --drcov output too"},
                      OverlapCase{"LcovInTheHtmlFolder", {"--html", "<dir>/html", "--lcov", "<dir>/html/all.info"},
                                  "lies in the --html folder, which is replaced whole"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(CoverageCommand, RefusesToRunWithNothingToWrite) {
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"coverage", "--preset", "2"}), "nothing to write"));
}

}  // namespace
}  // namespace pei::testing

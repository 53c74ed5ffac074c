// What the tool prints, whatever the bytes it is given: a guest's texts,
// names and paths that are not UTF-8 or carry terminal controls, and runs
// that stop on bad input or a guard, with and without --json.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DebugConfig.h"
#include "HostFiles.h"
#include "ToolRunner.h"
#include "ToolTestSupport.h"
#include "VariableStoreDump.h"

namespace pei::testing {
namespace {

// Gives the tool hostile bytes through guest messages, file names, variable names, section texts
// and option values, then checks both forms of its output. On the console, control characters and
// bytes that are not UTF-8 must come out as visible escapes or '?'. With --json the output must
// still parse, with U+FFFD in place of invalid bytes and with an error object when the run stops
// early. The inputs are the hostile PEIM or scratch files built here, and the tool runs as a
// command whose exit code, stdout and stderr are examined.
const std::string kBuild = PEI_BUILD_DIR;
const std::string kHostilePeim = kBuild + "/Tests/Peims/HostileTextPei.efi";
constexpr const char* kReplacement = "\xef\xbf\xbd";  // U+FFFD

// A byte a terminal takes as a control: C0 (but newline and tab) and DEL.
bool HasRawControl(const std::string& Text) {
  // The cast is needed where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // count as below 0x20.
  return std::any_of(Text.begin(), Text.end(), [](char C) {
    const auto B = static_cast<unsigned char>(C);
    return (B < 0x20 && B != '\n' && B != '\t') || B == 0x7F;
  });
}

bool IsAscii(const std::string& Text) {
  // Without the cast, a signed char would be below 0x80 whatever its value and the test could not
  // fail.
  return std::all_of(Text.begin(), Text.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; });
}

// A copy of File under a name of raw bytes in a scratch folder.
class OddlyNamedCopy {
 public:
  // Creates the folder first, because copy_file does not create missing parents. Overwriting lets
  // a copy left behind by an interrupted run be replaced. A file system error throws, which fails
  // the test before the tool is run.
  OddlyNamedCopy(const std::string& File, const std::string& Name)
      : Dir(::testing::TempDir() + Scratch("odd-names")), Path(Dir + "/" + Name) {
    std::filesystem::create_directories(Dir);
    std::filesystem::copy_file(File, Path, std::filesystem::copy_options::overwrite_existing);
  }
  // Uses the error_code overload because an exception leaving a destructor would end the whole
  // test program.
  ~OddlyNamedCopy() {
    std::error_code Ec;
    std::filesystem::remove_all(Dir, Ec);
  }
  // Dir has to stay declared before Path: members are initialised in declaration order, and Path
  // is built from Dir.
  const std::string Dir, Path;
};

// --- The console -------------------------------------------------------------

TEST(TerminalSafeConsole, GuestTextsAreShownEscaped) {
  const ToolRun R = PeiEmuRun({kHostilePeim});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_FALSE(HasRawControl(R.Out)) << R.Out;
  // The doubled backslashes stand for literal text, so the tool must print the four characters
  // \x1b and not the byte. \xc2\x9b is valid UTF-8 for the control U+009B, and it is escaped byte
  // by byte like the invalid \xff\xfe. The closing newline stays a real one.
  EXPECT_NE(R.Out.find("[ERROR] \\x1b[2J\\x0dclear screen \\xff\\xfe then \\x1b]0;title\\x07 \\xc2\\x9b31m\n"),
            std::string::npos)
      << R.Out;
  // Within the assertion text the carriage return is escaped while the newline after it is kept,
  // so the condition spans two lines.
  EXPECT_NE(R.Out.find("ASSERT Hostile\\x1b[1mFile.cpp(7): Text\\x0d\n\\xff\n"), std::string::npos) << R.Out;
}

TEST(TerminalSafeConsole, ImagePathAndPeimNameAreShownEscaped) {
  // The PEIM's displayed name is the file name without .efi, so an escape sequence in the file
  // name reaches both the input line and the PEIM line.
  const OddlyNamedCopy Copy(kHostilePeim, "Peim\x1b[8m.efi");
  const ToolRun R = PeiEmuRun({Copy.Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_FALSE(HasRawControl(R.Out)) << R.Out;
  EXPECT_NE(R.Out.find("PEIM Peim\\x1b[8m: entry point returned EFI_SUCCESS"), std::string::npos) << R.Out;
}

TEST(TerminalSafeConsole, VariableNamesAreShownEscaped) {
  const std::vector<vars::StoredVariable> Vars = {
      {{guids::DebugMessageConfig, u"Evil\x1b]0;x\x07Name", config::RecordAttributes, {1}}}};
  const TempFile Store(Scratch("control-names.bin"), vars::BuildVariableStoreImage(Vars, false, true));
  const ToolRun R = RunTool({"vars", Store.Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_FALSE(HasRawControl(R.Out)) << R.Out;
  EXPECT_NE(R.Out.find("Evil\\x1b]0;x\\x07Name\n"), std::string::npos) << R.Out;
}

TEST(TerminalSafeConsole, AVariableNamedByItsEfivarfsFileIsShownEscaped) {
  // An efivarfs file is named Name-GUID, so the tool has to take the variable name from the path.
  // The GUID is lower case here and is expected in upper case in the output.
  const TempFile File(Scratch("Evil\x1b[2J-8be4df61-93ca-11d2-aa0d-00e098032b8c"),
                      config::EncodeEfiVar(config::RecordAttributes, config::EncodePreset(2)));
  const ToolRun R = RunTool({"config", "decode", "--efivar", File.Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_FALSE(HasRawControl(R.Out)) << R.Out;
  EXPECT_NE(R.Out.find("Evil\\x1b[2J 8BE4DF61-93CA-11D2-AA0D-00E098032B8C"), std::string::npos) << R.Out;
}

// Section texts are shown as ASCII, any other character as '?'.
TEST(TerminalSafeConsole, UserInterfaceSectionIsShownWithoutControls) {
  const std::string Ffs = ::testing::TempDir() + Scratch("control-name.ffs");
  ASSERT_EQ(RunTool({"ffs", "build", "--out", Ffs, "--guid", "B3627776-504D-42BA-863D-49C2DC4A76C0", "--name",
                     "Peim\x1b[2J", kBuild + "/ErrorLevelPei.efi"})
                .ExitCode,
            0);
  const ToolRun R = RunTool({"fv", "show", Ffs});
  // Removed before the checks, since a failing ASSERT returns from the test at once and would
  // leave the file behind.
  std::filesystem::remove(Ffs);
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_FALSE(HasRawControl(R.Out)) << R.Out;
  // Only the escape byte itself turns into '?'; the "[2J" after it is printable and stays.
  EXPECT_NE(R.Out.find("\"Peim?[2J\""), std::string::npos) << R.Out;
}

TEST(TerminalSafeConsole, AnErrorWithANewlineInTheUsersValueIsOneLine) {
  // A guest's newline is kept on the console, but in an error it has to be shown as \n, or the
  // message would break into two lines.
  const ToolRun R = PeiEmuRun({"--fail", "Create\nHob\x1b[2J=EFI_DEVICE_ERROR"});
  EXPECT_TRUE(IsOneLineRefusal(R, "unknown service \"Create\\nHob\\x1b[2J\""));
  EXPECT_FALSE(HasRawControl(R.Err)) << R.Err;
}

// --- JSON of any bytes ---------------------------------------------------------

TEST(JsonOfAnyBytes, GuestTextsAndAPathThatAreNotUtf8GiveADocument) {
  const OddlyNamedCopy Copy(kHostilePeim, "Peim\xff\xfe.efi");
  const ToolRun R = PeiEmuRun({"--json", Copy.Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(IsAscii(R.Out));
  const auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Doc["input"]["path"], Copy.Dir + "/Peim" + kReplacement + kReplacement + ".efi");
  // Unlike the console, JSON keeps the control characters as data and replaces only the invalid
  // \xff and \xfe, one U+FFFD for each. The literal is split before "31m" because a hex escape
  // takes as many hex digits as follow it.
  EXPECT_EQ(Doc["statusCodes"][0]["decoded"]["text"],
            std::string("\x1b[2J\rclear screen ") + kReplacement + kReplacement + " then \x1b]0;title\x07 \xc2\x9b" "31m\n");
  EXPECT_EQ(Doc["statusCodes"][1]["decoded"]["condition"], std::string("Text\r\n") + kReplacement);
}

TEST(JsonOfAnyBytes, VarstorePathThatIsNotUtf8GivesADocument) {
  const OddlyNamedCopy Copy(std::string(PEI_NVRAM_DIR) + "/nvram-normal.bin", "nvram\x80.bin");
  const ToolRun R = PeiEmuRun({"--json", "--varstore", Copy.Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_NE(Doc["variable"]["description"].get<std::string>().find(std::string("nvram") + kReplacement + ".bin"),
            std::string::npos);
  // The mask of the fixture's live record, preset 2, shows that the store was read despite its odd
  // path.
  EXPECT_EQ(Doc["errorLevelHobs"][0]["mask"], 0x80000000u);
}

// --- JSON when the run stops -----------------------------------------------------

struct StoppedCase {
  // Message has to occur both in the JSON error and on stderr, so it should hold a part of the
  // wording that does not depend on the machine.
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  const char* Kind;
  const char* Message;
};

class JsonOfAStoppedRun : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(JsonOfAStoppedRun, IsADocumentCarryingTheError) {
  const ToolRun R = RunTool(GetParam().Args);
  ASSERT_EQ(R.ExitCode, GetParam().ExitCode) << R.Err;
  // The error still goes to stderr as a single line although stdout carries it in the document.
  EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
  const auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Doc["error"]["exitCode"], GetParam().ExitCode);
  EXPECT_EQ(Doc["error"]["kind"], GetParam().Kind);
  EXPECT_NE(Doc["error"]["message"].get<std::string>().find(GetParam().Message), std::string::npos) << R.Out;
  // The same words as the line on stderr.
  EXPECT_NE(R.Err.find(GetParam().Message), std::string::npos) << R.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonOfAStoppedRun,
    ::testing::Values(
        StoppedCase{"Guard", {"run", "--json", "--budget", "100"}, 3, "guard", "instruction budget of 100 exhausted"},
        StoppedCase{"MissingImage", {"run", "--json", "/nonexistent/x.efi"}, 2, "input", "/nonexistent/x.efi: no such file"},
        StoppedCase{"DeviceAsImage", {"run", "--json", "/dev/zero"}, 2, "input", "is a character device"},
        StoppedCase{"BadFailOption", {"run", "--json", "--fail", "CreateHob=EFI_BROKEN"}, 2, "input", "offset 0xA"},
        StoppedCase{"UnknownOption", {"run", "--json", "--frobnicate"}, 2, "input", "--frobnicate"},
        StoppedCase{"JsonAfterTheBadOption", {"run", "--frobnicate", "--json"}, 2, "input", "--frobnicate"},
        StoppedCase{"MeasureMissingImage", {"measure", "--json", "/nonexistent/x.efi"}, 2, "input", "no such file"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Bad input names the input the run was given.
TEST(JsonOfAStoppedRunOnBadInput, NamesTheInput) {
  const auto Doc = nlohmann::json::parse(PeiEmuRun({"--json", "/dev/zero"}).Out);
  EXPECT_EQ(Doc["input"]["path"], "/dev/zero");
}

// A guard stop keeps what the run had shown up to it.
TEST(JsonOfAStoppedRunAfterReports, KeepsTheStatusCodesAndHobsBeforeTheStop) {
  // A budget one instruction short of the whole run stops it behind both reports.
  const auto Whole = nlohmann::json::parse(PeiEmuRun({"--json", kHostilePeim}).Out);
  // Measured in a full run rather than written as a constant, so a rebuilt PEIM does not break the
  // test. It relies on the count being the same in both runs.
  const uint64_t Instructions = Whole["peims"][0]["figures"]["instructions"];
  const ToolRun R = PeiEmuRun({"--json", "--budget", std::to_string(Instructions - 1), kHostilePeim});
  ASSERT_EQ(R.ExitCode, 3) << R.Err;
  const auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Doc["error"]["kind"], "guard");
  ASSERT_EQ(Doc["statusCodes"].size(), 2u) << R.Out;
  EXPECT_EQ(Doc["statusCodes"][0]["decoded"]["kind"], "debug-message");
  EXPECT_EQ(Doc["statusCodes"][1]["decoded"]["kind"], "assertion");
  // The handoff HOB heads the list, so finding it shows that the HOB list was still dumped after
  // the stop.
  EXPECT_EQ(Doc["hobs"][0]["typeName"], "HANDOFF");
}

}  // namespace
}  // namespace pei::testing

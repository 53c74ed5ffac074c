// `pei-emu run` from the command line: the built tool on the built module,
// with each variable source and scenario flag, its JSON document, firmware
// inputs, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "DebugConfig.h"
#include "ToolRunner.h"
#include "ToolTestSupport.h"
#include "VariableStoreDump.h"

namespace pei::testing {
namespace {

// A std::string rather than a literal, so that kBuild + "/name" makes a path directly; the same
// holds for kNvram.
const std::string kBuild = PEI_BUILD_DIR;
const std::string kNvram = PEI_NVRAM_DIR;

// The console without its first line (which names the input).
std::string AfterImageLine(const std::string& Console) { return Console.substr(Console.find('\n') + 1); }

// Ends in the newline, so a match covers the message up to the end of its line, the mask included.
// The bracket holds the levels of this one message, not those of the mask.
constexpr const char* kDefaultMessage = "[INFO|ERROR|WARN] HobErrorLevel : 0x8800004F\n";
// Ends in '|' because the mask 0x8800004F has more names than these three. Only this prefix is
// compared, so the names behind WARN are not pinned here.
constexpr const char* kDefaultHob = "ErrorLevel HOB: 0x8800004F = INFO|ERROR|WARN|";

// --- Console output, one case per variable source and scenario flag ---------------

struct ConsoleCase {
  // Becomes the last part of the test's name, so it must be unique within its suite and hold only
  // letters, digits and underscores.
  const char* Name;
  std::vector<std::string> Args;
  // Each text must occur somewhere in the console; neither their order nor the lines between them
  // are checked.
  std::vector<std::string> Shown;
  // Cases that leave this out get an empty list, and nothing is then checked for absence.
  std::vector<std::string> NotShown;
};

// Holds no state of its own: the cases come from two instantiations, Sources and Scenarios, and
// both go through the one body below.
class RunConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(RunConsole, ShowsTheExpectedLines) {
  const ToolRun R = PeiEmuRun(GetParam().Args);
  // Stops here on a failed run: the texts that must be absent would also be absent from an empty
  // console.
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  for (const std::string& Line : GetParam().Shown) EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
  for (const std::string& Line : GetParam().NotShown) EXPECT_EQ(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
}

// A one-byte record is enough for a HOB: "01" gives the mask 0x00000040. Without a variable the
// notification still runs, but it returns EFI_NOT_FOUND and leaves neither message nor HOB.
INSTANTIATE_TEST_SUITE_P(
    Sources, RunConsole,
    ::testing::Values(
        ConsoleCase{"Default", {}, {"variable: built-in default: DebugMessageConfig, 23 bytes", kDefaultMessage, kDefaultHob}},
        ConsoleCase{"Preset2",
                    {"--preset", "2"},
                    {"HobErrorLevel : 0x80000000\n", "ErrorLevel HOB: 0x80000000 = ERROR\n"}},
        ConsoleCase{"Levels", {"--levels", "INFO,ERROR"}, {"ErrorLevel HOB: 0x80000040 = INFO|ERROR\n"}},
        ConsoleCase{"ShortRecord", {"--record", "01"}, {"1 bytes", "ErrorLevel HOB: 0x00000040 = INFO\n"}},
        ConsoleCase{"NormalVarstore",
                    {"--varstore", kNvram + "/nvram-normal.bin"},
                    {"ErrorLevel HOB: 0x80000000 = ERROR\n"}},
        ConsoleCase{"AuthenticatedVarstore",
                    {"--varstore", kNvram + "/nvram-auth.bin"},
                    {"ErrorLevel HOB: 0x80000040 = INFO|ERROR\n"}},
        ConsoleCase{"NoVariable",
                    {"--no-variable"},
                    {"notification on 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4: returned EFI_NOT_FOUND",
                     "ErrorLevel HOB: none\n"},
                    {"HobErrorLevel"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// "HobErrorLevel" occurs only in the module's message and "ErrorLevel HOB" only in the tool's
// listing, so a case can demand the HOB and forbid the message, as DebugSwitchHobOff does. In a
// --fail value, "@" gives the pointer the failing service leaves behind and "#" the one call that
// fails. A status may be a number: 0x80000007 is the 32-bit EFI_DEVICE_ERROR. With the second
// GetVariable failing the default HOB is still there, so the result does not hang on a second
// call.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, RunConsole,
    ::testing::Values(
        ConsoleCase{"DebugSwitchHobOff",
                    {"--debug-switch-hob", "0"},
                    {kDefaultHob, "GUID_EXTENSION length 0x0020 GUID 31271B47-5E95-437C-A500-48232F260E88: 00 "},
                    {"HobErrorLevel"}},
        // The report of a failing GetHobList passes a gate that reads the list
        // the service left: the switch HOB there turns every message off.
        ConsoleCase{"DebugSwitchHobOffBehindAFailingGetHobList",
                    {"--debug-switch-hob", "0", "--fail", "GetHobList=EFI_DEVICE_ERROR@0x200000"},
                    {"ASSERT Library/PeiHobLib/HobLib.cpp(", "): !EFI_ERROR (Status)\n", kDefaultHob},
                    {"ASSERT_EFI_ERROR", "HobErrorLevel"}},
        ConsoleCase{"CreateHobFailing",
                    {"--fail", "CreateHob=EFI_OUT_OF_RESOURCES"},
                    {"ASSERT Library/PeiHobLib/HobLib.cpp(", "): Hob != ((void *) 0)\n", "ErrorLevel HOB: none\n"}},
        ConsoleCase{"OnlyTheFirstGetVariableFailing",
                    {"--fail", "GetVariable=0x80000007#1"},
                    {"returned EFI_DEVICE_ERROR", "GetVariable answers EFI_DEVICE_ERROR on call 1"}},
        ConsoleCase{"OnlyTheSecondGetVariableFailing", {"--fail", "GetVariable=EFI_DEVICE_ERROR#2"}, {kDefaultHob}},
        ConsoleCase{"ZeroServicesPointer",
                    {"--zero-services-pointer"},
                    {"services pointer word 0", "ErrorLevel HOB: none\n"},
                    {"HobErrorLevel"}},
        ConsoleCase{"NoListener",
                    {"--no-listener"},
                    {"status codes: none recorded (no listener: ReportStatusCode answered EFI_NOT_AVAILABLE_YET)",
                     kDefaultHob},
                    {"HobErrorLevel"}},
        ConsoleCase{"VariablePpiNever", {"--variable-ppi", "never"}, {"ErrorLevel HOB: none\n"}, {"notification"}},
        ConsoleCase{"Raw",
                    {"--raw"},
                    {kDefaultMessage, "    raw: type 0x00000003 value 0x03050000 instance 0x00000000 caller "}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(RunConsoleOrder, ShowsTheMessageBetweenTheEntryPointAndTheNotificationThatSentIt) {
  const std::string Out = PeiEmuRun({}).Out;
  const size_t Entry = Out.find("PEIM ErrorLevelPei: entry point returned EFI_SUCCESS");
  const size_t Message = Out.find(kDefaultMessage);
  const size_t Notification = Out.find("dispatch notification on 2AB86EF5");
  // Only this position needs its own check. A missing text gives npos, the largest size_t: a
  // missing entry point or message fails one of the comparisons below, but a missing notification
  // would pass as the last of the three.
  ASSERT_NE(Notification, std::string::npos) << Out;
  EXPECT_LT(Entry, Message);
  EXPECT_LT(Message, Notification);
}

TEST(RunVariableFiles, RecordFileAndEfiVarFileAreServed) {
  // The same preset as --preset 2, this time through a file, so the HOB must show the same mask
  // 0x80000000.
  const TempFile Record(Scratch("record.bin"), config::EncodePreset(2));
  EXPECT_NE(PeiEmuRun({"--record-file", Record.Path}).Out.find("ErrorLevel HOB: 0x80000000 = ERROR\n"), std::string::npos);

  const TempFile EfiVar(Scratch("efivar.bin"));
  // The tool writes the file that it reads back below, so the two commands must agree on the
  // efivarfs layout. If the encoding fails, the test ends here and not with a puzzling result of
  // the run.
  ASSERT_EQ(RunTool({"config", "encode", "--levels", "INFO,ERROR", "--efivar", "--out", EfiVar.Path}).ExitCode, 0);
  const ToolRun R = PeiEmuRun({"--efivar", EfiVar.Path});
  // An efivarfs file carries the variable's attributes in front of its data; here they have to
  // reach the console.
  EXPECT_NE(R.Out.find("attributes NV|BS|RT"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("ErrorLevel HOB: 0x80000040 = INFO|ERROR\n"), std::string::npos) << R.Out;
}

// --- Firmware inputs -----------------------------------------------------------

class RunFirmwareInput : public ::testing::TestWithParam<const char*> {};

// The parameter is the file extension of the packed form of the module.
TEST_P(RunFirmwareInput, ShowsTheSameConsoleAsThePe32Image) {
  const ToolRun Packed = PeiEmuRun({kBuild + "/ErrorLevelPei." + GetParam()});
  ASSERT_EQ(Packed.ExitCode, 0) << Packed.Err;
  // Everything after the line naming the input must be equal. That includes the instruction count
  // and stack use on the entry point's line, so a packed image has to run exactly as the plain one
  // does, not merely give the same HOB.
  EXPECT_EQ(AfterImageLine(Packed.Out), AfterImageLine(PeiEmuRun({kBuild + "/ErrorLevelPei.efi"}).Out));
}

INSTANTIATE_TEST_SUITE_P(Forms, RunFirmwareInput, ::testing::Values("fv", "ffs", "te"));

// --- JSON ---------------------------------------------------------------------

TEST(RunJson, DocumentCarriesTheMaskTheReportsAndTheHobs) {
  // Output that is not JSON makes parse throw, which fails the test.
  const auto Doc = nlohmann::json::parse(PeiEmuRun({"--json", "--levels", "INFO,ERROR"}).Out);
  EXPECT_EQ(Doc["errorLevelHobs"][0]["mask"], 0x80000040u);
  EXPECT_EQ(Doc["errorLevelHobs"][0]["names"], nlohmann::json::parse(R"(["INFO","ERROR"])"));
  EXPECT_EQ(Doc["peims"][0]["entryStatus"]["name"], "EFI_SUCCESS");
  EXPECT_EQ(Doc["notifications"][0]["status"]["value"], 0);
  EXPECT_EQ(Doc["statusCodes"][0]["decoded"]["text"], "HobErrorLevel : 0x80000040\n");
  // The index is part of the expectation: exactly one HOB comes before the module's own in the
  // list.
  EXPECT_EQ(Doc["hobs"][1]["guid"], "091AAE73-6D75-479E-8D16-8E38D8C858C6");
  // The mask 0x80000040 in little-endian order, then four zero bytes. The HOB header (8), the GUID
  // (16) and the mask (4) make 28 bytes, and these four bring the HOB to 32, a multiple of 8.
  EXPECT_EQ(Doc["hobs"][1]["payload"], "40 00 00 80 00 00 00 00");
}

// CreateHob fails but leaves the non-null pointer 0x200000. The assertion on a null Hob must still
// fire, which shows that the status decides and the pointer left behind is not used.
TEST(RunJson, AssertionIsDecodedAndTheFailureListed) {
  const auto Doc = nlohmann::json::parse(PeiEmuRun({"--json", "--fail", "CreateHob=EFI_OUT_OF_RESOURCES@0x200000"}).Out);
  EXPECT_EQ(Doc["scenario"]["fail"][0]["outPointer"], 0x200000);
  EXPECT_EQ(Doc["statusCodes"][0]["decoded"]["kind"], "assertion");
  EXPECT_EQ(Doc["statusCodes"][0]["decoded"]["condition"], "Hob != ((void *) 0)");
  EXPECT_TRUE(Doc["errorLevelHobs"].empty());
}

TEST(RunJson, VariableNamesAreUtf8) {
  // The first name has two letters outside ASCII; the second entry is the variable under the
  // module's own name.
  const std::vector<vars::StoredVariable> Vars = {
      {{guids::DebugMessageConfig, u"Gr\u00F6\u00DFe", config::RecordAttributes, {1}}},
      {{guids::DebugMessageConfig, DebugMessageConfigName, config::RecordAttributes, config::EncodePreset(2)}}};
  const TempFile Store(Scratch("utf8-names.bin"), vars::BuildVariableStoreImage(Vars, false, true));
  const ToolRun R = PeiEmuRun({"--json", "--varstore", Store.Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto Doc = nlohmann::json::parse(R.Out);
  std::vector<std::string> Names;
  for (const auto& V : Doc["variable"]["variables"]) Names.push_back(V["name"]);
  // U+00F6 is C3 B6 in UTF-8 and U+00DF is C3 9F. The literal is split before the "e" because a
  // hex escape takes every hex digit that follows: "\x9Fe" would be read as one number. The search
  // accepts the name at any place in the list.
  EXPECT_NE(std::find(Names.begin(), Names.end(), "Gr\xC3\xB6\xC3\x9F" "e"), Names.end()) << R.Out;
}

// --- Bad input ----------------------------------------------------------------

struct BadCase {
  const char* Name;
  std::vector<std::string> Args;
  // A part of the error line, often with the offset at which the input went wrong.
  std::string Problem;
};

class RunBadInput : public ::testing::TestWithParam<BadCase> {
 protected:
  // Runs once before the first case. The cases are built before that, when these files have no
  // paths yet, so they carry placeholders that the test body replaces.
  static void SetUpTestSuite() {
    const std::string Image = ReadText(kBuild + "/ErrorLevelPei.efi");
    const std::string Volume = ReadText(kBuild + "/ErrorLevelPei.fv");
    // Both inputs must be at least these 256 bytes long, as the copies below run from begin() to
    // begin() + kCut.
    constexpr size_t kCut = 0x100;  // inside the PE headers / the volume's first file
    TruncatedImage = std::make_unique<TempFile>(
        Scratch("truncated.efi"), std::vector<uint8_t>(Image.begin(), Image.begin() + kCut));
    TruncatedVolume = std::make_unique<TempFile>(
        Scratch("truncated.fv"), std::vector<uint8_t>(Volume.begin(), Volume.begin() + kCut));
  }
  // Destroys both objects when the suite ends, rather than leaving that to the destruction of
  // statics at program exit.
  static void TearDownTestSuite() {
    TruncatedImage.reset();
    TruncatedVolume.reset();
  }
  // Shared by all cases of the suite and null outside the time between set-up and tear-down.
  static inline std::unique_ptr<TempFile> TruncatedImage, TruncatedVolume;
};

TEST_P(RunBadInput, FailsWithOneErrorLine) {
  // A copy, because GetParam() returns a const reference and the placeholders have to be replaced.
  std::vector<std::string> Args = GetParam().Args;
  for (std::string& A : Args) {
    if (A == "<truncated image>") A = TruncatedImage->Path;
    if (A == "<truncated volume>") A = TruncatedVolume->Path;
  }
  const ToolRun R = PeiEmuRun(Args);
  EXPECT_EQ(R.ExitCode, 2);
  EXPECT_TRUE(R.Err.starts_with("pei-emu: error: ")) << R.Err;
  // The first newline is also the last character, so there is exactly one line. Empty text would
  // pass too, since npos equals size() - 1 when the size is 0; the starts_with check above
  // excludes that.
  EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << R.Err;
  EXPECT_NE(R.Err.find(GetParam().Problem), std::string::npos) << R.Err;
}

// Offsets count from 0 within the option's value: in "01zz" the first bad digit is at 2, and
// "CreateHob=" is 10 characters long, so the unknown status starts at 0xA. 256 is the first value
// too large for a byte, and 70000 is above 65535, the highest port. For the truncated files only
// the presence of an offset is checked, not its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunBadInput,
    ::testing::Values(BadCase{"MissingImage", {"/nonexistent/ErrorLevelPei.efi"}, "/nonexistent/ErrorLevelPei.efi: no such file"},
                      BadCase{"BadRecordHex", {"--record", "01zz"}, "--record: offset 2"},
                      BadCase{"UnknownFailService", {"--fail", "GetBootMode=EFI_DEVICE_ERROR"}, "unknown service"},
                      BadCase{"UnknownStatusName", {"--fail", "CreateHob=EFI_BROKEN"}, "offset 0xA"},
                      BadCase{"FailWithoutStatus", {"--fail", "CreateHob"}, "SERVICE=STATUS"},
                      BadCase{"SwitchByteTooLarge", {"--debug-switch-hob", "256"}, "not a byte value"},
                      BadCase{"TruncatedImage", {"<truncated image>"}, "truncated.efi: offset 0x"},
                      BadCase{"TruncatedVolume", {"<truncated volume>"}, "truncated.fv: offset 0x"},
                      BadCase{"UnknownOption", {"--frobnicate"}, "--frobnicate"},
                      BadCase{"GdbPortTooLarge", {"--gdb", "70000"}, "--gdb"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(RunGuestFault, ExhaustedBudgetIsAGuestFaultWithStatus3) {
  const ToolRun R = PeiEmuRun({"--budget", "100"});  // the notification needs a few thousand instructions
  EXPECT_EQ(R.ExitCode, 3);
  EXPECT_TRUE(R.Err.starts_with("pei-emu: guest fault: instruction budget of 100 exhausted")) << R.Err;
}

// A guard that stops the notification after its message: the console went
// out as the run went, so it holds the input, the scenario, the entry point
// and the message, and no line of the notification's return.
TEST(RunGuestFault, TheConsoleHoldsEveryLineUpToTheStop) {
  // By these counts the whole run takes 1009 instructions, so 1005 stops it four short of the
  // notification's return, with the message already out. A change to the module that alters the
  // counts may need a new budget here.
  const ToolRun R = PeiEmuRun({"--budget", "1005"});  // 11 for the entry point, 998 for the notification
  EXPECT_EQ(R.ExitCode, 3) << R.Err;
  const std::string Out = AfterImageLine(R.Out);
  EXPECT_TRUE(Out.starts_with("variable: built-in default: DebugMessageConfig, 23 bytes")) << R.Out;
  // One unbroken block: the scenario, the entry point and the message must follow each other with
  // no line between them. The leading newline ties the scenario to the start of a line.
  EXPECT_NE(Out.find("\nscenario: variable PPI installed before the PEIMs\n"
                     "PEIM ErrorLevelPei: entry point returned EFI_SUCCESS (11 instructions, 12 bytes of stack)\n" +
                     std::string(kDefaultMessage)),
            std::string::npos)
      << R.Out;
  EXPECT_TRUE(Out.ends_with(kDefaultMessage)) << R.Out;
}

// --- Help ---------------------------------------------------------------------

TEST(RunHelp, ListsEveryOptionAndExamples) {
  const ToolRun R = PeiEmuRun({"--help"});
  EXPECT_EQ(R.ExitCode, 0);
  // Kept by hand: a new option is covered only once it is added here.
  for (const char* Option : {"--no-variable", "--preset", "--levels", "--record", "--record-file", "--efivar",
                             "--varstore", "--variable-ppi", "--debug-switch-hob", "--fail", "--no-listener",
                             "--zero-services-pointer", "--raw", "--json", "--budget", "--max-notifications",
                             "--max-depth", "--max-status-codes", "--max-memory", "--max-console-bytes", "--max-json-bytes",
                             "--gdb"}) {
    // The space ends the option's name, so "--record-file" does not count as a mention of
    // "--record".
    EXPECT_NE(R.Out.find(std::string(Option) + " "), std::string::npos) << Option;
    // The example must have the option directly behind "pei-emu run".
    EXPECT_NE(R.Out.find(std::string("pei-emu run ") + Option), std::string::npos) << "no example of " << Option;
  }
}

// A map beside the image that is not its map: one warning, and the run goes on.
TEST(RunMapFile, ForeignMapBesideTheImageIsAWarningNotAnError) {
  const ScratchDir Dir("foreign-map");
  std::filesystem::copy_file(std::string(PEI_BUILD_DIR) + "/Tests/Peims/PlatformProbePei.efi", Dir / "Peim.efi");
  // Both copies share the stem "Peim", which makes the map the one beside the image although it
  // belongs to another module.
  std::filesystem::copy_file(std::string(PEI_BUILD_DIR) + "/ErrorLevelPei.map", Dir / "Peim.map");
  const ToolRun R = PeiEmuRun({Dir / "Peim.efi"});
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(R.Err.starts_with("pei-emu: warning: " + (Dir / "Peim.map") + ": symbol ")) << R.Err;
  EXPECT_NE(R.Err.find("; the map file is ignored\n"), std::string::npos) << R.Err;
  // This HOB comes from the probe image, so its presence shows that the run really went on after
  // the warning.
  EXPECT_NE(R.Out.find("GUID_EXTENSION length 0x0030 GUID 6B1F0D8A-3C2E-4A57-9E41-0C7752AB19D3"), std::string::npos)
      << R.Out;
}

// A PEIM's name comes from its volume: a name that walks out of the input's
// folder ("sub/Name", "../Name") names no map file, so none is read.
TEST(RunMapFile, APeimNameWithAPathNamesNoMapFile) {
  const ScratchDir Dir("pathname-peim");
  // The map is put exactly where the PEIM's name would lead, with text that is no map, so that
  // reading it would show on stderr. The inner braces close the stream, and so write the file out,
  // before the tool starts.
  std::filesystem::create_directories(Dir / "sub");
  { std::ofstream(Dir / "sub/ErrorLevelPei.map") << "not a map\n"; }
  const std::string Ffs = Dir / "Peim.ffs";
  const ToolRun Built = RunTool({"ffs", "build", "--out", Ffs, "--guid", "B3627776-504D-42BA-863D-49C2DC4A76C0",
                                 "--name", "sub/ErrorLevelPei", std::string(PEI_BUILD_DIR) + "/ErrorLevelPei.efi"});
  const ToolRun R = PeiEmuRun({Ffs});
  // Checked ahead of the run's results, so that a failed build is reported as the cause.
  ASSERT_EQ(Built.ExitCode, 0) << Built.Err;
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Err.find("ErrorLevelPei.map"), std::string::npos) << R.Err;
  EXPECT_NE(R.Out.find("HobErrorLevel : 0x8800004F"), std::string::npos) << R.Out;
}

// --- `pei-emu measure` -----------------------------------------------------------------

// The figures are all there, and every instruction count, stack figure and
// report count is the same on a second run of the same image.
TEST(Measure, PrintsEveryFigureAndCountsRepeatExactly) {
  // The speed figures are measured over a short time to keep the test quick; they are the only
  // ones expected to differ between the two runs.
  const ToolRun First = RunTool({"measure", "--json", "--speed-seconds", "0.05"});
  const ToolRun Second = RunTool({"measure", "--json", "--speed-seconds", "0.05"});
  ASSERT_EQ(First.ExitCode, 0) << First.Err;
  ASSERT_EQ(Second.ExitCode, 0) << Second.Err;
  auto A = nlohmann::json::parse(First.Out), B = nlohmann::json::parse(Second.Out);
  EXPECT_EQ(A["image_bytes"]["pe32"].get<long long>(),
            static_cast<long long>(std::filesystem::file_size(kBuild + "/ErrorLevelPei.efi")));
  EXPECT_GT(A["image_bytes"]["te"].get<long long>(), 0);
  EXPECT_GT(A["image_bytes"]["ffs"].get<long long>(), 0);
  EXPECT_GT(A["image_bytes"]["code"].get<long long>(), 0);
  EXPECT_GT(A["image_bytes"]["rodata"].get<long long>(), 0);
  ASSERT_EQ(A["scenarios"].size(), 7u);
  // Compares the whole arrays, so a difference in any figure of any scenario fails the test.
  EXPECT_EQ(A["scenarios"], B["scenarios"]);
  EXPECT_EQ(A["message_cost"], B["message_cost"]);
  // A ceiling on stack use in each scenario; the failing row is printed whole.
  for (const auto& Row : A["scenarios"]) EXPECT_LE(Row["stack_bytes"].get<unsigned>(), 2048u) << Row.dump();
  EXPECT_EQ(A["message_cost"]["points"].size(), 4u);
  EXPECT_GT(A["message_cost"]["instructions_per_extra_hob"].get<double>(), 0.0);
  // Speeds depend on the machine and its load, so they are only required to be positive.
  EXPECT_GT(A["runs_per_second"]["fresh"].get<double>(), 0.0);
  EXPECT_GT(A["runs_per_second"]["reused"].get<double>(), 0.0);
}

}  // namespace
}  // namespace pei::testing

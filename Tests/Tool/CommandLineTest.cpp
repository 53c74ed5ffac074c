// The command line as a user meets it: --version, and every error of the
// command line as the tool's one line ("<subject>: <problem>"), those about
// its shape pointing to the --help to read.
#include <cctype>
#include <string>
#include <vector>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

// Args is what follows the program name. Line leaves out the prefix and the final newline, which
// the test adds, so a case states just the text that differs.
struct CommandLineError {
  const char* Name;
  std::vector<std::string> Args;
  const char* Line;  // the whole line after "pei-emu: error: "
};

class CommandLineErrors : public ::testing::TestWithParam<CommandLineError> {};

// Stderr is compared whole and not searched, so a second line, a usage dump or a changed hint
// fails the case. Exit code 2 belongs to a command line the tool refuses; the tests further down
// expect 1 from --fail-on-assert and 3 from a guard stop.
TEST_P(CommandLineErrors, AreOneLineInTheHouseStyle) {
  const ToolRun R = RunTool(GetParam().Args);
  EXPECT_EQ(R.ExitCode, 2);
  EXPECT_EQ(R.Err, std::string("pei-emu: error: ") + GetParam().Line + "\n");
  EXPECT_EQ(R.Out, "");
}

// Used in the failure message of NameEverySubcommand below. The expected lines spell the list out
// on their own, so a new subcommand has to be added here, in the NoSubcommand and
// UnknownSubcommand cases and in that test's loop.
constexpr const char* kSubcommands = "(run, vars, config, te, ffs, fv, measure, coverage, flash)";

// The --help in a hint is that of the deepest command reached: "fv" alone points to pei-emu fv
// --help, "fv build" to pei-emu fv build --help. Errors about a value's content, or about two
// options that clash or depend on each other, carry no hint. "flash build --outt fw.fd" must name
// the misspelt option, since a message about a missing one would hide the typo. A refused number
// is quoted as typed, so '300' and 'x' get the same sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrors,
    ::testing::Values(
        CommandLineError{"NoSubcommand", {}, "a subcommand is required (run, vars, config, te, ffs, fv, measure, coverage, flash); see pei-emu --help"},
        CommandLineError{"UnknownSubcommand", {"rn"}, "rn: not a subcommand of pei-emu (run, vars, config, te, ffs, fv, measure, coverage, flash); see pei-emu --help"},
        CommandLineError{"UnknownNestedSubcommand", {"config", "bogus"},
                         "bogus: not a subcommand of pei-emu config (encode, decode); see pei-emu config --help"},
        CommandLineError{"NoNestedSubcommand", {"fv"}, "fv: a subcommand is required (build, show); see pei-emu fv --help"},
        CommandLineError{"UnknownTopOption", {"--bogus"}, "--bogus: not an option of pei-emu; see pei-emu --help"},
        CommandLineError{"UnknownOption", {"run", "--bogus"}, "--bogus: not an option of pei-emu run; see pei-emu run --help"},
        CommandLineError{"ArgumentTooMany", {"run", "a.efi", "b.efi"},
                         "b.efi: an argument pei-emu run does not take; see pei-emu run --help"},
        CommandLineError{"ValueMissing", {"run", "--fail"}, "--fail: needs a value (SERVICE=STATUS); see pei-emu run --help"},
        CommandLineError{"OptionRequired", {"fv", "build"}, "--out: is required; see pei-emu fv build --help"},
        CommandLineError{"ArgumentRequired", {"vars"}, "FILE: is required; see pei-emu vars --help"},
        CommandLineError{"OneOfRequired", {"config", "encode"},
                         "one of --preset, --levels is required; see pei-emu config encode --help"},
        CommandLineError{"MisspeltOptionBeforeWhatItLeavesOut", {"flash", "build", "--outt", "fw.fd"},
                         "--outt: not an option of pei-emu flash build; see pei-emu flash build --help"},
        CommandLineError{"OptionsThatExcludeEachOther", {"run", "--preset", "2", "--levels", "INFO"}, "--preset: excludes --levels"},
        CommandLineError{"OptionThatNeedsAnother", {"run", "--trace-blocks"}, "--trace-blocks: requires --trace"},
        CommandLineError{"PresetOutOfRange", {"run", "--preset", "300"}, "--preset: '300' is not a number from 0 to 255"},
        CommandLineError{"EncodedPresetOutOfRange", {"config", "encode", "--preset", "x"},
                         "--preset: 'x' is not a number from 0 to 255"},
        CommandLineError{"GdbPortOutOfRange", {"run", "--gdb", "99999"}, "--gdb: '99999' is outside 0 to 65535"},
        // No offset where none applies: a file that is missing or a folder,
        // an option's value.
        CommandLineError{"NoSuchImage", {"run", "/nonexistent/x.efi"}, "/nonexistent/x.efi: no such file"},
        CommandLineError{"FolderForAnImage", {"run", "/"}, "/: is a directory, not a regular file"},
        CommandLineError{"GuidNotInRegistryForm", {"ffs", "build", "--out", "x.ffs", "--name", "x", "--guid", "nope", "x.efi"},
                         "--guid: 'nope' is not a registry-form GUID"},
        CommandLineError{"VolumeBaseNotAligned", {"fv", "build", "--out", "x.fv", "--base", "0x1001", "x.ffs"},
                         "--base: volume base 0x1001 is not 4 KiB aligned"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Searching for a line break, two spaces, the name and a space finds the entry at the start of a
// help line; a bare "te" could also match inside another word. The parameterized cases register as
// Cases/CommandLineErrors, so this plain test does not mix with their fixture.
TEST(CommandLineErrors, NameEverySubcommand) {
  const ToolRun Help = RunTool({"--help"});
  for (const char* Sub : {"run", "vars", "config", "te", "ffs", "fv", "measure", "coverage", "flash"})
    EXPECT_NE(Help.Out.find(std::string("\n  ") + Sub + " "), std::string::npos) << Sub << " in --help, not in " << kSubcommands;
}

// --fail-on-assert: the run completes and prints as usual; the exit status
// is 1 when the module reported an assertion, with one line counting them.
struct AssertCase {
  const char* Name;
  std::vector<std::string> Args;  // of run, besides --fail-on-assert
  // Expected from the run with --fail-on-assert; the run without it must exit 0 unless this is 3.
  int ExitCode;
  // Expected stderr of that same run, not compared when ExitCode is 3.
  const char* Err;
};

class FailOnAssert : public ::testing::TestWithParam<AssertCase> {};

// Runs the same arguments without and with the option and holds the two against each other: the
// option may change the exit code and stderr, but not a byte of stdout.
TEST_P(FailOnAssert, ExitsOneOnlyWhenTheModuleReportedAnAssertion) {
  std::vector<std::string> Args = {"run"};
  Args.insert(Args.end(), GetParam().Args.begin(), GetParam().Args.end());
  // Has to come before the push_back, which extends the same vector.
  const ToolRun Plain = RunTool(Args);
  Args.push_back("--fail-on-assert");
  const ToolRun Failing = RunTool(Args);
  EXPECT_EQ(Failing.ExitCode, GetParam().ExitCode);
  EXPECT_EQ(Failing.Out, Plain.Out) << "the run prints as without the option";
  if (GetParam().ExitCode != 3) {
    EXPECT_EQ(Plain.ExitCode, 0);
    EXPECT_EQ(Failing.Err, GetParam().Err);
  }
}

// One assertion takes the singular, three the plural. AsJson shows that the count goes to stderr,
// which leaves stdout the same JSON as without the option. In AGuardStillStops the guard's 3 is
// expected even though the option is given.
INSTANTIATE_TEST_SUITE_P(
    Runs, FailOnAssert,
    ::testing::Values(AssertCase{"NoAssertion", {}, 0, ""},
                      AssertCase{"OneAssertion", {"--fail", "CreateHob=EFI_OUT_OF_RESOURCES"}, 1,
                                 "pei-emu: 1 assertion reported (--fail-on-assert)\n"},
                      AssertCase{"AssertionsOfAFailingGetHobList", {"--fail", "GetHobList=EFI_DEVICE_ERROR"}, 1,
                                 "pei-emu: 3 assertions reported (--fail-on-assert)\n"},
                      AssertCase{"AsJson", {"--json", "--fail", "CreateHob=EFI_OUT_OF_RESOURCES"}, 1,
                                 "pei-emu: 1 assertion reported (--fail-on-assert)\n"},
                      AssertCase{"AGuardStillStops", {"--fail", "CreateHob=EFI_SUCCESS@0xFFF00000"}, 3, ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// "pei-emu 0.1.0 (commit 0123456789ab)": CMake's project version and a
// commit of the checkout (or "unknown" outside one).
TEST(Version, IsTheProjectsAndACommitOfTheCheckout) {
  const ToolRun R = RunTool({"--version"});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const std::string Head = std::string("pei-emu ") + PEI_PROJECT_VERSION + " (commit ";
  // Fatal, because the next statement cuts by these lengths: without both ends in place the
  // subtraction could wrap or substr could throw.
  ASSERT_TRUE(R.Out.starts_with(Head) && R.Out.ends_with(")\n")) << R.Out;
  // The 2 is the length of the closing ")\n"; for the sample line above, the 12 characters of the
  // commit remain.
  const std::string Commit = R.Out.substr(Head.size(), R.Out.size() - Head.size() - 2);
  if (Commit == "unknown") GTEST_SKIP() << "built outside a git checkout";
  ASSERT_EQ(Commit.size(), 12u) << Commit;
  // The cast matters where char is signed: isxdigit is undefined for negative values other than
  // EOF.
  for (char C : Commit) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(C))) << Commit;
  // ^{commit} makes git resolve the id to a commit, so the id of a blob or tree fails as an
  // unknown one does. The quotes keep a source path with spaces in one piece.
  const std::string Check = "git -C '" + std::string(PEI_SOURCE_DIR) + "' cat-file -e " + Commit + "^{commit} 2>/dev/null";
  EXPECT_EQ(std::system(Check.c_str()), 0) << Commit << " is not a commit of " << PEI_SOURCE_DIR;
  EXPECT_EQ(R.Err, "");
}

}  // namespace
}  // namespace pei::testing

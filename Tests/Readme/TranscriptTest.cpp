// The transcripts README.md shows are what the tool prints: each "$ command"
// block is run from a folder where build/ is this build, and its output
// compared line for line ("…" where the README leaves something out; the
// build folder's path as "/…/build"). Every example command of the README's
// command lists runs and succeeds, and the serial log of a default boot is
// what QEMU's COM1 shows.
#include <filesystem>

#include "ReadmeRunner.h"

namespace pei::readme {
namespace {

struct Transcript {
  const char* Name;
  const char* Command;  // the block's first line without "$ "
};

class Transcripts : public ::testing::TestWithParam<Transcript> {};

TEST_P(Transcripts, AreWhatTheToolPrints) {
  const std::string First = std::string("$ ") + GetParam().Command;
  const auto B = BlockStartingWith(First);
  ASSERT_TRUE(B) << "README.md has no block starting with: " << First;
  // A block may hold a session: each "$ " line runs in turn, in one folder,
  // and the lines between them are what the commands before printed.
  std::vector<std::string> Expected, Printed;
  Workspace W;
  for (const std::string& Line : B->Lines) {
    if (!Line.starts_with("$ ")) {
      Expected.push_back(Line);
      continue;
    }
    const Ran R = W.Shell(Line.substr(2));
    ASSERT_EQ(R.ExitCode, 0) << Line << "\n" << R.Err;
    for (std::string& Out : Lines(R.Out)) Printed.push_back(std::move(Out));
  }
  EXPECT_TRUE(Transcribes(Expected, Printed)) << "the README's transcript of " << First << " is stale";
}

INSTANTIATE_TEST_SUITE_P(
    Readme, Transcripts,
    ::testing::Values(Transcript{"Run", "build/pei-emu run"},
                      Transcript{"Trace", "build/pei-emu run --trace run.trace > /dev/null; sed -n '1,2p;15,16p;84,87p' run.trace"},
                      Transcript{"FlashBuild", "build/pei-emu flash build --out fw.fd --preset 2"},
                      Transcript{"FlashDump", "build/pei-emu fv build --base 0xFFFFE000 --out top.fv build/ErrorLevelPei.ffs"},
                      Transcript{"Guard", "build/pei-emu run --fail GetHobList=EFI_DEVICE_ERROR@0xDEAD0000 2>&1; echo \"exit $?\""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The lines of the README's command lists that call the tool, as a user
// would type them: "/tmp" is the workspace, DIR a folder in it.
std::vector<std::string> ExampleCommands() {
  std::vector<std::string> Commands;
  for (const Block& B : Blocks(ReadmeLines()))
    for (const std::string& Line : B.Lines)
      if (Line.starts_with("build/pei-emu ")) Commands.push_back(Line);
  return Commands;
}

// "command   # comment": the command, and the comment (empty without one).
std::pair<std::string, std::string> WithoutComment(const std::string& Line) {
  const size_t Hash = Line.find("  #");
  if (Hash == std::string::npos) return {Line, ""};
  std::string Command = Line.substr(0, Hash);
  Command.erase(Command.find_last_not_of(' ') + 1);
  return {Command, Line.substr(Line.find_first_not_of(" #", Hash))};
}

std::string InWorkspace(std::string Command) {
  for (size_t At = Command.find("/tmp"); At != std::string::npos; At = Command.find("/tmp", At)) Command.replace(At, 4, ".");
  return Command;
}

TEST(ReadmeExamples, EveryExampleCommandRuns) {
  const auto Commands = ExampleCommands();
  ASSERT_GE(Commands.size(), 10u) << "the README's command lists were not found";
  Workspace W;
  std::filesystem::create_directory(W.Path / "DIR");
  for (const std::string& Line : Commands) {
    const auto [Command, Comment] = WithoutComment(Line);
    const Ran R = W.Shell(InWorkspace(Command));
    EXPECT_EQ(R.ExitCode, 0) << Command << "\n" << R.Err;
    // A comment that quotes a console line ("ASSERT …") is in the output.
    if (Comment.starts_with("ASSERT ")) {
      bool Shown = false;
      for (const std::string& Out : Lines(R.Out)) Shown = Shown || LineMatches(Comment, Out);
      EXPECT_TRUE(Shown) << Command << ": no line like \"" << Comment << "\" in:\n" << R.Out;
    }
  }
}

// The level gate of a failing GetHobList's report reads the pointer the
// service left: a wild one faults there, before anything is reported.
TEST(ReadmeExamples, AWildHobListPointerStopsTheRunBeforeItsReport) {
  const std::string Command = "run --fail GetHobList=EFI_DEVICE_ERROR@0xDEAD0000";
  ASSERT_NE(Prose().find("`" + Command + "`: exit 3, nothing reported"), std::string::npos) << "README.md no longer says so";
  Workspace W;
  const Ran R = W.Shell("build/pei-emu " + Command);
  EXPECT_EQ(R.ExitCode, 3);
  // The console up to the stop: the input, the scenario and the entry point; no status code.
  const size_t Scenario = R.Out.find("scenario: ");
  ASSERT_NE(Scenario, std::string::npos) << R.Out;
  const std::string Run = R.Out.substr(R.Out.find('\n', Scenario) + 1);
  EXPECT_TRUE(Run.starts_with("PEIM ErrorLevelPei: entry point returned EFI_SUCCESS (")) << R.Out;
  EXPECT_EQ(Run.find('\n'), Run.size() - 1) << "reported before the guard stopped the run:\n" << R.Out;
  EXPECT_NE(R.Err.find("read of unmapped memory at 0xDEAD0000"), std::string::npos) << R.Err;
}

// The serial log of a default boot: QEMU's PC with our flash image, as
// scripts/boot.sh boots it (TCG).
TEST(ReadmeExamples, TheSerialLogOfADefaultBootIsCom1s) {
  std::optional<Block> Log;
  for (const Block& B : Blocks(ReadmeLines()))
    if (B.Before.find("The serial log of a default boot") != std::string::npos) Log = B;
  ASSERT_TRUE(Log) << "README.md has no serial log of a default boot";
  Workspace W;
  if (W.Shell("command -v qemu-system-i386").ExitCode != 0) GTEST_SKIP() << "qemu-system-i386 is not installed";
  const Ran R = W.Shell(
      "qemu-system-i386 -M pc -m 64 -no-reboot -nodefaults -display none -monitor none -net none -serial stdio "
      "-device isa-debug-exit,iobase=0xf4,iosize=0x04 -bios build/ErrorLevelPei.fd -accel tcg");
  EXPECT_EQ(R.ExitCode, 33) << "the PEI phase did not complete: " << R.Err;
  std::string Serial = R.Out;
  std::erase(Serial, '\r');
  EXPECT_TRUE(Transcribes(Log->Lines, Lines(Serial))) << "the README's serial log is stale";
}

}  // namespace
}  // namespace pei::readme

// The blocks the test suite collects through PEI_EMU_COVERAGE, read back by
// `pei-emu coverage --from`: parallel runs appending under a lock, names
// kept whole, a file size limit, torn and malformed lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "CoverageTestSupport.h"

namespace pei::testing {
namespace {

// Two runs in parallel, each appending to one file, read back by coverage.
TEST(SuiteCoverage, ParallelRunsAppendWholeLinesThatCoverageReads) {
  const ScratchDir Dir("suite-parallel");
  const std::string Blocks = Dir / "blocks.txt", Info = Dir / "suite.info";
  const std::string Run = "PEI_EMU_COVERAGE='" + Blocks + "' '" + std::string(PEI_EMU) + "' run >/dev/null";
  ASSERT_EQ(std::system((Run + " & " + Run + " --preset 2; wait").c_str()), 0);
  size_t EntryRuns = 0;
  for (const std::string& L : Lines(ReadText(Blocks))) {
    ASSERT_TRUE(L.starts_with("0x") && L.ends_with(" ErrorLevelPei")) << L;
    if (L.starts_with("0x00000220 ")) EntryRuns += std::stoul(L.substr(L.find(' ', 11) + 1));
  }
  EXPECT_EQ(EntryRuns, 2u);
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--lcov", Info});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(LineCount(ReadText(Info), "ErrorLevelPei/ErrorLevelPei.cpp", LineOf("ErrorLevelPei/ErrorLevelPei.cpp",
                                                                                "return (*PeiServices)->NotifyPpi")),
            2);
  // Blocks alone tell no way a jump went: no branch records, and the summary says so.
  EXPECT_EQ(ReadText(Info).find("BRDA:"), std::string::npos);
  EXPECT_NE(R.Out.find(" functions ran (no branch figures without a run)\n"), std::string::npos) << R.Out;
}

// The pid of a process waiting for a lock on the file with inode Inode, as
// /proc/locks lists it ("1: -> FLOCK  ADVISORY  WRITE <pid> <dev>:<inode> ..."); 0: none.
pid_t LockWaiterOf(ino_t Inode) {
  std::istringstream Locks(ReadText("/proc/locks"));
  for (std::string Line; std::getline(Locks, Line);) {
    std::istringstream Fields(Line);
    std::string Number, Arrow, Kind, Mode, Access, Pid, Device;
    Fields >> Number >> Arrow >> Kind >> Mode >> Access >> Pid >> Device;
    if (Arrow == "->" && Kind == "FLOCK" && Device.ends_with(":" + std::to_string(Inode)))
      return static_cast<pid_t>(std::stol(Pid));
  }
  return 0;
}

// Waits up to Limit for Child to exit: its pid, or 0 when it had not (it is
// killed then, so that no test leaves a process behind).
pid_t WaitForExit(pid_t Child, int& Status, std::chrono::seconds Limit) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  for (;;) {
    const pid_t Ended = ::waitpid(Child, &Status, WNOHANG);
    if (Ended != 0) return Ended;
    if (std::chrono::steady_clock::now() >= Deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(Child, SIGKILL);
  ::waitpid(Child, &Status, 0);
  return 0;
}

// Another process holds the file's lock (as a parallel run does while it
// appends): a run waits for it, among the lock's waiters, with nothing of its
// own in the file yet, and appends its lines once the lock is released. Each
// wait is bounded and ended by what it waits for, not by a sleep.
TEST(SuiteCoverage, ARunAppendsOnlyOnceTheLockAnotherAppendHoldsIsReleased) {
  const ScratchDir Dir("suite-lock");
  const std::string Blocks = Dir / "locked-blocks.txt";
  std::ofstream(Blocks).close();
  const int Held = ::open(Blocks.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Held, 0);
  ASSERT_EQ(::flock(Held, LOCK_EX), 0);
  struct stat File {};
  ASSERT_EQ(::fstat(Held, &File), 0);
  const pid_t Run = ::fork();
  if (Run == 0) {
    ::setenv("PEI_EMU_COVERAGE", Blocks.c_str(), 1);
    ::freopen("/dev/null", "w", stdout);
    ::execl(PEI_EMU, PEI_EMU, "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(Run, 0);
  int Status = 0;
  pid_t Ended = 0;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LockWaiterOf(File.st_ino) != Run && Ended == 0 && std::chrono::steady_clock::now() < Deadline) {
    Ended = ::waitpid(Run, &Status, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool Waited = Ended == 0 && LockWaiterOf(File.st_ino) == Run;
  const auto SizeWhileHeld = std::filesystem::file_size(Blocks);
  ::flock(Held, LOCK_UN);
  ::close(Held);
  if (Ended == 0) Ended = WaitForExit(Run, Status, std::chrono::seconds(10));
  EXPECT_TRUE(Waited) << "waited up to 10 s for the run among the waiters for the lock of " << Blocks
                      << (Ended == Run ? "; it exited without waiting" : "");
  EXPECT_EQ(SizeWhileHeld, 0u) << "the run appended while another held the lock";
  ASSERT_EQ(Ended, Run) << "waited up to 10 s for the run's exit once the lock was released";
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  EXPECT_TRUE(ReadText(Blocks).starts_with("0x")) << ReadText(Blocks);
}

// A PEIM named by its user-interface section may hold any bytes; the file
// keeps them as %XX.
TEST(SuiteCoverage, NamesWithSpacesAndControlsComeBackWhole) {
  const ScratchDir Dir("suite-named");
  const std::string Blocks = Dir / "named-blocks.txt", Drcov = Dir / "named.drcov";
  std::ofstream(Blocks) << "0x00000220 12 1 Odd%20Peim%1B\n0x00000230 4 2 ErrorLevelPei\n";
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--peim", "Odd Peim\x1b", "--drcov", Drcov});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(ReadText(Drcov), D));
  ASSERT_EQ(D.Modules.size(), 1u);
  EXPECT_TRUE(D.Modules[0].Path.ends_with("/Odd Peim\\x1b.efi")) << D.Modules[0].Path;
}

// Coverage must not change how a test ends, not even one run under a file
// size limit.
TEST(SuiteCoverage, AFileSizeLimitDoesNotChangeTheExitStatus) {
  const ScratchDir Dir("suite-limited");
  const std::string Blocks = Dir / "limited-blocks.txt";
  const int Status = std::system(("ulimit -S -f 0; PEI_EMU_COVERAGE='" + Blocks + "' '" + std::string(PEI_EMU) +
                                  "' run >/dev/null 2>&1")
                                     .c_str());
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
}

// Two PEIMs' blocks (names without an image file): each block record names
// its own module, and a block too large for drcov's 16-bit size is left out
// of the table and of its count alike.
TEST(SuiteCoverage, DrcovBlocksNameTheirModuleAndATooLargeOneIsLeftOut) {
  const ScratchDir Dir("suite-modules");
  const std::string Blocks = Dir / "two-blocks.txt", Drcov = Dir / "two.drcov";
  std::ofstream(Blocks) << "0x00000220 12 1 Alpha\n0x00000300 70000 1 Alpha\n0x00000240 8 3 Beta\n";
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--drcov", Drcov});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(ReadText(Drcov), D));
  ASSERT_EQ(D.Modules.size(), 2u);
  EXPECT_TRUE(D.Modules[0].Path.ends_with("/Alpha.efi")) << D.Modules[0].Path;
  EXPECT_TRUE(D.Modules[1].Path.ends_with("/Beta.efi")) << D.Modules[1].Path;
  ASSERT_EQ(D.Blocks.size(), 2u);
  EXPECT_EQ(D.Blocks[0].Start, 0x220u);
  EXPECT_EQ(D.Blocks[0].Size, 12u);
  EXPECT_EQ(D.Blocks[0].Module, 0u);
  EXPECT_EQ(D.Blocks[1].Start, 0x240u);
  EXPECT_EQ(D.Blocks[1].Size, 8u);
  EXPECT_EQ(D.Blocks[1].Module, 1u);
}

// "../build/ErrorLevelPei" names the module's own image by a way round; a
// name with a '/' is no file name, so no file is looked up for it.
TEST(SuiteCoverage, ANameWithAPathNamesNoFile) {
  const ScratchDir Dir("suite-path");
  const std::string Blocks = Dir / "path-blocks.txt", Drcov = Dir / "path.drcov";
  std::ofstream(Blocks) << "0x00000220 12 1 ..%2F" << std::filesystem::path(kBuild).filename().string()
                        << "%2FErrorLevelPei\n";
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--drcov", Drcov});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(ReadText(Drcov), D));
  ASSERT_EQ(D.Modules.size(), 1u);
  EXPECT_EQ(D.Modules[0].End, D.Modules[0].Base) << "an image was read for " << D.Modules[0].Path;
}

// An append cut short (a full disk, a process killed) leaves a last line
// without its newline: it is skipped and said so, the rest is read.
TEST(SuiteCoverage, ATornLastLineIsSkippedAndCounted) {
  const ScratchDir Dir("suite-torn");
  const std::string Blocks = Dir / "torn-blocks.txt", Drcov = Dir / "torn.drcov";
  std::ofstream(Blocks) << "0x00000220 12 1 ErrorLevelPei\n0x00000230 4 2 ErrorLevelPei\n0x00000240 8 1 ErrorLev";
  const ToolRun R = RunTool({"coverage", "--from", Blocks, "--drcov", Drcov});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Err, "pei-emu: warning: " + Blocks + ": its last line has no newline (an append cut short): skipped\n");
  DrcovFile D;
  ASSERT_TRUE(ReadDrcov(ReadText(Drcov), D));
  ASSERT_EQ(D.Blocks.size(), 2u);
  EXPECT_EQ(D.Blocks[1].Start, 0x230u);
}

TEST(SuiteCoverage, AMalformedBlockLineIsRefusedWithItsOffset) {
  const ScratchDir Dir("suite-bad");
  const std::string Blocks = Dir / "bad-blocks.txt";
  std::ofstream(Blocks) << "0x00000220 12 1 ErrorLevelPei\nnot a block\n";
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"coverage", "--from", Blocks, "--drcov", Dir / "x.drcov"}),
                               "offset 0x1E: not a collected block line"));
}

}  // namespace
}  // namespace pei::testing

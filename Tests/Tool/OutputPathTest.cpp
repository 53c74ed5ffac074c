// Every file the tool writes goes one way (Platform/OutputFile.h): each
// output (a command's --out, run --trace, coverage --drcov and --lcov, the
// suite's PEI_EMU_COVERAGE) against FIFOs, folders, devices, procfs and sysfs
// files, the run's own inputs by any name, a full disk and links swapped in
// while the run goes; with the exit status, the one line, what is left on
// disk, and that the console and a guard's line survive.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DebugConfig.h"
#include "ToolRunner.h"

namespace pei::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBuild = PEI_BUILD_DIR;
constexpr const char* kSysFile = "/sys/kernel/uevent_seqnum";

// The run's inputs an output's command reads.
enum Reads : unsigned { kImage = 1, kMap = 2, kCompanion = 4, kRecord = 8 };

// A folder with the run's inputs (the module, its map and debug companion, a
// variable record) and the things an output may be pointed at.
class Scene {
 public:
  Scene() {
    for (const char* Ext : {".efi", ".map", ".debug.efi"})
      fs::copy_file(kBuild + "/ErrorLevelPei" + Ext, Dir / (std::string("ErrorLevelPei") + Ext));
    const auto Record = config::EncodePreset(2);
    std::ofstream(In("record.bin"), std::ios::binary).write(reinterpret_cast<const char*>(Record.data()), Record.size());
    std::ofstream(In("old.txt")) << "old";
    EXPECT_EQ(::mkfifo(In("fifo").c_str(), 0600), 0);
    fs::create_directory(In("folder"));
    fs::create_hard_link(In("ErrorLevelPei.efi"), In("alias"));
    fs::create_symlink("ErrorLevelPei.map", In("maplink"));
  }
  std::string In(const std::string& Name) const { return Dir / Name; }
  std::string Image() const { return In("ErrorLevelPei.efi"); }
  std::string Record() const { return In("record.bin"); }
  // Every entry: its kind and, for a file, its bytes; for a link, its target.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> Entries;
    for (const auto& Entry : fs::directory_iterator(Dir.Path)) {
      const auto Status = Entry.symlink_status();
      std::string& What = Entries[Entry.path().filename().string()];
      if (fs::is_symlink(Status)) What = "link to " + fs::read_symlink(Entry.path()).string();
      else if (fs::is_regular_file(Status)) What = "file " + ReadText(Entry.path().string());
      else What = "kind " + std::to_string(static_cast<int>(Status.type()));
    }
    return Entries;
  }

 private:
  const ScratchDir Dir{"output-paths"};
};

// Runs pei-emu as RunTool does, but its stdout and stderr go to pipes, so a
// file size limit of the tool's (FullDisk) does not reach them; Env is put
// in front of the command.
ToolRun RunThroughPipes(const std::vector<std::string>& Args, const std::string& Env, bool FullDisk) {
  const std::string Out = ::testing::TempDir() + Scratch("piped.out"), Err = ::testing::TempDir() + Scratch("piped.err"),
                    Rc = ::testing::TempDir() + Scratch("piped.rc");
  std::string Tool = "env " + Env + " timeout " + std::to_string(kHangSeconds) + " '" + PEI_EMU + "'";
  for (const std::string& A : Args) Tool += " '" + A + "'";
  const std::string Limit = FullDisk ? "ulimit -f 0; " : "";
  const std::string Command = "{ { sh -c '" + Limit + "exec \"$@\"' sh " + Tool + " 2>&3 3>&-; echo $? >'" + Rc +
                              "'; } | cat >'" + Out + "'; } 3>&1 | cat >'" + Err + "'";
  std::system(Command.c_str());
  ToolRun R;
  R.ExitCode = std::stoi("0" + ReadText(Rc));
  R.Out = ReadText(Out);
  R.Err = ReadText(Err);
  for (const std::string& File : {Out, Err, Rc}) fs::remove(File);
  return R;
}

struct OutputKind {
  const char* Name;
  unsigned Reads;
  std::string Prefix;  // how its messages name it, before the path
  std::function<std::vector<std::string>(const Scene&, const std::string& Out)> Args;
  bool ThroughEnvironment = false;  // PEI_EMU_COVERAGE: the run's exit stands, the refusal is a line on stderr
};

const std::vector<OutputKind>& Outputs() {
  static const std::vector<OutputKind> List = {
      {"TeBuild", kImage, "", [](const Scene& S, const std::string& Out) {
         return std::vector<std::string>{"te", "build", "--out", Out, S.Image()};
       }},
      {"Trace", kImage | kMap | kCompanion | kRecord, "--trace ", [](const Scene& S, const std::string& Out) {
         return std::vector<std::string>{"run", "--trace", Out, S.Image(), "--record-file", S.Record()};
       }},
      {"Drcov", kImage | kMap | kCompanion | kRecord, "--drcov ", [](const Scene& S, const std::string& Out) {
         return std::vector<std::string>{"coverage", "--drcov", Out, S.Image(), "--record-file", S.Record()};
       }},
      {"Lcov", kImage | kMap | kCompanion | kRecord, "--lcov ", [](const Scene& S, const std::string& Out) {
         return std::vector<std::string>{"coverage", "--lcov", Out, S.Image(), "--record-file", S.Record()};
       }},
      {"SuiteCoverage", kImage | kMap | kRecord, "PEI_EMU_COVERAGE=",
       [](const Scene& S, const std::string&) {
         return std::vector<std::string>{"run", S.Image(), "--record-file", S.Record()};
       },
       true},
  };
  return List;
}

struct Destination {
  const char* Name;
  std::string Path;  // "<dir>/" is the scene's folder
  unsigned Needs;    // the input it is, when it is one: only outputs that read it apply
  const char* Problem;
  const char* AppendProblem = nullptr;  // for PEI_EMU_COVERAGE, when it differs
  bool FullDisk = false;
};

const std::vector<Destination> kDestinations = {
    {"Fifo", "<dir>/fifo", 0, "is a FIFO; the tool writes plain files only"},
    {"Folder", "<dir>/folder", 0, "is a directory; the tool writes plain files only"},
    {"Device", "/dev/null", 0, "is a character device; the tool writes plain files only"},
    {"ProcFile", "/proc/self/comm", 0, "is on procfs, a kernel interface, not a plain file"},
    {"SysFile", kSysFile, 0, "is on sysfs, a kernel interface, not a plain file"},
    {"Image", "<dir>/ErrorLevelPei.efi", kImage, "is the run's input"},
    {"HardLinkToTheImage", "<dir>/alias", kImage, "is the run's input"},
    {"LinkToTheMap", "<dir>/maplink", kMap, "is the run's input"},
    {"DebugCompanion", "<dir>/ErrorLevelPei.debug.efi", kCompanion, "is the run's input"},
    {"VariableFile", "<dir>/record.bin", kRecord, "is the run's input"},
    {"FullDisk", "<dir>/old.txt", 0, "write failed: File too large (the file is left as it was)",
     "append failed: File too large (nothing appended)", true},
};

using PathCase = std::tuple<OutputKind, Destination>;

// Each output against each destination, an input only where its command reads it.
std::vector<PathCase> PathCases() {
  std::vector<PathCase> Cases;
  for (const OutputKind& Output : Outputs())
    for (const Destination& Where : kDestinations)
      if (!Where.Needs || (Output.Reads & Where.Needs)) Cases.emplace_back(Output, Where);
  return Cases;
}

class OutputPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(OutputPaths, AreRefusedInOneLineAndNothingOnDiskChanges) {
  const auto& [Output, Where] = GetParam();
  if (Where.Path == kSysFile && !fs::exists(kSysFile)) GTEST_SKIP() << "no sysfs here";
  const Scene S;
  const std::string Out = Where.Path.starts_with("<dir>/") ? S.In(Where.Path.substr(6)) : Where.Path;
  const auto Before = S.Snapshot();
  const std::string Env = Output.ThroughEnvironment ? "PEI_EMU_COVERAGE='" + Out + "'" : "";
  const ToolRun R = RunThroughPipes(Output.Args(S, Out), Env, Where.FullDisk);
  const std::string Line =
      Output.Prefix + Out + ": " + (Output.ThroughEnvironment && Where.AppendProblem ? Where.AppendProblem : Where.Problem);
  if (Output.ThroughEnvironment) {
    // Coverage does not change how the run ends, and its console is all there.
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_NE(R.Err.find(Line), std::string::npos) << R.Err;
    EXPECT_NE(R.Out.find("\nErrorLevel HOB: "), std::string::npos) << R.Out;
  } else {
    EXPECT_TRUE(IsOneLineRefusal(R, Line));
  }
  if (Where.FullDisk && Output.Args(S, Out)[0] == "run") EXPECT_NE(R.Out.find("\nErrorLevel HOB: "), std::string::npos);
  EXPECT_EQ(S.Snapshot(), Before);
}

INSTANTIATE_TEST_SUITE_P(Table, OutputPaths, ::testing::ValuesIn(PathCases()),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "_" + std::get<1>(Info.param).Name;
                         });

// A guard ends the run and the disk is full: the output's line comes, and
// the guard's line and exit status 3 stay, the console before them too.
class AfterAGuard : public ::testing::TestWithParam<OutputKind> {};

TEST_P(AfterAGuard, AFailedOutputKeepsTheGuardAndTheConsole) {
  const Scene S;
  const std::string Out = S.In("old.txt");
  std::vector<std::string> Args = GetParam().Args(S, Out);
  Args.insert(Args.end(), {"--budget", "1000"});
  const std::string Env = GetParam().ThroughEnvironment ? "PEI_EMU_COVERAGE='" + Out + "'" : "";
  const ToolRun R = RunThroughPipes(Args, Env, /*FullDisk=*/true);
  EXPECT_EQ(R.ExitCode, 3) << R.Err;
  EXPECT_NE(R.Err.find("pei-emu: guest fault: instruction budget of 1000 exhausted"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find(GetParam().Prefix + Out + ": "), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("File too large"), std::string::npos) << R.Err;
  EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 2) << R.Err;
  if (Args[0] == "run") EXPECT_NE(R.Out.find("HobErrorLevel : 0x80000000"), std::string::npos) << R.Out;
  EXPECT_EQ(ReadText(Out), "old");
}

INSTANTIATE_TEST_SUITE_P(Outputs, AfterAGuard, ::testing::ValuesIn(std::vector<OutputKind>(Outputs().begin() + 1, Outputs().end())),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// --- Swapped in while the run goes -------------------------------------------------

// Runs `pei-emu run --gdb 0 Args`: while it waits for the debugger (the trace
// file begun), Swap runs (shell text, in the scene's folder); then the
// debugger detaches and the run goes on to its end.
ToolRun RunHeldByTheDebugger(const Scene& S, const std::vector<std::string>& Args, const std::string& Swap) {
  const std::string Script = S.In("held.sh"), Out = S.In("held.out"), Err = S.In("held.err"), Rc = S.In("held.rc");
  std::string Tool = "timeout " + std::to_string(kHangSeconds) + " '" + PEI_EMU + "' run --gdb 0";
  for (const std::string& A : Args) Tool += " '" + A + "'";
  std::ofstream(Script) << Tool << " >'" << Out << "' 2>'" << Err << "' &\n"
                        << "pid=$!\n"
                        << "for i in $(seq 600); do\n"
                        << "  port=$(sed -n 's/^gdb: listening on 127.0.0.1:\\([0-9]*\\).*/\\1/p' '" << Err << "')\n"
                        << "  [ -n \"$port\" ] && break; sleep 0.05\n"
                        << "done\n"
                        << "cd '" << S.In("") << "' && " << Swap << "\n"
                        << "exec 3<>/dev/tcp/127.0.0.1/$port\n"
                        << "printf '$D#44' >&3\n"
                        << "wait $pid; echo $? >'" << Rc << "'\n";
  std::system(("bash '" + Script + "'").c_str());
  ToolRun R;
  R.ExitCode = std::stoi("0" + ReadText(Rc));
  R.Out = ReadText(Out);
  R.Err = ReadText(Err);
  for (const std::string& File : {Script, Out, Err, Rc}) fs::remove(File);
  return R;
}

struct SwapCase {
  const char* Name;
  const char* Swap;  // shell text run in the scene's folder while the run waits
  const char* Problem;
};

class SwappedInDuringTheRun : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwappedInDuringTheRun, IsRefusedAndNothingIsWrittenThrough) {
  const Scene S;
  const std::string Out = S.In("run.trace");
  const ToolRun R = RunHeldByTheDebugger(S, {"--trace", Out, S.Image()}, GetParam().Swap);
  const auto Lines = std::count(R.Err.begin(), R.Err.end(), '\n');
  EXPECT_EQ(R.ExitCode, 2) << R.Err;
  EXPECT_NE(R.Err.find("pei-emu: error: --trace " + Out + ": " + GetParam().Problem), std::string::npos) << R.Err;
  EXPECT_TRUE(R.Err.ends_with(" (no file written)\n")) << R.Err << Lines;
  EXPECT_NE(R.Out.find("\nErrorLevel HOB: "), std::string::npos) << R.Out;
  EXPECT_EQ(ReadText(S.In("old.txt")), "old");
  EXPECT_EQ(fs::file_size(S.Image()), fs::file_size(kBuild + "/ErrorLevelPei.efi"));
  for (const auto& [Name, What] : S.Snapshot()) EXPECT_FALSE(Name.starts_with(".run.trace.")) << Name << " is left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwappedInDuringTheRun,
    ::testing::Values(SwapCase{"LinkToAnotherFile", "ln -s old.txt run.trace",
                               "is a symbolic link put there since the path was resolved (not followed)"},
                      SwapCase{"Fifo", "mkfifo run.trace", "is a FIFO"},
                      SwapCase{"HardLinkToTheImage", "ln ErrorLevelPei.efi run.trace", "is the run's input"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Without a swap the same held run writes its trace.
TEST(HeldByTheDebugger, TheTraceIsWrittenWhenNothingIsSwappedIn) {
  const Scene S;
  const ToolRun R = RunHeldByTheDebugger(S, {"--trace", S.In("run.trace"), S.Image()}, "true");
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_TRUE(ReadText(S.In("run.trace")).starts_with("== entry point of ErrorLevelPei begins\n0xFFF00220  ErrorLevelPeiEntry "));
}

}  // namespace
}  // namespace pei::testing

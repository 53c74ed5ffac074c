// The README's debugging session is what Debian's gdb shows: the tool run
// with --gdb as the README starts it (a free port instead of 1234), gdb
// started with the README's -ex commands and fed every command the
// transcript types after "(gdb)", and its output written back as the
// terminal shows it (each command behind its prompt, a query answered y).
#include <algorithm>
#include <regex>

#include "ReadmeRunner.h"

namespace pei::readme {
namespace {

constexpr const char* kReadmePort = "1234";

struct Session {
  std::string RunCommand;                 // "build/pei-emu run --gdb 1234"
  std::vector<std::string> RunLines;      // what the tool prints on stderr
  std::vector<std::string> GdbArguments;  // the -ex commands
  std::vector<std::string> Typed;         // the commands after "(gdb) "
  std::vector<std::string> GdbLines;      // the session as shown
};

std::string Replaced(std::string Text, const std::string& From, const std::string& To) {
  for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size())) Text.replace(At, From.size(), To);
  return Text;
}

Session ReadSession() {
  const auto B = BlockStartingWith("$ build/pei-emu run --gdb 1234 &");
  EXPECT_TRUE(B) << "README.md has no gdb session";
  Session S;
  if (!B) return S;
  S.RunCommand = B->Lines[0].substr(2, B->Lines[0].size() - 4);
  size_t I = 1;
  for (; I < B->Lines.size() && !B->Lines[I].starts_with("$ "); ++I) S.RunLines.push_back(B->Lines[I]);
  std::string Gdb;
  for (; I < B->Lines.size(); ++I) {
    Gdb += B->Lines[I];
    if (!Gdb.ends_with("\\")) break;
    Gdb.pop_back();
  }
  static const std::regex Ex("-ex '([^']*)'");
  for (std::sregex_iterator M(Gdb.begin(), Gdb.end(), Ex), End; M != End; ++M) S.GdbArguments.push_back((*M)[1]);
  for (++I; I < B->Lines.size(); ++I) {
    S.GdbLines.push_back(B->Lines[I]);
    if (B->Lines[I].starts_with("(gdb) ")) S.Typed.push_back(B->Lines[I].substr(6));
  }
  return S;
}

// gdb's output as a terminal shows it: the typed command behind each prompt,
// the query answered; the prompt it leaves at the end of its input dropped.
std::vector<std::string> AsTyped(std::string Out, const std::vector<std::string>& Typed) {
  Out = Replaced(Out, "(y or n) [answered Y; input not from terminal]", "(y or n) y");
  std::string Shown;
  size_t Prompt = 0, From = 0;
  for (size_t At = Out.find("(gdb) "); At != std::string::npos; At = Out.find("(gdb) ", From)) {
    Shown += Out.substr(From, At - From) + "(gdb) ";
    From = At + 6;
    if (Prompt < Typed.size()) Shown += Typed[Prompt] + "\n";
    ++Prompt;
  }
  Shown += Out.substr(From);
  auto Result = Lines(Shown);
  while (!Result.empty() && (Result.back() == "(gdb) " || Result.back() == "(gdb) quit" || Result.back().empty()))
    Result.pop_back();
  return Result;
}

TEST(ReadmeGdbSession, IsWhatGdbShows) {
  const Session S = ReadSession();
  ASSERT_FALSE(S.Typed.empty());
  Workspace W;
  if (W.Shell("command -v gdb").ExitCode != 0) GTEST_SKIP() << "gdb is not installed";
  std::string Commands;
  for (const std::string& C : S.Typed) Commands += C + "\n";
  std::ofstream(W.Path / "typed.gdb") << Commands;
  // The tool on a free port; gdb on that port, as wide as its lines are.
  std::string Script = Replaced(S.RunCommand, std::string("--gdb ") + kReadmePort, "--gdb 0") +
                       " > run.out 2> run.err &\nrun=$!\nport=\n"
                       "for _ in $(seq 300); do\n"
                       "  port=$(grep -oE 'listening on 127\\.0\\.0\\.1:[0-9]+' run.err | grep -oE '[0-9]+$') && break\n"
                       "  sleep 0.1\ndone\n"
                       "[ -n \"$port\" ] || { echo 'waited 30 s for the tool to say its port'; exit 1; }\n"
                       "timeout 60 gdb -q -nx -ex 'set width 0' -ex 'set height 0' -ex 'set style enabled off'";
  for (const std::string& A : S.GdbArguments)
    Script += A.find(kReadmePort) == std::string::npos ? " -ex '" + A + "'" : " -ex \"" + Replaced(A, kReadmePort, "$port") + "\"";
  Script += " < typed.gdb > gdb.out 2>&1 || { echo 'gdb failed, or its session did not end within 60 s'; exit 1; }\n"
            "timeout 20 tail --pid=$run -f /dev/null || { echo 'waited 20 s for the tool to end after gdb'; exit 1; }\n"
            "wait $run\necho $port > port\n";
  const Ran R = W.Shell(Script);
  ASSERT_EQ(R.ExitCode, 0) << "the run under gdb failed: " << R.Out << FileText(W.Path / "run.err");
  const std::string Port = Lines(FileText(W.Path / "port")).at(0);
  const std::string RunErr = Replaced(Normalised(FileText(W.Path / "run.err")), "127.0.0.1:" + Port, std::string("127.0.0.1:") + kReadmePort);
  // The lines the tool prints before gdb attaches (later ones come while
  // the session goes on).
  auto RunLines = Lines(RunErr);
  RunLines.resize(std::min(RunLines.size(), S.RunLines.size()));
  EXPECT_TRUE(Transcribes(S.RunLines, RunLines)) << "the tool's lines in the README's gdb session are stale";
  const std::string GdbOut = Replaced(Normalised(FileText(W.Path / "gdb.out")), "127.0.0.1:" + Port, std::string("127.0.0.1:") + kReadmePort);
  EXPECT_TRUE(Transcribes(S.GdbLines, AsTyped(GdbOut, S.Typed))) << "the README's gdb session is stale:\n" << GdbOut;
}

}  // namespace
}  // namespace pei::readme

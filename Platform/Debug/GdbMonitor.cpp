// gdb's `monitor` commands (qRcmd): the command's text arrives hex-encoded,
// its answer goes out as console output (O packets), then "OK".
#include <algorithm>

#include "GdbServer.h"

namespace pei::debug {
namespace {

// Text bytes per O packet: "O" and two hex digits a byte within the packet bound.
constexpr size_t kOutputChunk = (rsp::kMaxPacketData - 1) / 2;
// The longest command line taken (gdb sends what the user typed).
constexpr size_t kMaxCommandLength = 256;

constexpr char kResetHelp[] =
    "start the run again from its first instruction with the same inputs; breakpoints and watchpoints stay";

std::string Trimmed(std::string_view Text) {
  const auto Space = [](char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; };
  while (!Text.empty() && Space(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && Space(Text.back())) Text.remove_suffix(1);
  return std::string(Text);
}

// What a command line shows in a reply: printable ASCII, at most a few dozen characters.
std::string Shown(const std::string& Text) {
  std::string Out;
  for (char C : Text.substr(0, 40)) Out += C >= 0x20 && C < 0x7F ? C : '?';
  return Text.size() > 40 ? Out + "..." : Out;
}

}  // namespace

void GdbServer::AddMonitorCommand(const std::string& Name, const std::string& Help, std::function<std::string()> Answer) {
  MonitorCommands.push_back({Name, Help, std::move(Answer)});
}

void GdbServer::SendOutput(const std::string& Text) {
  for (size_t At = 0; At < Text.size(); At += kOutputChunk)
    Send("O" + rsp::ToHex(std::string_view(Text).substr(At, kOutputChunk)));
}

// qRcmd,HEX: the answer as output, then OK; a reset answers once the new
// run waits at its first instruction.
std::optional<std::string> GdbServer::Monitor(std::string_view Hex) {
  const auto Bytes = rsp::FromHex(Hex);
  if (!Bytes || Bytes->size() > kMaxCommandLength) return "E01";
  const std::string Command = Trimmed(std::string(Bytes->begin(), Bytes->end()));
  if (Command == "reset") return Reset();
  if (Command == "help" || Command.empty()) {
    std::string Text = "monitor commands:\n  help          this list\n  reset         " + std::string(kResetHelp) + "\n";
    for (const MonitorCommand& M : MonitorCommands) {
      std::string Name = M.Name;
      Name.resize(std::max<size_t>(Name.size(), 13), ' ');
      Text += "  " + Name + " " + M.Help + "\n";
    }
    SendOutput(Text);
    return "OK";
  }
  const auto Found = std::find_if(MonitorCommands.begin(), MonitorCommands.end(),
                                  [&](const MonitorCommand& M) { return M.Name == Command; });
  if (Found == MonitorCommands.end()) {
    SendOutput("monitor: unknown command \"" + Shown(Command) + "\"; `monitor help` lists the commands\n");
    return "OK";
  }
  SendOutput(Found->Answer());
  return "OK";
}

// The run in progress ends (the engine stops once the guest goes on from
// here); one that is over ends at once. Either way the caller starts it
// again, and Restarted brings the reply.
std::optional<std::string> GdbServer::Reset() {
  ResetPending = true;
  if (!Ended && !AtFault) P.StopRun("the debugger reset the run");
  Resumed = true;
  return std::nullopt;
}

void GdbServer::Restarted() {
  ResetPending = false;
  AnswerReset = Connected();
  AtFault = false;
  Ended = false;
  Started = false;
  Waiting = false;
  StoppedAt.reset();
  ResumeAt.reset();
  PendingWatch.reset();
  How = Mode::Continue;
  for (Watchpoint& W : Watchpoints) W.Before.clear();
}

}  // namespace pei::debug

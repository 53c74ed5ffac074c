// A GDB remote-protocol server for the emulated PEI phase: gdb (or any
// client of the protocol) attaches over TCP on the loopback interface and
// debugs the guest as a JTAG probe would a board: registers with an i386
// target description, memory, continue and single step, software and
// hardware breakpoints, and write, read and access watchpoints on guest
// memory. The server is a run observer: while the guest is stopped, the
// engine waits inside the observer's callback and the server answers the
// client there, so a run without a debugger pays nothing for it.
//
// What a client changes takes effect exactly, from the instruction the
// guest stopped at, or is refused with an error reply: the segment
// registers, EFLAGS' system flags and the x87 registers are read-only in
// this flat model. What it sends while the guest runs is held up to a bound,
// and so are the resends it asks for; past either the connection is closed
// with a line on stderr, and the run goes on without the debugger.
//
// Stops: SIGTRAP for a breakpoint, a step or a watchpoint (with its
// watch/rwatch/awatch stop reason), SIGINT for the client's interrupt,
// SIGSEGV when a guard fires (its message goes to the client's console
// first); when the run ends the client gets the exit (W) or, after a guard,
// the terminating signal (X).
//
// gdb's `monitor` (qRcmd) reaches the commands the run adds (the HOB list,
// the status codes, the PPIs), `help`, and `reset`: the run in progress
// stops, and once the caller has put the platform back at its start
// (Restarted), it starts again from its first instruction with the same
// inputs; the breakpoints and watchpoints stay, and the reset's reply comes
// when the guest waits there.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Emulator/Platform.h"
#include "RemoteProtocol.h"
#include "Socket.h"

namespace pei::debug {

class GdbServer : public RunObserver {
 public:
  // Listens on 127.0.0.1:Port (0: a free port the system picks) and says so
  // on stderr. Throws InputError when the port cannot be had.
  GdbServer(Platform& P, uint16_t Port);
  ~GdbServer() override;
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  uint16_t Port() const { return ListenPort; }
  // Waits for the client; the first guest instruction is then its first stop.
  void WaitForClient();
  // The run is over: tells a client that waits for a stop.
  void RunExited(int Code);
  void RunTerminated(int Signal);

  // `monitor NAME`: Answer's text (sent as gdb's console output) and a line
  // of help for `monitor help`.
  void AddMonitorCommand(const std::string& Name, const std::string& Help, std::function<std::string()> Answer);
  // The client asked for a reset: the run ends (a GuestFault, or at once
  // when it was over) and the caller starts it again, then calls Restarted.
  bool ResetRequested() const { return ResetPending; }
  void Restarted();

  bool WantsInstructions() const override { return Connected(); }
  bool WantsMemoryAccesses() const override { return Connected(); }
  void OnInstruction(uint32_t Address, uint32_t Size) override;
  void OnThunk(uint32_t Address, bool ReturnPoint) override;
  void OnMemoryAccess(uint32_t Address, uint32_t Size, bool Write) override;
  void OnServiceCall(const ServiceCallRecord& Call) override;
  void OnServiceReturn(const ServiceCallRecord& Call) override;
  void OnFault(const std::string& Problem) override;

 private:
  enum class Mode { Continue, Step };
  struct Watchpoint {
    char Type;  // '2' write, '3' read, '4' access
    uint32_t Address;
    uint32_t Length;
    std::vector<uint8_t> Before;  // its bytes when a service call began
  };

  bool Connected() const { return Client.Valid(); }
  void Check(uint32_t Address);
  void Stop(std::optional<uint32_t> Address, const std::string& Reply);
  void Serve();
  // The reply to one packet; sets Resumed when the packet resumes the guest.
  std::optional<std::string> Handle(const std::string& Packet);
  std::string StopReply(int Signal, const std::string& Reason) const;
  std::string ReadRegisters() const;
  std::string WriteRegisters(std::string_view Hex);
  std::string ReadRegister(std::string_view Args) const;
  std::string WriteRegister(std::string_view Args);
  std::string ReadMemory(std::string_view Args) const;
  std::string WriteMemory(std::string_view Args, bool Binary);
  std::string SetPoint(std::string_view Args, bool Insert);
  std::string Features(std::string_view Args) const;
  std::optional<std::string> Resume(std::string_view Action, Mode How);
  std::optional<std::string> VCont(std::string_view Actions);
  void Finish(const std::string& Reply);
  std::optional<std::string> Monitor(std::string_view Hex);
  std::optional<std::string> Reset();
  void SendOutput(const std::string& Text);
  bool PollInterrupt();
  static size_t HeldCost(const rsp::Event& E);
  void Hold(rsp::Event E);
  bool ReadEvent(rsp::Event& Out);
  void Resend();
  void ReportRefusal(const std::string& Why);
  void Send(const std::string& Data);
  void SendRaw(const std::string& Bytes);
  void Disconnect(const std::string& Why);

  Platform& P;
  UniqueFd Listener;
  UniqueFd Client;
  uint16_t ListenPort = 0;
  rsp::PacketReader Reader;
  std::deque<rsp::Event> Deferred;  // sent while the guest ran, answered at the next stop
  size_t HeldBytes = 0;             // what Deferred costs, bounded
  bool AckMode = true;
  std::string LastSent;     // framed, for a resend on '-'
  uint32_t Resends = 0;     // of LastSent
  uint32_t Refusals = 0;    // damaged packets
  std::string LastStop;     // the reply to '?'
  bool Started = false;     // the first stop has happened
  bool Waiting = false;     // the client resumed the guest and waits for a stop reply
  bool Resumed = false;
  bool Ended = false;       // the run is over
  std::optional<uint32_t> StoppedAt;  // the instruction the guest stopped before (none after a guard)
  std::optional<uint32_t> ResumeAt;   // resumed at another EIP: the first instruction to run
  Mode How = Mode::Continue;
  std::set<uint32_t> Breakpoints;
  std::vector<Watchpoint> Watchpoints;
  std::optional<std::string> PendingWatch;  // stop reason of an access, reported before the next instruction
  uint32_t PollCountdown = 0;
  bool Interrupted = false;
  struct MonitorCommand {
    std::string Name, Help;
    std::function<std::string()> Answer;
  };
  std::vector<MonitorCommand> MonitorCommands;
  bool ResetPending = false;  // `monitor reset`: the run is being ended to start again
  bool AnswerReset = false;   // its reply is due at the first stop of the new run
  bool AtFault = false;       // stopped at a guard: the run is already ending
};

}  // namespace pei::debug

// The GDB remote-protocol server: stops, the packets it answers, the target
// description of the IA32 guest.
#include "GdbServer.h"

#include <algorithm>
#include <cstdio>

#include "ByteOrder.h"
#include "Error.h"

namespace pei::debug {
namespace {

// Signal numbers as the protocol carries them.
constexpr int kSigInt = 2;
// StopReply prints these as two hex digits, so 5 goes out as "05" and 11 as "0b".
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;

constexpr char kThreadId[] = "1";  // one processor, one thread

// The x87 registers gdb's i386 core feature requires; the module runs with
// soft float, so they read as a freshly initialised FPU and ignore writes.
constexpr int kX87StackRegisters = 8;    // st0..st7, 10 bytes each
constexpr int kX87ControlRegisters = 8;  // fctrl fstat ftag fiseg fioff foseg fooff fop
constexpr int kX87StackBytes = 10;
constexpr uint32_t kX87InitialControlWord = 0x037F;
// Register numbers continue from the guest's own, so this must equal the position of st0 in
// kTargetXml, which is 16 there; the last one, fop, is then 31.
constexpr int kFirstX87Register = kGuestRegisterCount;
constexpr int kLastX87Register = kFirstX87Register + kX87StackRegisters + kX87ControlRegisters - 1;

// Limits on what one client may ask for.
constexpr uint32_t kMaxMemoryTransfer = (rsp::kMaxPacketData - 16) / 2;
constexpr size_t kMaxBreakpoints = 1024;
// Together with kMaxWatchLength this bounds the snapshots taken around each service call: at most
// 64 ranges of 4096 bytes, 256 KiB.
constexpr size_t kMaxWatchpoints = 64;
constexpr uint32_t kMaxWatchLength = 4096;
// Instructions between two looks for the client's interrupt byte.
constexpr uint32_t kPollInterval = 4096;

// Error replies: the arguments are malformed, the register or value is
// read-only in this model, the memory is not there, a limit is reached.
constexpr char kErrorArguments[] = "E01";
constexpr char kErrorReadOnly[] = "E13";
constexpr char kErrorMemory[] = "E14";
constexpr char kErrorLimit[] = "E22";

// The order of the reg elements is the numbering: only eax has a regnum and each later one takes
// the next, so eip is 8 and gs 15. The g, G, p and P packets and StopReply use the same numbers,
// so a register moved here must move in GuestRegister or the x87 constants too.
const char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>i386</architecture>
  <feature name="org.gnu.gdb.i386.core">
    <flags id="i386_eflags" size="4">
      <field name="CF" start="0" end="0"/>
      <field name="" start="1" end="1"/>
      <field name="PF" start="2" end="2"/>
      <field name="AF" start="4" end="4"/>
      <field name="ZF" start="6" end="6"/>
      <field name="SF" start="7" end="7"/>
      <field name="TF" start="8" end="8"/>
      <field name="IF" start="9" end="9"/>
      <field name="DF" start="10" end="10"/>
      <field name="OF" start="11" end="11"/>
      <field name="NT" start="14" end="14"/>
      <field name="RF" start="16" end="16"/>
      <field name="VM" start="17" end="17"/>
      <field name="AC" start="18" end="18"/>
      <field name="VIF" start="19" end="19"/>
      <field name="VIP" start="20" end="20"/>
      <field name="ID" start="21" end="21"/>
    </flags>
    <reg name="eax" bitsize="32" type="int32" regnum="0"/>
    <reg name="ecx" bitsize="32" type="int32"/>
    <reg name="edx" bitsize="32" type="int32"/>
    <reg name="ebx" bitsize="32" type="int32"/>
    <reg name="esp" bitsize="32" type="data_ptr"/>
    <reg name="ebp" bitsize="32" type="data_ptr"/>
    <reg name="esi" bitsize="32" type="int32"/>
    <reg name="edi" bitsize="32" type="int32"/>
    <reg name="eip" bitsize="32" type="code_ptr"/>
    <reg name="eflags" bitsize="32" type="i386_eflags"/>
    <reg name="cs" bitsize="32" type="int32"/>
    <reg name="ss" bitsize="32" type="int32"/>
    <reg name="ds" bitsize="32" type="int32"/>
    <reg name="es" bitsize="32" type="int32"/>
    <reg name="fs" bitsize="32" type="int32"/>
    <reg name="gs" bitsize="32" type="int32"/>
    <reg name="st0" bitsize="80" type="i387_ext"/>
    <reg name="st1" bitsize="80" type="i387_ext"/>
    <reg name="st2" bitsize="80" type="i387_ext"/>
    <reg name="st3" bitsize="80" type="i387_ext"/>
    <reg name="st4" bitsize="80" type="i387_ext"/>
    <reg name="st5" bitsize="80" type="i387_ext"/>
    <reg name="st6" bitsize="80" type="i387_ext"/>
    <reg name="st7" bitsize="80" type="i387_ext"/>
    <reg name="fctrl" bitsize="32" type="int" group="float"/>
    <reg name="fstat" bitsize="32" type="int" group="float"/>
    <reg name="ftag" bitsize="32" type="int" group="float"/>
    <reg name="fiseg" bitsize="32" type="int" group="float"/>
    <reg name="fioff" bitsize="32" type="int" group="float"/>
    <reg name="foseg" bitsize="32" type="int" group="float"/>
    <reg name="fooff" bitsize="32" type="int" group="float"/>
    <reg name="fop" bitsize="32" type="int" group="float"/>
  </feature>
</target>
)";

// Expects a number from kFirstX87Register to kLastX87Register; the callers check that. A stack
// register gives 20 zero digits, and of the control registers only the first is not zero.
std::string X87Register(int Number) {
  if (Number < kFirstX87Register + kX87StackRegisters) return std::string(2 * kX87StackBytes, '0');
  return rsp::RegisterHex(Number == kFirstX87Register + kX87StackRegisters ? kX87InitialControlWord : 0);
}

std::string X87Registers() {
  std::string Hex;
  for (int R = kFirstX87Register; R <= kLastX87Register; ++R) Hex += X87Register(R);
  return Hex;
}

// The x87 registers hold their initial values for good: a write of exactly
// those is taken (gdb writes back what it read), any other is refused.
bool SameBytes(std::string_view Hex, std::string_view Expected) {
  const auto Given = rsp::FromHex(Hex);
  return Given && Given == rsp::FromHex(Expected);
}

// The mask keeps the text at two digits, which is all the buffer holds besides its terminator; an
// exit code of 256 therefore reads "00".
std::string Hex2(int Value) {
  char Text[3];
  std::snprintf(Text, sizeof Text, "%02x", Value & 0xFF);
  return Text;
}

std::string HexNumber(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// "ADDR,LENGTH" (and what follows a ':' in Rest).
bool ParseAddressLength(std::string_view Args, uint32_t& Address, uint32_t& Length, std::string_view* Rest = nullptr) {
  // "1000,4:AABB" gives address 0x1000, length 4 and Rest "AABB". The first comma and the first
  // colon after it are the separators, so binary data may contain both characters. Rest is a view
  // into Args and lives no longer than the packet.
  const size_t Comma = Args.find(',');
  if (Comma == std::string_view::npos) return false;
  std::string_view LengthText = Args.substr(Comma + 1);
  if (Rest) {
    const size_t Colon = LengthText.find(':');
    if (Colon == std::string_view::npos) return false;
    *Rest = LengthText.substr(Colon + 1);
    LengthText = LengthText.substr(0, Colon);
  }
  const auto A = rsp::ParseNumber(Args.substr(0, Comma));
  const auto L = rsp::ParseNumber(LengthText);
  // Address and Length are written only once both numbers are known to fit in 32 bits; on failure
  // they keep the caller's values.
  if (!A || !L || *A > UINT32_MAX || *L > UINT32_MAX) return false;
  Address = static_cast<uint32_t>(*A);
  Length = static_cast<uint32_t>(*L);
  return true;
}

// Half-open ranges: 4 bytes at 0x1000 do not overlap a range at 0x1004. The sums are made in 64
// bits, because a range such as 0xFFFFFFFC with length 4 ends at 0x100000000 and would wrap to 0.
bool Overlaps(uint32_t A, uint32_t ALength, uint32_t B, uint32_t BLength) {
  return uint64_t(A) < uint64_t(B) + BLength && uint64_t(B) < uint64_t(A) + ALength;
}

const char* WatchReason(char Type) { return Type == '2' ? "watch" : Type == '3' ? "rwatch" : "awatch"; }

}  // namespace

GdbServer::GdbServer(Platform& P, uint16_t Port) : P(P), Listener(ListenOnLoopback(Port)) {
  ListenPort = LocalPort(Listener);
  std::fprintf(stderr,
               "gdb: listening on 127.0.0.1:%u (loopback only); the run waits for the debugger before the first "
               "PEIM is dispatched\n",
               ListenPort);
  std::fflush(stderr);
}

// Runs even if WaitForClient was never called, so removing an observer that was not added has to
// be harmless.
GdbServer::~GdbServer() { P.RemoveObserver(*this); }

// Blocks until a debugger connects. It sends nothing itself: the first stop comes from Check at
// the first instruction or thunk, so this has to be called before the guest starts.
void GdbServer::WaitForClient() {
  std::string Peer;
  Client = AcceptOne(Listener, Peer);
  Listener.Reset();  // one debugger per run
  std::fprintf(stderr, "gdb: debugger connected from %s\n", Peer.c_str());
  std::fflush(stderr);
  P.AddObserver(*this);
}

// --- Stops -----------------------------------------------------------------

void GdbServer::OnInstruction(uint32_t Address, uint32_t) { Check(Address); }

// A step into a service goes through it and ends after the call: the
// services have no code to show, and gdb, finding no function at a thunk,
// could not tell a call from a return there. A return to the platform stops.
void GdbServer::OnThunk(uint32_t Address, bool ReturnPoint) {
  // Started is tested so that the very first stop also happens at a thunk. Returning here leaves
  // How at Step, so the step ends at the next address that reaches Check.
  if (Started && How == Mode::Step && !ReturnPoint && !Breakpoints.count(Address)) return;
  Check(Address);
}

// Address: the instruction about to run. The first one after a resume at a
// new EIP is where the guest goes on from, not the end of a step (a
// breakpoint there stops at once, as a jump onto one does).
void GdbServer::Check(uint32_t Address) {
  if (!Connected() || ResetPending) return;
  const bool Resuming = ResumeAt == Address;
  ResumeAt.reset();
  if (!Started) {
    Started = true;
    return Stop(Address, StopReply(kSigTrap, ""));
  }
  if (PendingWatch) {
    const std::string Reason = *PendingWatch;
    PendingWatch.reset();
    return Stop(Address, StopReply(kSigTrap, Reason));
  }
  if (How == Mode::Step && !Resuming) return Stop(Address, StopReply(kSigTrap, ""));
  if (Breakpoints.count(Address)) return Stop(Address, StopReply(kSigTrap, "swbreak:;"));
  if (PollCountdown-- == 0) {
    PollCountdown = kPollInterval;
    if (PollInterrupt()) return Stop(Address, StopReply(kSigInt, ""));
  }
}

// Only records the hit; the stop follows at the next Check, when the accessing instruction is
// done. The first hit is kept until it has been reported.
void GdbServer::OnMemoryAccess(uint32_t Address, uint32_t Size, bool Write) {
  if (PendingWatch) return;
  for (const Watchpoint& W : Watchpoints) {
    // Type '4' takes both directions. For the others the comparison pairs '2' with writes and '3'
    // with reads: a read gives false == false for '3', which is a match.
    const bool Kind = W.Type == '4' || (W.Type == '2') == Write;
    if (!Kind || !Overlaps(Address, Size, W.Address, W.Length)) continue;
    // Reports the first byte common to both ranges: a 4-byte write at 0x0FFE against a watch at
    // 0x1000 gives "watch:1000;".
    PendingWatch = std::string(WatchReason(W.Type)) + ":" + HexNumber(std::max(Address, W.Address)) + ";";
    return;
  }
}

// A service is code of the PEI Foundation, outside the images: its writes
// to a watched range show as a stop when it returns.
void GdbServer::OnServiceCall(const ServiceCallRecord&) {
  for (Watchpoint& W : Watchpoints) {
    try {
      W.Before = P.Read(W.Address, W.Length);
    } catch (const GuestFault&) {
      // An empty copy means there is nothing to compare. That is unambiguous because SetPoint
      // refuses a length of 0.
      W.Before.clear();
    }
  }
}

void GdbServer::OnServiceReturn(const ServiceCallRecord&) {
  if (PendingWatch) return;
  for (const Watchpoint& W : Watchpoints) {
    // Comparing contents can reveal only a change, so read watchpoints are passed over, and a
    // write that stores the same value goes unseen. A watchpoint without a snapshot is skipped as
    // well.
    if (W.Type == '3' || W.Before.empty()) continue;
    try {
      if (P.Read(W.Address, W.Length) == W.Before) continue;
    } catch (const GuestFault&) {
      continue;
    }
    PendingWatch = std::string(WatchReason(W.Type)) + ":" + HexNumber(W.Address) + ";";
    return;
  }
}

void GdbServer::OnFault(const std::string& Problem) {
  if (!Connected() || ResetPending) return;  // a reset's own end is no fault to the client
  Started = true;
  AtFault = true;
  if (Waiting) Send("O" + rsp::ToHex("pei-emu: guard: " + Problem + "\n"));
  Stop(std::nullopt, StopReply(kSigSegv, ""));
}

void GdbServer::Stop(std::optional<uint32_t> Address, const std::string& Reply) {
  StoppedAt = Address;
  LastStop = Reply;
  if (AnswerReset) {
    AnswerReset = false;
    SendOutput("reset: the run starts again; " +
               (Address ? "stopped at its first instruction, " + P.SymbolAt(*Address) : std::string("a guard stopped it")) +
               "\n");
    Send("OK");
  }
  if (Waiting) {
    Waiting = false;
    Send(Reply);
  }
  Serve();
}

std::string GdbServer::StopReply(int Signal, const std::string& Reason) const {
  std::string Reply = "T" + Hex2(Signal) + "thread:" + kThreadId + ";";
  // Sends the registers gdb needs first along with the stop, as number:value pairs. In the
  // numbering of kTargetXml a trap reads "T05thread:1;08:...;04:...;05:...;" with the reason at
  // the end.
  for (GuestRegister R : {GuestRegister::Eip, GuestRegister::Esp, GuestRegister::Ebp})
    Reply += Hex2(static_cast<int>(R)) + ":" + rsp::RegisterHex(P.ReadRegister(R)) + ";";
  return Reply + Reason;
}

void GdbServer::RunExited(int Code) { Finish("W" + Hex2(Code)); }

void GdbServer::RunTerminated(int Signal) { Finish("X" + Hex2(Signal)); }

// The run is over: a waiting client hears it now; one that never saw a stop
// hears it when it asks.
void GdbServer::Finish(const std::string& Reply) {
  Ended = true;
  if (!Connected()) return;
  LastStop = Reply;
  if (AnswerReset) {  // the new run ended before its first instruction
    AnswerReset = false;
    SendOutput("reset: the run starts again and ended before its first instruction\n");
    Send("OK");
  }
  if (Waiting) {
    Send(Reply);
    return Disconnect("the run is over");
  }
  Serve();
}

// --- The conversation --------------------------------------------------------

void GdbServer::Serve() {
  Resumed = false;
  rsp::Event E;
  while (Connected() && !Resumed && ReadEvent(E)) {
    switch (E.What) {
      case rsp::Event::Packet: {
        if (AckMode) SendRaw("+");
        if (auto Reply = Handle(E.Data)) Send(*Reply);
        break;
      }
      case rsp::Event::BadPacket:
        if (AckMode) SendRaw("-");
        ReportRefusal(E.Data);
        break;
      case rsp::Event::Nack:
        Resend();
        break;
      case rsp::Event::Ack:
      case rsp::Event::Interrupt:  // already stopped
        break;
    }
  }
  if (Resumed && Ended && !ResetPending) {
    // Nothing is left to run: the resume ends at once.
    Send(LastStop);
    Disconnect("the run is over");
  }
}

std::optional<std::string> GdbServer::Handle(const std::string& Packet) {
  if (Packet.empty()) return "";
  const char Command = Packet[0];
  const std::string_view Args = std::string_view(Packet).substr(1);
  switch (Command) {
    case '?':
      return LastStop;
    case 'g':
      return ReadRegisters();
    case 'G':
      return WriteRegisters(Args);
    case 'p':
      return ReadRegister(Args);
    case 'P':
      return WriteRegister(Args);
    case 'm':
      return ReadMemory(Args);
    case 'M':
      return WriteMemory(Args, false);
    case 'X':
      return WriteMemory(Args, true);
    case 'c':
      return Resume(Args, Mode::Continue);
    case 's':
      return Resume(Args, Mode::Step);
    case 'Z':
    case 'z':
      return SetPoint(Args, Command == 'Z');
    case 'H':
    case 'T':
      return "OK";
    case 'D':
      Send("OK");
      Disconnect("the debugger detached; the run goes on");
      return std::nullopt;
    case 'k':
      Disconnect("the debugger killed the run");
      if (!Ended) P.StopRun("the debugger killed the run");
      Resumed = true;
      return std::nullopt;
    default:
      break;
  }
  if (Packet.rfind("qSupported", 0) == 0)
    return "PacketSize=" + HexNumber(rsp::kMaxPacketData) +
           ";qXfer:features:read+;swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+";
  if (Packet == "QStartNoAckMode") {
    Send("OK");
    AckMode = false;
    return std::nullopt;
  }
  if (Packet.rfind("qXfer:features:read:", 0) == 0) return Features(std::string_view(Packet).substr(20));
  if (Packet == "vCont?") return "vCont;c;C;s;S";
  if (Packet.rfind("vCont;", 0) == 0) return VCont(std::string_view(Packet).substr(6));
  if (Packet == "qC") return std::string("QC") + kThreadId;
  if (Packet == "qfThreadInfo") return std::string("m") + kThreadId;
  if (Packet == "qsThreadInfo") return "l";
  if (Packet == "qAttached") return "1";
  if (Packet.rfind("qSymbol", 0) == 0) return "OK";
  if (Packet.rfind("qRcmd,", 0) == 0) return Monitor(std::string_view(Packet).substr(6));
  return "";  // not supported: the empty reply
}

std::string GdbServer::ReadRegisters() const {
  std::string Hex;
  for (int R = 0; R < kGuestRegisterCount; ++R) Hex += rsp::RegisterHex(P.ReadRegister(static_cast<GuestRegister>(R)));
  return Hex + X87Registers();
}

// G: the sixteen integer registers, and the x87 ones as 'g' gives them (or
// none). All of it is taken or none: a value the model refuses anywhere
// leaves every register as it was.
std::string GdbServer::WriteRegisters(std::string_view Hex) {
  constexpr size_t kIntegerHex = 8u * kGuestRegisterCount;
  const std::string X87 = X87Registers();
  if (Hex.size() != kIntegerHex && Hex.size() != kIntegerHex + X87.size()) return kErrorArguments;
  uint32_t Values[kGuestRegisterCount];
  for (int R = 0; R < kGuestRegisterCount; ++R) {
    const auto V = rsp::ParseRegisterHex(Hex.substr(8u * R, 8));
    if (!V) return kErrorArguments;
    Values[R] = *V;
  }
  if (Hex.size() > kIntegerHex && !SameBytes(Hex.substr(kIntegerHex), X87)) return kErrorReadOnly;
  for (int R = 0; R < kGuestRegisterCount; ++R)
    if (!P.RegisterWritable(static_cast<GuestRegister>(R), Values[R])) return kErrorReadOnly;
  for (int R = 0; R < kGuestRegisterCount; ++R)
    if (!P.WriteRegister(static_cast<GuestRegister>(R), Values[R])) return kErrorReadOnly;
  return "OK";
}

std::string GdbServer::ReadRegister(std::string_view Args) const {
  const auto N = rsp::ParseNumber(Args);
  if (!N || *N > kLastX87Register) return kErrorArguments;
  if (*N >= kFirstX87Register) return X87Register(static_cast<int>(*N));
  return rsp::RegisterHex(P.ReadRegister(static_cast<GuestRegister>(*N)));
}

std::string GdbServer::WriteRegister(std::string_view Args) {
  const size_t Equals = Args.find('=');
  if (Equals == std::string_view::npos) return kErrorArguments;
  const auto N = rsp::ParseNumber(Args.substr(0, Equals));
  if (!N || *N > kLastX87Register) return kErrorArguments;
  const std::string_view Value = Args.substr(Equals + 1);
  if (*N >= kFirstX87Register) {
    const std::string Now = X87Register(static_cast<int>(*N));
    if (Value.size() != Now.size() || !rsp::FromHex(Value)) return kErrorArguments;
    return SameBytes(Value, Now) ? "OK" : kErrorReadOnly;
  }
  const auto V = rsp::ParseRegisterHex(Value);
  if (!V) return kErrorArguments;
  return P.WriteRegister(static_cast<GuestRegister>(*N), *V) ? "OK" : kErrorReadOnly;
}

// As many bytes as are readable from the start; an error when none is.
std::string GdbServer::ReadMemory(std::string_view Args) const {
  uint32_t Address = 0, Length = 0;
  if (!ParseAddressLength(Args, Address, Length)) return kErrorArguments;
  Length = std::min(Length, kMaxMemoryTransfer);
  std::vector<uint8_t> Bytes;
  try {
    Bytes = P.Read(Address, Length);
  } catch (const GuestFault&) {
    Bytes.clear();
    for (uint32_t I = 0; I < Length && uint64_t(Address) + I <= UINT32_MAX; ++I) {
      try {
        Bytes.push_back(P.Read(Address + I, 1)[0]);
      } catch (const GuestFault&) {
        break;
      }
    }
  }
  if (Bytes.empty() && Length != 0) return kErrorMemory;
  return rsp::ToHex(Bytes);
}

std::string GdbServer::WriteMemory(std::string_view Args, bool Binary) {
  uint32_t Address = 0, Length = 0;
  std::string_view Data;
  if (!ParseAddressLength(Args, Address, Length, &Data)) return kErrorArguments;
  std::vector<uint8_t> Bytes;
  if (Binary) {
    const auto Raw = rsp::UnescapeBinary(Data);
    if (!Raw) return kErrorArguments;
    Bytes.assign(Raw->begin(), Raw->end());
  } else {
    auto Decoded = rsp::FromHex(Data);
    if (!Decoded) return kErrorArguments;
    Bytes = std::move(*Decoded);
  }
  if (Bytes.size() != Length) return kErrorArguments;
  try {
    P.Write(Address, Bytes);
  } catch (const GuestFault&) {
    return kErrorMemory;
  }
  return "OK";
}

// Z0/Z1 ADDR,KIND: a breakpoint (both kinds stop before the instruction
// runs, no byte of the image changes); Z2/Z3/Z4 ADDR,LENGTH: a write, read or
// access watchpoint.
std::string GdbServer::SetPoint(std::string_view Args, bool Insert) {
  if (Args.size() < 2 || Args[1] != ',' || Args[0] < '0' || Args[0] > '4') return "";
  const char Type = Args[0];
  uint32_t Address = 0, Length = 0;
  std::string_view Conditions = Args.substr(2);
  if (const size_t Semicolon = Conditions.find(';'); Semicolon != std::string_view::npos)
    Conditions = Conditions.substr(0, Semicolon);  // target-side conditions are not supported; gdb evaluates them
  if (!ParseAddressLength(Conditions, Address, Length)) return kErrorArguments;
  if (Type == '0' || Type == '1') {
    if (!Insert) {
      Breakpoints.erase(Address);
      return "OK";
    }
    if (Breakpoints.size() >= kMaxBreakpoints) return kErrorLimit;
    Breakpoints.insert(Address);
    return "OK";
  }
  if (Length == 0 || Length > kMaxWatchLength) return kErrorLimit;
  auto Same = [&](const Watchpoint& W) { return W.Type == Type && W.Address == Address && W.Length == Length; };
  if (!Insert) {
    std::erase_if(Watchpoints, Same);
    return "OK";
  }
  if (Watchpoints.size() >= kMaxWatchpoints) return kErrorLimit;
  if (std::none_of(Watchpoints.begin(), Watchpoints.end(), Same)) Watchpoints.push_back({Type, Address, Length, {}});
  return "OK";
}

// qXfer:features:read:ANNEX:OFFSET,LENGTH
std::string GdbServer::Features(std::string_view Args) const {
  const size_t Colon = Args.find(':');
  if (Colon == std::string_view::npos) return kErrorArguments;
  if (Args.substr(0, Colon) != "target.xml") return "E00";
  uint32_t Offset = 0, Length = 0;
  if (!ParseAddressLength(Args.substr(Colon + 1), Offset, Length)) return kErrorArguments;
  const std::string_view Xml(kTargetXml);
  if (Offset >= Xml.size()) return "l";
  const std::string_view Part = Xml.substr(Offset, std::min<size_t>(Length, kMaxMemoryTransfer));
  return (Offset + Part.size() < Xml.size() ? "m" : "l") + rsp::EscapeBinary(Part);
}

// c [ADDR] / s [ADDR]. Resumed at another EIP than the stop's (a `jump`, a
// register write), the guest runs from there: a step runs that instruction.
std::optional<std::string> GdbServer::Resume(std::string_view Action, Mode Next) {
  if (!Action.empty()) {
    const auto Address = rsp::ParseNumber(Action);
    if (!Address || *Address > UINT32_MAX) return kErrorArguments;
    if (!P.WriteRegister(GuestRegister::Eip, static_cast<uint32_t>(*Address))) return kErrorReadOnly;
  }
  const uint32_t Eip = P.ReadRegister(GuestRegister::Eip);
  ResumeAt.reset();
  if (StoppedAt && Eip != *StoppedAt) ResumeAt = Eip;
  How = Next;
  Waiting = true;
  Resumed = true;
  return std::nullopt;  // the stop reply answers it
}

// vCont;ACTION[:THREAD][;ACTION[:THREAD]]...: one thread, so the first
// action is the one for it.
std::optional<std::string> GdbServer::VCont(std::string_view Actions) {
  const char A = Actions.empty() ? 0 : Actions[0];
  if (A == 'c' || A == 'C') return Resume({}, Mode::Continue);
  if (A == 's' || A == 'S') return Resume({}, Mode::Step);
  return kErrorArguments;
}

}  // namespace pei::debug

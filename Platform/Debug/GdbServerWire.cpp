// The GDB remote-protocol server on the wire: reading the client's events
// while the guest is stopped and while it runs, with bounds on what is held
// and what is resent, and the replies going out.
#include <cstdio>

#include "GdbServer.h"

namespace pei::debug {
namespace {

// Packets sent while the guest runs wait for the next stop, held in at most
// this many bytes (each packet charged with its bookkeeping); past it the
// client is cut off. gdb itself sends only the interrupt byte then.
constexpr size_t kMaxHeldInput = 64 * 1024;
// Resends of one reply the client may ask for before it is cut off (over a
// sound loopback link a debugger needs none).
constexpr uint32_t kMaxResends = 8;
// Refused packets named on stderr; the rest are only counted.
constexpr uint32_t kMaxReportedRefusals = 16;

}  // namespace

bool GdbServer::ReadEvent(rsp::Event& Out) {
  if (!Deferred.empty()) {
    Out = std::move(Deferred.front());
    Deferred.pop_front();
    HeldBytes -= HeldCost(Out);
    return true;
  }
  for (;;) {
    if (auto E = Reader.Next()) {
      Out = std::move(*E);
      return true;
    }
    std::string Bytes;
    if (!ReceiveSome(Client, Bytes)) {
      Disconnect("the debugger went away; the run goes on");
      return false;
    }
    Reader.Feed(Bytes);
  }
}

// Between stops: takes one chunk of what the client sent (so that a client
// that never stops sending cannot hold the guest), notes the interrupt byte
// and holds packets for the next stop. Acknowledgements mean nothing while
// the guest runs and are dropped.
bool GdbServer::PollInterrupt() {
  if (Connected() && Readable(Client)) {
    std::string Bytes;
    if (!ReceiveSome(Client, Bytes)) {
      Disconnect("the debugger went away; the run goes on");
      return false;
    }
    Reader.Feed(Bytes);
    while (auto E = Reader.Next()) {
      if (E->What == rsp::Event::Interrupt)
        Interrupted = true;
      else if (E->What == rsp::Event::Packet || E->What == rsp::Event::BadPacket)
        Hold(std::move(*E));
    }
  }
  const bool Was = Interrupted;
  Interrupted = false;
  return Was;
}

size_t GdbServer::HeldCost(const rsp::Event& E) { return sizeof(rsp::Event) + E.Data.size(); }

void GdbServer::Hold(rsp::Event E) {
  if (!Connected()) return;
  HeldBytes += HeldCost(E);
  if (HeldBytes > kMaxHeldInput)
    return Disconnect("the debugger sent more than " + std::to_string(kMaxHeldInput / 1024) +
                      " KiB of packets while the guest ran; connection closed, the run goes on");
  Deferred.push_back(std::move(E));
}

// '-': the last packet again, a few times; in no-ack mode there is nothing
// to resend.
void GdbServer::Resend() {
  if (!AckMode || LastSent.empty()) return;
  if (++Resends > kMaxResends)
    return Disconnect("the debugger asked for one reply more than " + std::to_string(kMaxResends) +
                      " times; connection closed, the run goes on");
  SendRaw(LastSent);
}

void GdbServer::ReportRefusal(const std::string& Why) {
  ++Refusals;
  if (Refusals <= kMaxReportedRefusals)
    std::fprintf(stderr, "gdb: packet refused: %s\n", Why.c_str());
  else if (Refusals == kMaxReportedRefusals + 1)
    std::fprintf(stderr, "gdb: more packets refused; not named\n");
}

void GdbServer::Send(const std::string& Data) {
  LastSent = rsp::Frame(Data);
  Resends = 0;
  SendRaw(LastSent);
}

void GdbServer::SendRaw(const std::string& Bytes) {
  if (Connected() && !SendAll(Client, Bytes)) Disconnect("the debugger went away; the run goes on");
}

void GdbServer::Disconnect(const std::string& Why) {
  if (!Connected()) return;
  Client.Reset();
  Breakpoints.clear();
  Watchpoints.clear();
  PendingWatch.reset();
  Deferred.clear();
  HeldBytes = 0;
  Reader = rsp::PacketReader();
  Waiting = false;
  std::fprintf(stderr, "gdb: %s\n", Why.c_str());
  std::fflush(stderr);
}

}  // namespace pei::debug

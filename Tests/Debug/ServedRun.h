// A run served to a scripted client over a loopback socket: the server and
// the guest on a thread of their own, the client's side in the test. The run
// is the module's dispatch, or a list of calls of the probe PEIM's functions
// (each call's EAX and instruction count are kept); a guard's message is
// kept as Fault. Every wait for the server or the run is bounded to
// kWaitSeconds and fails naming what it waited for; after one wait ran out
// the client waits no more, so a server that stopped answering (a packet
// layer that frames wrongly) fails the test in seconds.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GdbServer.h"
#include "RemoteProtocol.h"

namespace pei::debug {

inline constexpr char kModuleImage[] = PEI_BUILD_DIR "/ErrorLevelPei.efi";
inline constexpr char kProbeImage[] = PEI_BUILD_DIR "/Tests/Peims/PlatformProbePei.efi";
inline constexpr uint32_t kHobPayload = 0x00200050;  // the error-level HOB's payload, behind the PHIT
inline constexpr uint32_t kModuleMask = 0x8800004F;  // what the module copies there by default
inline constexpr int kWaitSeconds = 10;  // the longest a test waits for a reply or for the run's end

// One call of a probe function: its name and arguments.
struct ProbeCall {
  const char* Function;
  std::vector<uint32_t> Args;
};

inline std::string Hex(uint32_t V) {
  char T[16];
  std::snprintf(T, sizeof T, "%x", V);
  return T;
}

class ServedRun : public ::testing::Test {
 protected:
  explicit ServedRun(const std::string& Image = kModuleImage, Scenario S = {}) : P(Image, std::move(S)) {}
  // What the run does once the client is there: the dispatch (Results gets
  // the error-level HOB's payload), or the calls.
  virtual void Work() {
    if (Calls.empty()) {
      P.Dispatch();
      Results.push_back(P.Read32(kHobPayload));
      return;
    }
    for (const ProbeCall& C : Calls) {
      const CallResult R = P.Call(C.Function, C.Args);
      Results.push_back(R.Eax);
      Counts.push_back(R.Figures.Instructions);
    }
  }

  void SetUp() override {
    Server.emplace(P, 0);
    Run = std::thread([this, Ended = std::move(RunEnded)]() mutable {
      struct Signal {
        std::promise<void>& Ended;
        ~Signal() { Ended.set_value(); }
      } const AtTheEnd{Ended};
      Server->WaitForClient();
      try {
        Work();
        Server->RunExited(0);
      } catch (const GuestFault& F) {
        Fault = F.what();
        Server->RunTerminated(11);
      }
    });
    Socket = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Server->Port());
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(Socket.Get(), reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    const int On = 1;  // each small request at once, as gdb sends them
    ASSERT_EQ(::setsockopt(Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &On, sizeof On), 0);
    const timeval Patience{kWaitSeconds, 0};  // a server that never answers fails the test instead of hanging it
    ASSERT_EQ(::setsockopt(Socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &Patience, sizeof Patience), 0);
  }
  void TearDown() override {
    WaitForTheEnd();  // a client that goes away: the run goes on to its end
  }

 public:  // the client's side, for scripts
  // The run's end, waited for at most kWaitSeconds once the client has gone
  // (a server still stopped, after a test's requests went wrong, lets the
  // run go on then). A run thread cannot be stopped from outside: one that
  // does not end fails the test and ends its process (each test runs in a
  // process of its own) instead of hanging it.
  void WaitForTheEnd() {
    if (!Run.joinable()) return;
    Socket.Reset();
    if (RunEnd.wait_for(std::chrono::seconds(kWaitSeconds)) != std::future_status::ready) {
      ADD_FAILURE() << "waited " << kWaitSeconds << " s for the run's end; it did not end";
      std::fflush(stdout);
      std::_Exit(1);
    }
    Run.join();
  }

  void SendBytes(const std::string& Bytes) { ASSERT_TRUE(SendAll(Socket, Bytes)); }
  // For floods: the server may close the connection before all of it went.
  void SendWhatGoes(const std::string& Bytes) { (void)SendAll(Socket, Bytes); }
  // The next event from the server ('+', '-' or a packet); a BadPacket
  // "connection closed" when there is none, or one naming the wait that ran
  // out (a failure naming For), after which nothing is waited for again.
  rsp::Event Receive(const std::string& For = "the server's next event") {
    for (;;) {
      if (auto E = Reader.Next()) return *E;
      if (Stalled) return {rsp::Event::BadPacket, "not waited for " + For + ": an earlier wait ran out"};
      std::string Bytes;
      errno = 0;
      if (ReceiveSome(Socket, Bytes)) {
        Reader.Feed(Bytes);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {rsp::Event::BadPacket, "connection closed"};
      Stalled = true;
      ADD_FAILURE() << "waited " << kWaitSeconds << " s for " << For << "; nothing came";
      return {rsp::Event::BadPacket, "nothing came within " + std::to_string(kWaitSeconds) + " s"};
    }
  }
  // The next reply packet, acknowledged; console output ('O') on the way is
  // acknowledged and kept in Console.
  std::string Reply(const std::string& For) {
    for (;;) {
      rsp::Event E = Receive("the reply to " + For);
      EXPECT_EQ(E.What, rsp::Event::Packet) << For << ": " << E.Data;
      if (E.What != rsp::Event::Packet) return E.Data;
      SendBytes("+");
      if (E.Data.size() < 2 || E.Data[0] != 'O' || E.Data == "OK") return E.Data;
      Console += E.Data.substr(1);
    }
  }
  // One request, its acknowledgement, its reply; no reply is waited for
  // when the server did not acknowledge the request (it took none).
  std::string Ask(const std::string& Packet) {
    if (!Resume(Packet)) return "(not acknowledged)";
    return Reply(Packet);
  }
  // A request that resumes the guest: acknowledged now, answered at the stop.
  bool Resume(const std::string& Packet) {
    SendBytes(rsp::Frame(Packet));
    const rsp::Event E = Receive("the acknowledgement of " + Packet);
    EXPECT_EQ(E.What, rsp::Event::Ack) << Packet << ": " << E.Data;
    return E.What == rsp::Event::Ack;
  }
  // True when the server closed the connection (after what it still sent;
  // a reset when it closed on bytes it had not read); false when it kept it
  // open past the receive timeout.
  bool ClosedByServer() {
    char Buffer[4096];
    for (;;) {
      const ssize_t N = ::recv(Socket.Get(), Buffer, sizeof Buffer, 0);
      if (N == 0 || (N < 0 && errno == ECONNRESET)) return true;
      if (N < 0 && errno != EINTR) return false;
    }
  }
  // Continues to the end of the run: the exit reply.
  void ContinueToExit(const std::string& Packet = "c") { EXPECT_EQ(Ask(Packet).substr(0, 3), "W00"); }
  uint32_t Register(int Number) { return rsp::ParseRegisterHex(Ask("p" + Hex(Number))).value_or(0xDEADBEEF); }
  uint32_t Symbol(const char* Name) const { return P.SymbolAddress(Name); }

  Platform P;
  std::vector<ProbeCall> Calls;  // empty: the dispatch
  std::vector<uint32_t> Results;
  std::vector<uint64_t> Counts;  // each call's instructions
  std::optional<GdbServer> Server;
  std::thread Run;
  UniqueFd Socket;
  rsp::PacketReader Reader;
  bool Stalled = false;  // a wait ran out: none again
  std::promise<void> RunEnded;
  std::future<void> RunEnd = RunEnded.get_future();
  std::string Fault;
  std::string Console;  // hex, as the server sent it
};

}  // namespace pei::debug

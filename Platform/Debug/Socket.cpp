// Loopback TCP for the debug server.
#include "Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Error.h"

namespace pei::debug {
namespace {

// Opens the loopback listener, accepts the debugger and moves bytes to and from it with blocking
// calls that retry when a signal interrupts them. Failures while setting up the connection throw
// InputError with the system's error text; once connected, SendAll and ReceiveSome return false
// instead, so a lost debugger is an ordinary result for the caller. Descriptors travel in
// UniqueFd, which closes them on every early exit.
constexpr size_t kReceiveChunk = 4096;

[[noreturn]] void SocketError(const std::string& What) {
  throw InputError("gdb server: " + What + ": " + std::strerror(errno));
}

}  // namespace

void UniqueFd::Reset(int NewFd) {
  if (Fd >= 0) ::close(Fd);
  Fd = NewFd;
}

UniqueFd ListenOnLoopback(uint16_t Port) {
  UniqueFd Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!Socket.Valid()) SocketError("cannot open a socket");
  const int On = 1;
  // Lets a new run bind the same port while connections of an earlier one linger in TIME_WAIT.
  if (::setsockopt(Socket.Get(), SOL_SOCKET, SO_REUSEADDR, &On, sizeof On) != 0) SocketError("cannot set SO_REUSEADDR");
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(Socket.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0)
    SocketError("cannot listen on 127.0.0.1:" + std::to_string(Port));
  if (::listen(Socket.Get(), 1) != 0) SocketError("cannot listen on 127.0.0.1:" + std::to_string(Port));
  return Socket;
}

// Asks the kernel for the bound port, the only way to learn it after listening on port 0.
uint16_t LocalPort(const UniqueFd& Socket) {
  sockaddr_in Address{};
  socklen_t Length = sizeof Address;
  if (::getsockname(Socket.Get(), reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
    SocketError("cannot read the listening port");
  return ntohs(Address.sin_port);
}

UniqueFd AcceptOne(const UniqueFd& Listener, std::string& Peer) {
  sockaddr_in Address{};
  socklen_t Length = sizeof Address;
  int Fd;
  do {
    Fd = ::accept4(Listener.Get(), reinterpret_cast<sockaddr*>(&Address), &Length, SOCK_CLOEXEC);
  } while (Fd < 0 && errno == EINTR);
  if (Fd < 0) SocketError("cannot accept the debugger's connection");
  // Owned at once, so the descriptor is closed if building the Peer string throws.
  UniqueFd Client(Fd);
  // Packets are small and answered one by one: send each at once.
  const int On = 1;
  (void)::setsockopt(Client.Get(), IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  char Text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &Address.sin_addr, Text, sizeof Text);
  Peer = std::string(Text) + ":" + std::to_string(ntohs(Address.sin_port));
  return Client;
}

bool SendAll(const UniqueFd& Socket, const std::string& Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    // send may take only part of the bytes, hence the loop over Done. MSG_NOSIGNAL turns a closed
    // connection into an error return; otherwise SIGPIPE would by default end the process.
    const ssize_t N = ::send(Socket.Get(), Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += static_cast<size_t>(N);
  }
  return true;
}

bool ReceiveSome(const UniqueFd& Socket, std::string& Out) {
  char Buffer[kReceiveChunk];
  ssize_t N;
  do {
    N = ::recv(Socket.Get(), Buffer, sizeof Buffer, 0);
  } while (N < 0 && errno == EINTR);
  // Zero means the peer closed the connection in order; it is reported like an error.
  if (N <= 0) return false;
  Out.assign(Buffer, static_cast<size_t>(N));
  return true;
}

bool Readable(const UniqueFd& Socket) {
  pollfd Poll{Socket.Get(), POLLIN, 0};
  // The zero timeout makes this a pure poll. Hang-up and error count as readable because a receive
  // then returns at once and reveals the loss.
  return ::poll(&Poll, 1, 0) > 0 && (Poll.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace pei::debug

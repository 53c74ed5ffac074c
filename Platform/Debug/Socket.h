// TCP on the loopback interface for the debug server: an owned descriptor
// and the few calls the server makes, each checked.
#pragma once
#include <cstdint>
#include <string>

namespace pei::debug {

// Owns a file descriptor; closes it when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int Fd) : Fd(Fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& Other) noexcept : Fd(Other.Release()) {}
  UniqueFd& operator=(UniqueFd&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return Fd; }
  bool Valid() const { return Fd >= 0; }
  void Reset(int NewFd = -1);
  int Release() {
    const int Old = Fd;
    Fd = -1;
    return Old;
  }

 private:
  int Fd = -1;
};

// A listening socket on 127.0.0.1:Port (0: any free port); throws InputError.
UniqueFd ListenOnLoopback(uint16_t Port);
uint16_t LocalPort(const UniqueFd& Socket);
// Waits for one connection; Peer gets "address:port". Throws InputError.
UniqueFd AcceptOne(const UniqueFd& Listener, std::string& Peer);
// All of Bytes, or false when the peer is gone.
bool SendAll(const UniqueFd& Socket, const std::string& Bytes);
// Some bytes (blocking), or false when the peer is gone.
bool ReceiveSome(const UniqueFd& Socket, std::string& Out);
// True when bytes can be read without waiting.
bool Readable(const UniqueFd& Socket);

}  // namespace pei::debug

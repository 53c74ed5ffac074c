// The GDB remote serial protocol on the wire: packets "$data#cc" with the
// modulo-256 sum of data as two hex digits, '+'/'-' acknowledgements, the
// interrupt byte 0x03, hex-encoded values and the escaped binary form.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pei::rsp {

// The longest packet data accepted or sent (advertised as PacketSize).
inline constexpr size_t kMaxPacketData = 0x4000;
inline constexpr char kInterrupt = 0x03;

uint8_t Checksum(std::string_view Data);
std::string Frame(std::string_view Data);  // "$" Data "#" checksum

// Binary data in a packet: '#', '$', '}' and '*' travel as '}' then the byte
// XOR 0x20. Unescape fails on a '}' that ends the data.
std::string EscapeBinary(std::string_view Bytes);
std::optional<std::string> UnescapeBinary(std::string_view Data);

std::string ToHex(std::span<const uint8_t> Bytes);
std::string ToHex(std::string_view Text);
std::optional<std::vector<uint8_t>> FromHex(std::string_view Hex);
// A number in hex digits (at most 16, no sign or prefix).
std::optional<uint64_t> ParseNumber(std::string_view Hex);
// A 32-bit register as gdb reads it for a little-endian target.
std::string RegisterHex(uint32_t Value);
std::optional<uint32_t> ParseRegisterHex(std::string_view Hex);

// Splits the byte stream from the debugger into what it carries.
struct Event {
  enum Kind { Packet, BadPacket, Ack, Nack, Interrupt } What;
  std::string Data;  // Packet: the data as sent (binary parts still escaped); BadPacket: why
};

class PacketReader {
 public:
  void Feed(std::string_view Bytes);
  std::optional<Event> Next();

 private:
  enum class State { Idle, Data, Check1, Check2 };
  std::string Incoming;  // bytes fed and not yet parsed
  size_t Parsed = 0;
  State At = State::Idle;
  std::string Data;
  bool Overlong = false;
  char FirstDigit = 0;
};

}  // namespace pei::rsp

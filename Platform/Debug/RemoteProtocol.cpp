// Framing, checksums, escapes and hex forms of the GDB remote protocol.
#include "RemoteProtocol.h"

namespace pei::rsp {
namespace {

// Turns the debugger's byte stream into events and reply data into framed packets, with the hex
// and escape conversions that packet contents need. PacketReader takes bytes through Feed in
// pieces of whatever size and, on each Next, hands out at most one event; its state survives
// between calls, so a packet split over several reads is resumed where it stopped. The other
// functions keep no state and report malformed input as an empty optional. Escapes are left in a
// packet's data, since the checksum covers the bytes as they travel.
constexpr char kDigits[] = "0123456789abcdef";
constexpr char kEscape = '}';
constexpr uint8_t kEscapeXor = 0x20;

// Accepts both cases, although kDigits only produces lower case; -1 lets callers tell a bad digit
// from zero.
int DigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

bool NeedsEscape(char C) { return C == '#' || C == '$' || C == kEscape || C == '*'; }

}  // namespace

uint8_t Checksum(std::string_view Data) {
  uint8_t Sum = 0;
  for (char C : Data) Sum = static_cast<uint8_t>(Sum + static_cast<uint8_t>(C));
  return Sum;
}

std::string Frame(std::string_view Data) {
  // The sum is taken over Data as given, so binary content must be escaped before it gets here.
  // For "OK", 0x4F + 0x4B = 0x9A and the result is "$OK#9a".
  const uint8_t Sum = Checksum(Data);
  std::string Out;
  Out.reserve(Data.size() + 4);
  Out += '$';
  Out += Data;
  Out += '#';
  Out += kDigits[Sum >> 4];
  Out += kDigits[Sum & 0xF];
  return Out;
}

std::string EscapeBinary(std::string_view Bytes) {
  std::string Out;
  for (char C : Bytes) {
    if (NeedsEscape(C)) {
      Out += kEscape;
      // '}' itself (0x7D) becomes "}]", as 0x7D ^ 0x20 = 0x5D; applying the same XOR again
      // restores the byte.
      Out += static_cast<char>(C ^ kEscapeXor);
    } else {
      Out += C;
    }
  }
  return Out;
}

std::optional<std::string> UnescapeBinary(std::string_view Data) {
  std::string Out;
  for (size_t I = 0; I < Data.size(); ++I) {
    if (Data[I] != kEscape) {
      Out += Data[I];
      continue;
    }
    if (++I == Data.size()) return std::nullopt;
    Out += static_cast<char>(Data[I] ^ kEscapeXor);
  }
  return Out;
}

std::string ToHex(std::span<const uint8_t> Bytes) {
  std::string Out;
  Out.reserve(Bytes.size() * 2);
  for (uint8_t B : Bytes) {
    Out += kDigits[B >> 4];
    Out += kDigits[B & 0xF];
  }
  return Out;
}

std::string ToHex(std::string_view Text) {
  return ToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view Hex) {
  // An odd length leaves half a byte and fails, while empty input succeeds with an empty vector.
  if (Hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> Out;
  Out.reserve(Hex.size() / 2);
  for (size_t I = 0; I < Hex.size(); I += 2) {
    const int High = DigitValue(Hex[I]), Low = DigitValue(Hex[I + 1]);
    if (High < 0 || Low < 0) return std::nullopt;
    Out.push_back(static_cast<uint8_t>(High << 4 | Low));
  }
  return Out;
}

std::optional<uint64_t> ParseNumber(std::string_view Hex) {
  // Sixteen digits fill the 64 bits exactly, so the shift below never loses a digit.
  if (Hex.empty() || Hex.size() > 16) return std::nullopt;
  uint64_t Value = 0;
  for (char C : Hex) {
    const int D = DigitValue(C);
    if (D < 0) return std::nullopt;
    Value = Value << 4 | static_cast<uint64_t>(D);
  }
  return Value;
}

std::string RegisterHex(uint32_t Value) {
  // Lowest byte first: 0x12345678 becomes "78563412", not the order in which the number is
  // written.
  const uint8_t Bytes[4] = {uint8_t(Value), uint8_t(Value >> 8), uint8_t(Value >> 16), uint8_t(Value >> 24)};
  return ToHex(Bytes);
}

std::optional<uint32_t> ParseRegisterHex(std::string_view Hex) {
  // Exactly eight digits give four bytes, which the fixed indexes below rely on.
  if (Hex.size() != 8) return std::nullopt;
  const auto Bytes = FromHex(Hex);
  if (!Bytes) return std::nullopt;
  return uint32_t((*Bytes)[0]) | uint32_t((*Bytes)[1]) << 8 | uint32_t((*Bytes)[2]) << 16 | uint32_t((*Bytes)[3]) << 24;
}

void PacketReader::Feed(std::string_view Bytes) { Incoming.append(Bytes); }

std::optional<Event> PacketReader::Next() {
  while (Parsed < Incoming.size()) {
    const char C = Incoming[Parsed++];
    // C is already copied out, so the buffer can be emptied once its last byte is taken. Until
    // then parsed bytes stay in front of Parsed, and Feed may append behind them.
    if (Parsed == Incoming.size()) {
      Incoming.clear();
      Parsed = 0;
    }
    switch (At) {
      case State::Idle:
        if (C == '$') {
          At = State::Data;
          Data.clear();
          Overlong = false;
        } else if (C == '+') {
          return Event{Event::Ack, {}};
        } else if (C == '-') {
          return Event{Event::Nack, {}};
        } else if (C == kInterrupt) {
          return Event{Event::Interrupt, {}};
        }
        break;  // anything else between packets is noise
      case State::Data:
        if (C == '#') {
          At = State::Check1;
        } else if (C == '$') {
          Data.clear();  // a packet begun afresh: the debugger gave up on the one before
          Overlong = false;
        } else if (Data.size() < kMaxPacketData) {
          Data += C;
        } else {
          // Bytes past the limit are dropped but still scanned, so the reader finds the packet's
          // end and stays in step with the stream.
          Overlong = true;
        }
        break;
      case State::Check1:
        FirstDigit = C;
        At = State::Check2;
        break;
      case State::Check2: {
        At = State::Idle;
        const int High = DigitValue(FirstDigit), Low = DigitValue(C);
        if (High < 0 || Low < 0) return Event{Event::BadPacket, "checksum is not two hex digits"};
        // Tested before the checksum: the stored data is cut short, so its sum would say nothing
        // about what was sent.
        if (Overlong) return Event{Event::BadPacket, "longer than " + std::to_string(kMaxPacketData) + " bytes"};
        if (Checksum(Data) != (High << 4 | Low)) return Event{Event::BadPacket, "checksum mismatch"};
        // Data is moved out here; the next '$' clears it before it is filled again.
        return Event{Event::Packet, std::move(Data)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace pei::rsp

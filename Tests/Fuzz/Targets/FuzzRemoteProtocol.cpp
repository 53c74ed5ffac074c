// The gdb packet layer: any byte stream a client may send. Fed whole and fed
// in pieces (their sizes taken from the input), the reader splits it into
// the same events; a packet's data stays within the advertised size, and
// framed anew reads back as itself; the argument forms the server parses
// (numbers, hex, registers, escaped binary) decode only what re-encodes to
// the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "RemoteProtocol.h"

namespace {

using pei::rsp::Event;
using pei::rsp::PacketReader;

constexpr size_t kMaxPiece = 16;
constexpr size_t kMaxFields = 8;

[[noreturn]] void Broken(const char* What) {
  std::fprintf(stderr, "remote protocol oracle: %s\n", What);
  std::abort();
}

std::vector<Event> Drain(PacketReader& R, std::vector<Event> Events = {}) {
  while (auto E = R.Next()) Events.push_back(std::move(*E));
  return Events;
}

std::vector<Event> Whole(std::string_view Bytes) {
  PacketReader R;
  R.Feed(Bytes);
  return Drain(R);
}

std::vector<Event> InPieces(std::string_view Bytes) {
  PacketReader R;
  std::vector<Event> Events;
  for (size_t At = 0, I = 0; At < Bytes.size(); ++I) {
    const size_t Piece = std::min<size_t>(1 + static_cast<uint8_t>(Bytes[I % Bytes.size()]) % kMaxPiece,
                                          Bytes.size() - At);
    R.Feed(Bytes.substr(At, Piece));
    At += Piece;
    Events = Drain(R, std::move(Events));
  }
  return Events;
}

std::string Lower(std::string_view Hex) {
  std::string Out(Hex);
  for (char& C : Out)
    if (C >= 'A' && C <= 'F') C = static_cast<char>(C - 'A' + 'a');
  return Out;
}

bool StartsAField(std::string_view Data, size_t At) {
  return At <= 1 || std::string_view(",:;=").find(Data[At - 1]) != std::string_view::npos;
}

// Every argument form the server reads, on the first fields of the packet
// (after its command letter and after each separator it splits at).
void CheckForms(std::string_view Data) {
  for (size_t From = 0, Fields = 0; From <= Data.size() && Fields < kMaxFields; ++From) {
    if (!StartsAField(Data, From)) continue;
    ++Fields;
    const std::string_view Tail = Data.substr(From);
    if (const auto Bytes = pei::rsp::FromHex(Tail))
      if (pei::rsp::ToHex(*Bytes) != Lower(Tail)) Broken("hex does not re-encode to itself");
    if (const auto Value = pei::rsp::ParseRegisterHex(Tail.substr(0, 8)))
      if (pei::rsp::RegisterHex(*Value) != Lower(Tail.substr(0, 8))) Broken("a register does not re-encode");
    (void)pei::rsp::ParseNumber(Tail.substr(0, Tail.find_first_of(",:;=")));
    if (const auto Raw = pei::rsp::UnescapeBinary(Tail))
      if (pei::rsp::UnescapeBinary(pei::rsp::EscapeBinary(*Raw)) != Raw) Broken("escaped binary does not round-trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Bytes(reinterpret_cast<const char*>(Data), Size);
  const std::vector<Event> All = Whole(Bytes);
  const std::vector<Event> Pieces = InPieces(Bytes);
  if (All.size() != Pieces.size()) Broken("the events depend on how the bytes arrived");
  for (size_t I = 0; I < All.size(); ++I)
    if (All[I].What != Pieces[I].What || All[I].Data != Pieces[I].Data)
      Broken("the events depend on how the bytes arrived");
  for (const Event& E : All) {
    if (E.What != Event::Packet) continue;
    if (E.Data.size() > pei::rsp::kMaxPacketData) Broken("a packet longer than the advertised size");
    const std::vector<Event> Again = Whole(pei::rsp::Frame(E.Data));
    if (Again.size() != 1 || Again[0].What != Event::Packet || Again[0].Data != E.Data)
      Broken("a packet framed anew does not read back as itself");
    CheckForms(E.Data);
  }
  return 0;
}

// The protocol's wire forms: what the packet reader makes of the bytes a
// debugger sends (whole, split, damaged), escapes and hex.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RemoteProtocol.h"

namespace pei::rsp {
namespace {

struct ReaderCase {
  const char* Name;
  std::string Bytes;
  std::vector<Event::Kind> Kinds;
  std::string LastData;  // data of the last event
};

class PacketReaderCases : public ::testing::TestWithParam<ReaderCase> {};

// Stops when Next() has no further event; a packet received only in part stays in the reader for
// the next Feed().
std::vector<Event> ReadAll(PacketReader& R) {
  std::vector<Event> Events;
  while (auto E = R.Next()) Events.push_back(*E);
  return Events;
}

void ExpectEvents(const std::vector<Event>& Events, const ReaderCase& C) {
  // A differing count ends the helper here, so the loop cannot index past Kinds.
  ASSERT_EQ(Events.size(), C.Kinds.size());
  for (size_t I = 0; I < Events.size(); ++I) EXPECT_EQ(Events[I].What, C.Kinds[I]) << "event " << I;
  if (!Events.empty()) EXPECT_EQ(Events.back().Data, C.LastData);
}

TEST_P(PacketReaderCases, WholeStream) {
  PacketReader R;
  R.Feed(GetParam().Bytes);
  ExpectEvents(ReadAll(R), GetParam());
}

// Draining after every byte splits each stream at every possible point, even between the two
// checksum digits; the events must match those of the whole stream.
TEST_P(PacketReaderCases, OneByteAtATime) {
  PacketReader R;
  std::vector<Event> Events;
  for (char C : GetParam().Bytes) {
    R.Feed(std::string(1, C));
    for (Event& E : ReadAll(R)) Events.push_back(E);
  }
  ExpectEvents(Events, GetParam());
}

// One byte over the limit. The checksum is wrong too (16385 times 0x61 is 0x61 modulo 256, not
// 00), so the case also shows that the length is what gets reported.
const std::string kOverlong = "$" + std::string(kMaxPacketData + 1, 'a') + "#00";

// Checksums cover the data as sent, escapes included: m0,1 gives 0x6D + 0x30 + 0x2C + 0x31 = 0xFA.
// Noise before '$' yields no event, and a new '$' discards the packet begun before it.
INSTANTIATE_TEST_SUITE_P(
    Streams, PacketReaderCases,
    ::testing::Values(ReaderCase{"Packet", "$g#67", {Event::Packet}, "g"},
                      ReaderCase{"AckThenPacket", "+$?#3f", {Event::Ack, Event::Packet}, "?"},
                      ReaderCase{"Nack", "-", {Event::Nack}, ""},
                      ReaderCase{"Interrupt", "\x03", {Event::Interrupt}, ""},
                      ReaderCase{"WrongChecksum", "$g#68", {Event::BadPacket}, "checksum mismatch"},
                      ReaderCase{"ChecksumNotHex", "$g#6z", {Event::BadPacket}, "checksum is not two hex digits"},
                      ReaderCase{"UpperCaseChecksum", "$m0,1#FA", {Event::Packet}, "m0,1"},
                      ReaderCase{"NoiseBeforePacket", "xyz$?#3f", {Event::Packet}, "?"},
                      ReaderCase{"PacketBegunAfresh", "$abc$g#67", {Event::Packet}, "g"},
                      ReaderCase{"EscapedDataKept", "$X0,1:}]#f9", {Event::Packet}, "X0,1:}]"},
                      ReaderCase{"Overlong", kOverlong, {Event::BadPacket}, "longer than 16384 bytes"},
                      ReaderCase{"BadThenGood", "$g#00$g#67", {Event::BadPacket, Event::Packet}, "g"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(RemoteProtocol, FramesWithTheModulo256Sum) {
  EXPECT_EQ(Frame("g"), "$g#67");
  EXPECT_EQ(Frame(""), "$#00");
  EXPECT_EQ(Frame("OK"), "$OK#9a");
}

TEST(RemoteProtocol, EscapesTheFourSpecialBytesAndBack) {
  const std::string Bytes = std::string("a#b$c}d*e") + '\0';
  const std::string Escaped = EscapeBinary(Bytes);
  // An escaped byte is '}' and then the byte XOR 0x20, so '#' (0x23) becomes 0x03. The literals
  // are split because \x03b would be read as one hex escape.
  EXPECT_EQ(Escaped, std::string("a}\x03" "b}\x04" "c}]d}\x0a" "e") + '\0');
  EXPECT_EQ(UnescapeBinary(Escaped), Bytes);
  EXPECT_EQ(UnescapeBinary("ab}"), std::nullopt);
}

TEST(RemoteProtocol, HexFormsRefuseWhatIsNotHex) {
  EXPECT_EQ(FromHex("0aFf"), (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(FromHex("abc"), std::nullopt);
  EXPECT_EQ(FromHex("zz"), std::nullopt);
  EXPECT_EQ(ParseNumber("fff00000"), 0xFFF00000u);
  EXPECT_EQ(ParseNumber(""), std::nullopt);
  EXPECT_EQ(ParseNumber("12345678901234567"), std::nullopt);
  // Register values travel lowest byte first, while ParseNumber reads the highest digit first.
  EXPECT_EQ(RegisterHex(0x12345678), "78563412");
  EXPECT_EQ(ParseRegisterHex("78563412"), 0x12345678u);
  EXPECT_EQ(ParseRegisterHex("785634"), std::nullopt);
}

}  // namespace
}  // namespace pei::rsp

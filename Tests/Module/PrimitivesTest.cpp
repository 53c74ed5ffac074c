// The base primitives, called by name in the shipped image: string lengths,
// the checked copy, overlap, the byte copy's direction and range checks, and
// unaligned 64-bit access.
#include <set>

#include "ModuleFixture.h"

namespace pei::test {
namespace {

// These paths are relative to the repository root and must match the path in a report exactly.
// ReportedAssertion also opens the source under this path to find the line of the check, so moving
// or renaming a source means changing its constant here.
constexpr const char* kString = "Library/BaseLib/String.cpp";
constexpr const char* kSafeString = "Library/BaseLib/SafeString.cpp";
constexpr const char* kUnaligned = "Library/BaseLib/Unaligned.cpp";
constexpr const char* kCopyMemWrapper = "Library/BaseMemoryLibRepStr/CopyMemWrapper.cpp";

// Loads the image before each test without dispatching it, so the reports counted by a test come
// from its own calls. Reports add up over the calls of one test, which is why a test checks for an
// empty list before it provokes a failure.
class Primitives : public ModuleTest {
 protected:
  void SetUp() override { Make(); }
  // Guest memory with a known fill value, so that a byte the module wrote can be told from one it
  // left alone.
  uint32_t Filled(uint32_t Size, uint8_t Value) { return Emu->AllocBytes(std::vector<uint8_t>(Size, Value)); }
};

TEST_F(Primitives, AsciiLengthCountsAndReportsNull) {
  EXPECT_EQ(Call("AsciiLength", {Emu->AllocString("")}), 0u);
  EXPECT_EQ(Call("AsciiLength", {Emu->AllocString("HobErrorLevel")}), 13u);
  EXPECT_TRUE(Assertions(*Emu).empty());
  EXPECT_EQ(Call("AsciiLength", {0}), 0u);
  EXPECT_TRUE(ReportedAssertion(*Emu, kString, "String != ((void *) 0)"));
}

// One string serves both lengths: starting at its second character leaves 1000002 - 1 = 1000001
// characters, which is still quiet, while the full 1000002 give exactly one report. The length
// returned is complete in both cases, so the report does not end the count.
TEST_F(Primitives, AsciiLengthReportsEachCharacterBeyondTheThreshold) {
  uint32_t Long = Emu->AllocString(std::string(1000002, 'x'));
  EXPECT_EQ(Call("AsciiLength", {Long + 1}), 1000001u);
  EXPECT_TRUE(Assertions(*Emu).empty()) << "one character over the threshold makes no report";
  EXPECT_EQ(Call("AsciiLength", {Long}), 1000002u);
  ASSERT_EQ(Assertions(*Emu).size(), 1u);
  EXPECT_TRUE(ReportedAssertion(*Emu, kString, "((BOOLEAN)(0==1))"));
}

// A result equal to the bound means that no NUL was found within it: 200 characters with bound 104
// give 104, whereas 103 characters still leave room for the NUL. Unlike AsciiLength, a null string
// gives 0 without a report.
TEST_F(Primitives, AsciiLengthBoundedStopsAtTheBound) {
  uint32_t S103 = Emu->AllocString(std::string(103, 'a'));
  uint32_t S200 = Emu->AllocString(std::string(200, 'a'));
  EXPECT_EQ(Call("AsciiLengthBounded", {S103, 104}), 103u);
  EXPECT_EQ(Call("AsciiLengthBounded", {S200, 104}), 104u);
  EXPECT_EQ(Call("AsciiLengthBounded", {S200, 0}), 0u);
  EXPECT_EQ(Call("AsciiLengthBounded", {0, 104}), 0u);
  EXPECT_TRUE(Assertions(*Emu).empty());
}

struct OverlapCase {
  const char* Name;
  // Starts are plain numbers handed to the function and sizes are in bytes; nothing is allocated
  // at these addresses.
  uint32_t StartA, SizeA, StartB, SizeB;
  bool Overlap;
};

class Overlap : public Primitives, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(Overlap, SharesAnAddress) {
  const auto& C = GetParam();
  // The answer is a one-byte boolean in AL. The upper bits of EAX carry no meaning and are masked
  // off before the comparison.
  EXPECT_EQ(Call("RangesOverlap", {C.StartA, C.SizeA, C.StartB, C.SizeB}) & 0xFF, C.Overlap ? 1u : 0u);
}

// An empty range still counts by its start: at 0x1067 it lies on the last byte of 0x1000 + 0x68
// and overlaps, at 0x1068 it does not. With equal starts, one non-empty range is enough for an
// overlap, but two empty ones share nothing.
INSTANTIATE_TEST_SUITE_P(Ranges, Overlap,
                         ::testing::Values(OverlapCase{"TouchingAfter", 0x1000, 0x10, 0x1010, 0x10, false},
                                           OverlapCase{"TouchingBefore", 0x1010, 0x10, 0x1000, 0x10, false},
                                           OverlapCase{"SameStartBothEmpty", 0x1000, 0, 0x1000, 0, false},
                                           OverlapCase{"SameStartOneNonEmpty", 0x1000, 1, 0x1000, 0, true},
                                           OverlapCase{"SameStartOtherNonEmpty", 0x1000, 0, 0x1000, 1, true},
                                           OverlapCase{"EmptyAtTheOthersLastByte", 0x1067, 0, 0x1000, 0x68, true},
                                           OverlapCase{"EmptyJustBehindTheOther", 0x1068, 0, 0x1000, 0x68, false},
                                           OverlapCase{"Inside", 0x1000, 0x100, 0x1080, 4, true},
                                           OverlapCase{"LastByte", 0x1000, 0x68, 0x1067, 1, true},
                                           OverlapCase{"Disjoint", 0x1000, 4, 0x2000, 4, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The destination is taken to be 104 bytes long, although the call passes no size. 103 characters
// and the NUL fill it exactly.
TEST_F(Primitives, AsciiCopyCheckedCopiesUpTo103Characters) {
  uint32_t Destination = Filled(104, 0xAA);
  EXPECT_EQ(Call("AsciiCopyChecked", {Destination, Emu->AllocString(std::string(103, 'c'))}), 0u);
  std::vector<uint8_t> Expected(103, 'c');
  Expected.push_back(0);
  EXPECT_EQ(Emu->Read(Destination, 104), Expected);

  uint32_t Empty = Filled(104, 0xAA);
  EXPECT_EQ(Call("AsciiCopyChecked", {Empty, Emu->AllocString("")}), 0u);
  EXPECT_EQ(Emu->Read(Empty, 2), (std::vector<uint8_t>{0, 0xAA})) << "only the NUL is written";
  EXPECT_TRUE(Assertions(*Emu).empty());
}

struct CopyFailure {
  const char* Name;
  // Returns the destination and the source, in that order. It is a function because guest
  // addresses exist only once the platform is loaded, and it may itself write a source string into
  // the area.
  std::function<std::pair<uint32_t, uint32_t>(Platform&, uint32_t)> Arguments;  // from a 104-byte area
  uint32_t Status;
  const char* Condition;
};

class CheckedCopyFailure : public Primitives, public ::testing::WithParamInterface<CopyFailure> {};

TEST_P(CheckedCopyFailure, ReportsReturnsAndWritesNothing) {
  uint32_t Area = Filled(512, 0xAA);
  Emu->Write(Area + 300, std::vector<uint8_t>{'s', 0});
  auto [Destination, Source] = GetParam().Arguments(*Emu, Area);
  // The snapshot has to follow Arguments, since some cases place their source string inside the
  // area. It spans all 512 bytes, so a stray write behind the 104-byte destination shows as well.
  auto Before = Emu->Read(Area, 512);
  EXPECT_EQ(Call("AsciiCopyChecked", {Destination, Source}), GetParam().Status);
  EXPECT_TRUE(ReportedAssertion(*Emu, kSafeString, GetParam().Condition));
  // A single report means that the first failed check ends the call and no later check is made.
  EXPECT_EQ(Assertions(*Emu).size(), 1u);
  EXPECT_EQ(Emu->Read(Area, 512), Before);
}

// Each case breaks one condition. For the length it is DestMax > SourceLen: 104 > 103 holds, 104 >
// 104 does not, because the NUL would have no room.
INSTANTIATE_TEST_SUITE_P(
    Failures, CheckedCopyFailure,
    ::testing::Values(
        CopyFailure{"NullDestination", [](Platform& P, uint32_t) { return std::pair{0u, P.AllocString("s")}; },
                    0x80000002, "(Destination != ((void *) 0))"},
        CopyFailure{"NullSource", [](Platform&, uint32_t A) { return std::pair{A, 0u}; }, 0x80000002,
                    "(Source != ((void *) 0))"},
        CopyFailure{"SourceOf104Characters",
                    [](Platform& P, uint32_t A) { return std::pair{A, P.AllocString(std::string(104, 'x'))}; },
                    0x80000005, "(DestMax > SourceLen)"},
        CopyFailure{"SourceAtTheAreasLastByte",
                    [](Platform& P, uint32_t A) {
                      // An empty source still occupies one byte, its NUL, because the check uses
                      // SourceLen + 1. The destination covers A to A + 103, so that one byte is
                      // shared.
                      P.Write(A + 103, std::vector<uint8_t>{0});
                      return std::pair{A, A + 103};
                    },
                    0x8000000F,
                    "InternalSafeStringNoAsciiStrOverlap (Destination, DestMax, (CHAR8 *)Source, SourceLen + 1)"},
        CopyFailure{"SourceNulAtTheAreasStart",
                    [](Platform& P, uint32_t A) {
                      // The source takes A + 200 to A + 202, and the destination starts on its NUL
                      // at A + 202.
                      P.Write(A + 200, std::vector<uint8_t>{'a', 'b', 0});
                      return std::pair{A + 202, A + 200};
                    },
                    0x8000000F,
                    "InternalSafeStringNoAsciiStrOverlap (Destination, DestMax, (CHAR8 *)Source, SourceLen + 1)"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The nearest placements that must still succeed, each one byte away from an overlap: a source at
// offset 104 behind a destination ending at 103, and a destination at 203 behind a source whose
// NUL is at 202.
TEST_F(Primitives, AsciiCopyCheckedCopiesNextToTheArea) {
  uint32_t Area = Emu->Alloc(512);
  Emu->Write(Area + 104, std::vector<uint8_t>{'h', 'i', 0});
  EXPECT_EQ(Call("AsciiCopyChecked", {Area, Area + 104}), 0u) << "source right behind the area";
  Emu->Write(Area + 200, std::vector<uint8_t>{'h', 'i', 0});
  EXPECT_EQ(Call("AsciiCopyChecked", {Area + 203, Area + 200}), 0u) << "source and NUL end before it";
  EXPECT_TRUE(Assertions(*Emu).empty());
}

// Neighbouring bytes all differ, and values repeat only after 256 bytes. The largest area used
// here is 2 * 13 + 64 = 90 bytes, so a byte copied from the wrong place is noticed.
std::vector<uint8_t> Sequence(uint32_t Size) {
  std::vector<uint8_t> Out(Size);
  for (uint32_t I = 0; I < Size; I++) Out[I] = static_cast<uint8_t>(0x10 + I);
  return Out;
}

// Overlap at every boundary: the destination starting on the source's last
// byte, one before it, one after it (touching), one byte above the source,
// and the mirror cases below it; each through MoveBytes and CopyBytes.
struct OverlapCopy {
  int32_t DestinationOffset;  // from the source's first byte
  uint32_t Length;
  const char* Copy;
};

class OverlappingCopy : public Primitives, public ::testing::WithParamInterface<OverlapCopy> {};

TEST_P(OverlappingCopy, DestinationHoldsTheSourceAsItWasAndNothingElseChanges) {
  // The source lies Length + 32 bytes into the area, leaving room for a destination on either
  // side. The slack must be at least the longest Length, because a destination right behind the
  // source ends at 32 + 3 * Length in an area of 64 + 2 * Length bytes.
  constexpr uint32_t kSlack = 32;
  const auto& C = GetParam();
  const uint32_t Area = Emu->AllocBytes(Sequence(2 * C.Length + 2 * kSlack));
  const uint32_t Source = Area + kSlack + C.Length;
  // A negative offset wraps in the unsigned addition and gives the address below the source.
  const uint32_t Destination = Source + C.DestinationOffset;
  auto Expected = Emu->Read(Area, 2 * C.Length + 2 * kSlack);
  // Kept apart from Expected, as the two ranges may overlap there too. Building the result on the
  // host from bytes read before the call makes it independent of any copy direction.
  const auto SourceBytes = Emu->Read(Source, C.Length);
  std::copy(SourceBytes.begin(), SourceBytes.end(), Expected.begin() + (Destination - Area));
  EXPECT_EQ(Call(C.Copy, {Destination, Source, C.Length}), Destination);
  EXPECT_EQ(Emu->Read(Area, 2 * C.Length + 2 * kSlack), Expected);
  EXPECT_TRUE(Assertions(*Emu).empty());
}

std::vector<OverlapCopy> EveryOverlapBoundary() {
  std::vector<OverlapCopy> Cases;
  for (const char* Copy : {"MoveBytes", "CopyBytes"})
    for (uint32_t Length : {1u, 2u, 4u, 5u, 8u, 13u}) {
      const int32_t L = static_cast<int32_t>(Length);
      // The set drops offsets that coincide for short lengths, as duplicates would give two tests
      // the same name. Length 1 leaves -2, -1, 1 and 2. Offset 0 is the same-buffer case, tested
      // separately.
      for (int32_t Offset : std::set<int32_t>{L - 1, L - 2, L, 1, 2, -1, -2, -(L - 1), -L, -(L + 1)})
        if (Offset != 0) Cases.push_back({Offset, Length, Copy});
    }
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, OverlappingCopy, ::testing::ValuesIn(EveryOverlapBoundary()),
                         [](const auto& Info) {
                           // Test names may not contain a minus sign, so the direction is spelled
                           // out: offset -2 with length 5 becomes
                           // MoveBytes_Length5_DestinationBelowBy2.
                           const int32_t D = Info.param.DestinationOffset;
                           return std::string(Info.param.Copy) + "_Length" + std::to_string(Info.param.Length) +
                                  (D < 0 ? "_DestinationBelowBy" : "_DestinationAboveBy") +
                                  std::to_string(D < 0 ? -D : D);
                         });

// Both range checks are made before the same-buffer shortcut: a range that
// runs past the top of memory is reported even when the buffers are the same.
TEST_F(Primitives, CopyBytesToItselfPastTheTopReportsBothRanges) {
  Emu->ClearGuestWrites();
  // From 0xFFFFFFF8 to the top there are 0xFFFFFFFF - 0xFFFFFFF8 = 7 further bytes. Length 9 needs
  // 8 and fails; length 8 would need 7 and pass.
  EXPECT_EQ(Call("CopyBytes", {0xFFFFFFF8u, 0xFFFFFFF8u, 9}), 0xFFFFFFF8u);
  EXPECT_TRUE(ReportedAssertion(*Emu, kCopyMemWrapper, "(Length - 1) <= (0xFFFFFFFF - (UINTN)DestinationBuffer)"));
  EXPECT_TRUE(ReportedAssertion(*Emu, kCopyMemWrapper, "(Length - 1) <= (0xFFFFFFFF - (UINTN)SourceBuffer)"));
  EXPECT_EQ(Assertions(*Emu).size(), 2u);
}

// Both ranges past the top: the destination's report comes first, then the
// source's, and nothing is copied.
TEST_F(Primitives, CopyBytesWithBothRangesPastTheTopReportsDestinationThenSource) {
  EXPECT_EQ(Call("CopyBytes", {0xFFFFFFF0u, 0xFFFFFFF8u, 0x20}), 0xFFFFFFF0u);
  // ReportedAssertion finds a report anywhere in the list, so the order has to be checked by
  // index.
  const auto Reported = Assertions(*Emu);
  ASSERT_EQ(Reported.size(), 2u);
  EXPECT_EQ(Reported[0].Condition, "(Length - 1) <= (0xFFFFFFFF - (UINTN)DestinationBuffer)");
  EXPECT_EQ(Reported[1].Condition, "(Length - 1) <= (0xFFFFFFFF - (UINTN)SourceBuffer)");
  EXPECT_TRUE(ReportedAssertion(*Emu, kCopyMemWrapper, Reported[0].Condition));
  EXPECT_TRUE(ReportedAssertion(*Emu, kCopyMemWrapper, Reported[1].Condition));
}

TEST_F(Primitives, CopyBytesToItselfCopiesNothing) {
  Scenario S;
  S.RecordWrites = true;
  // SetUp loaded the image without recording writes, so it is loaded again with recording on, and
  // the buffer is allocated after that.
  Make(S);
  uint32_t Area = Emu->AllocBytes(Sequence(16));
  Emu->ClearGuestWrites();
  EXPECT_EQ(Call("CopyBytes", {Area, Area, 16}), Area);
  // Comparing the contents would prove nothing, since copying a buffer onto itself leaves the same
  // bytes. Writes outside the buffer are ignored, as the call may use its stack.
  for (const GuestWrite& W : Emu->GuestWrites())
    EXPECT_FALSE(W.Address >= Area && W.Address < Area + 16) << "wrote into the buffer";
  EXPECT_TRUE(Assertions(*Emu).empty());
}

TEST_F(Primitives, CopyBytesRangeEndingAtTheTopOfMemoryIsInBounds) {
  uint32_t Destination = Filled(16, 0);
  EXPECT_EQ(Call("CopyBytes", {Destination, 0xFFFFFFF8u, 8}), Destination);
  EXPECT_TRUE(Assertions(*Emu).empty());
  EXPECT_EQ(Emu->Read(Destination, 8), Emu->Read(0xFFFFFFF8u, 8));
}

// A destination ending on the last byte of the address space passes its
// check, so the copy is made: here into flash, which the platform refuses.
TEST_F(Primitives, CopyBytesToARangeEndingAtTheTopOfMemoryIsAttempted) {
  try {
    Call("CopyBytes", {0xFFFFFFF8u, Filled(8, 0x11), 8});
    ADD_FAILURE() << "no write was made; " << Assertions(*Emu).size() << " assertions reported";
  } catch (const GuestFault& Fault) {
    // The address in the text ties the fault to the start of this destination, so a fault from
    // some other access does not pass.
    EXPECT_NE(std::string(Fault.what()).find("write to flash at 0xFFFFFFF8"), std::string::npos) << Fault.what();
  }
}

TEST_F(Primitives, CopyBytesPastTheTopIsReportedAndNotCopied) {
  uint32_t Destination = Filled(16, 0xAA);
  Call("CopyBytes", {Destination, 0xFFFFFFF8u, 9});
  EXPECT_TRUE(ReportedAssertion(*Emu, kCopyMemWrapper, "(Length - 1) <= (0xFFFFFFFF - (UINTN)SourceBuffer)"));
  EXPECT_EQ(Emu->Read(Destination, 16), std::vector<uint8_t>(16, 0xAA));
  // Writing to this destination would throw, as in the test above, so a normal return also shows
  // that no copy was tried.
  Call("CopyBytes", {0xFFFFFFF8u, Destination, 9});
  EXPECT_TRUE(ReportedAssertion(*Emu, kCopyMemWrapper, "(Length - 1) <= (0xFFFFFFFF - (UINTN)DestinationBuffer)"));
  EXPECT_EQ(Assertions(*Emu).size(), 2u);
}

// Length - 1 wraps to 0xFFFFFFFF for length 0, which exceeds the room above any non-zero address.
// Both ranges are therefore reported, yet the destination is still returned.
TEST_F(Primitives, CopyBytesOfLengthZeroFailsBothChecks) {
  uint32_t Area = Filled(16, 0xAA);
  EXPECT_EQ(Call("CopyBytes", {Area, Area + 8, 0}), Area);
  EXPECT_EQ(Assertions(*Emu).size(), 2u);
  EXPECT_EQ(Emu->Read(Area, 16), std::vector<uint8_t>(16, 0xAA));
}

TEST_F(Primitives, QwordAccessAtAnyAddressIsLittleEndian) {
  uint32_t Area = Emu->AllocBytes(std::vector<uint8_t>{0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE});
  // Emu->Call is used directly because the fixture's Call returns EAX alone, half of the 64-bit
  // result.
  EXPECT_EQ(Emu->Call("ReadQwordUnaligned", {Area + 1}).Value64(), 0x0807060504030201ull);
  // The 64-bit value is passed as two 32-bit words, low word first. The 0xEE bytes on both sides
  // show that exactly eight bytes are written.
  Call("WriteQwordUnaligned", {Area + 1, 0x44332211, 0x88776655});
  EXPECT_EQ(Emu->Read(Area, 10), (std::vector<uint8_t>{0xEE, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xEE}));
  EXPECT_TRUE(Assertions(*Emu).empty());
}

TEST_F(Primitives, QwordAccessThroughNullIsReported) {
  EXPECT_EQ(Emu->Call("ReadQwordUnaligned", {0}).Value64(), 0u);
  Call("WriteQwordUnaligned", {0, 1, 2});
  EXPECT_EQ(Assertions(*Emu).size(), 2u);
  // The helper judges the first report with this condition, which here is the one from the read;
  // the count above covers the write.
  EXPECT_TRUE(ReportedAssertion(*Emu, kUnaligned, "Buffer != ((void *) 0)"));
}

TEST_F(Primitives, GuidCompareAndCopy) {
  Guid G = guids::DebugSwitchHob;
  uint32_t A = Emu->AllocGuid(G);
  // Differences in the first and the last byte alone show that the comparison reaches both ends of
  // the 16 bytes.
  Guid First = G, Last = G;
  First.Bytes[0] ^= 0x80;
  Last.Bytes[15] ^= 0x01;
  EXPECT_EQ(Call("GuidsEqual", {A, A}) & 0xFF, 1u);
  EXPECT_EQ(Call("GuidsEqual", {A, Emu->AllocGuid(G)}) & 0xFF, 1u);
  EXPECT_EQ(Call("GuidsEqual", {A, Emu->AllocGuid(First)}) & 0xFF, 0u);
  EXPECT_EQ(Call("GuidsEqual", {A, Emu->AllocGuid(Last)}) & 0xFF, 0u);

  uint32_t Odd = Emu->Alloc(32) + 1;
  EXPECT_EQ(Call("CopyGuidValue", {Odd, A}), Odd);
  EXPECT_EQ(Emu->Read(Odd, 16), std::vector<uint8_t>(G.Bytes.begin(), G.Bytes.end()));
  EXPECT_TRUE(Assertions(*Emu).empty());
}

}  // namespace
}  // namespace pei::test

// Status codes with extended data: the header, the 492-byte limit, the type
// filter, and the answers of the ReportStatusCode service.
#include "ModuleFixture.h"

namespace pei::test {
namespace {

// Sends records through ReportStatusWithData and inspects what reached the platform's
// ReportStatusCode service, kept in order in Emu->StatusCodes(). Report and Pattern supply the
// arguments and the data for the tests. The module's assertions and debug messages arrive through
// the same service, so they take places in that list too. A test that provokes an assertion
// therefore finds its own record at index 1, and a test that counts records again clears the list
// first.
constexpr const char* kReportLib = "Library/PeiReportStatusCodeLib/ReportStatusCodeLib.cpp";

class StatusCode : public ModuleTest {
 protected:
  void SetUp() override { Make(); }
  // ReportStatusWithData(Type, Value, DataTypeGuid, ExtendedData, ExtendedDataSize)
  uint32_t Report(uint32_t Type, uint32_t DataTypeGuid, uint32_t Data, uint32_t Size, uint32_t Value = 0x01020304) {
    // The module takes Value second, while Report puts it last so that it can have a default.
    return Call("ReportStatusWithData", {Type, Value, DataTypeGuid, Data, Size});
  }
  uint32_t Pattern(uint32_t Size) {
    std::vector<uint8_t> Bytes(Size);
    // Stepping by 7 gives 1, 8, 15 and so on, and repeats only after 256 bytes, so shifted or
    // reordered data shows.
    for (uint32_t I = 0; I < Size; I++) Bytes[I] = static_cast<uint8_t>(I * 7 + 1);
    return Emu->AllocBytes(Bytes);
  }
};

TEST_F(StatusCode, HeaderCarriesSizeAndTypeGuidAndTheDataFollows) {
  uint32_t Data = Pattern(40);
  Guid Type = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(Report(0x00000001, Emu->AllocGuid(Type), Data, 40), 0u);
  ASSERT_EQ(Emu->StatusCodes().size(), 1u);
  const StatusCodeRecord& R = Emu->StatusCodes()[0];
  EXPECT_EQ(R.Type, 1u);
  EXPECT_EQ(R.Value, 0x01020304u);
  EXPECT_EQ(R.Instance, 0u);
  EXPECT_EQ(R.CallerId, ModuleFileGuid());
  // A 20-byte header and 40 bytes of data.
  ASSERT_EQ(R.Data.size(), 60u);
  // The header starts with two 16-bit little-endian fields, its own size and the size of the data.
  // Both values fit in the low byte, at offsets 0 and 2.
  EXPECT_EQ(R.Data[0], 20);
  EXPECT_EQ(R.Data[2], 40);
  EXPECT_EQ(HeaderType(R), Type);
  EXPECT_EQ(RecordData(R), Emu->Read(Data, 40));
}

TEST_F(StatusCode, NullTypeGuidGivesTheSpecificDataGuid) {
  Report(0x00000002, 0, Pattern(4), 4);
  ASSERT_EQ(Emu->StatusCodes().size(), 1u);
  EXPECT_EQ(HeaderType(Emu->StatusCodes()[0]), guids::StatusCodeSpecificData);
}

// The largest record is 20 + 492 = 512 bytes. One byte more is refused with OutOfResources, and a
// message is sent in place of the record.
TEST_F(StatusCode, LimitIs492DataBytes) {
  uint32_t Data = Pattern(493);
  EXPECT_EQ(Report(0x00000003, 0, Data, 492), 0u);
  ASSERT_EQ(Emu->StatusCodes().size(), 1u);
  EXPECT_EQ(Emu->StatusCodes()[0].Data.size(), 512u);
  Emu->ClearStatusCodes();

  // 493 is the first size refused. 0xFFFFFFFF covers wrap-around: adding the 20-byte header to it
  // in 32 bits would give 19, which looks small enough.
  for (uint32_t TooLarge : {493u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Report(0x00000003, 0, Data, TooLarge), status::OutOfResources);
    auto Sent = Messages(*Emu);
    ASSERT_EQ(Emu->StatusCodes().size(), 1u) << "only the size-limit message, nothing of the record";
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_EQ(Sent[0].ErrorLevel, 0x80000000u);
    EXPECT_EQ(Sent[0].Format, "Status code extended data is too large to be reported!\n");
    EXPECT_EQ(Sent[0].Size, 160u);
    Emu->ClearStatusCodes();
  }
}

// Type 0 alone would be answered with Unsupported, so OutOfResources shows that the size was
// judged first.
TEST_F(StatusCode, SizeLimitComesBeforeTheTypeFilter) {
  EXPECT_EQ(Report(0x00000000, 0, Pattern(500), 493), status::OutOfResources);
  EXPECT_EQ(Messages(*Emu).size(), 1u);
}

TEST_F(StatusCode, NullDataWithSizeZeroIsAHeaderOnlyRecord) {
  EXPECT_EQ(Report(0x00000001, 0, 0, 0), 0u);
  ASSERT_EQ(Emu->StatusCodes().size(), 1u);
  EXPECT_EQ(Emu->StatusCodes()[0].Data.size(), 20u);
  EXPECT_TRUE(Assertions(*Emu).empty());
}

// Every byte the size covers is cleared, whether or not it fills a whole
// 32-bit unit.
class NullDataWithASize : public StatusCode, public ::testing::WithParamInterface<uint32_t> {};

// The assertion does not end the call: its own status code comes first, and the record follows at
// index 1 with as many zero bytes as the size asked for.
TEST_P(NullDataWithASize, IsReportedThenDispatchedCleared) {
  Report(0x00000001, 0, 0, GetParam());
  EXPECT_TRUE(ReportedAssertion(*Emu, kReportLib, "!((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0))"));
  ASSERT_EQ(Emu->StatusCodes().size(), 2u);
  const StatusCodeRecord& R = Emu->StatusCodes()[1];
  EXPECT_EQ(R.Type, 1u);
  EXPECT_EQ(RecordData(R), std::vector<uint8_t>(GetParam(), 0));
}

// 1, 3 and 13 are not multiples of four, 12 and 492 are, and 492 is also the largest size allowed.
INSTANTIATE_TEST_SUITE_P(Sizes, NullDataWithASize, ::testing::Values(1u, 3u, 12u, 13u, 492u),
                         [](const auto& Info) { return "Bytes" + std::to_string(Info.param); });

// The opposite mismatch, a pointer with size 0. The record still goes out after the assertion, as
// the bare 20-byte header.
TEST_F(StatusCode, DataWithSizeZeroIsReportedThenHeaderOnly) {
  Report(0x00000001, 0, Pattern(4), 0);
  EXPECT_TRUE(ReportedAssertion(*Emu, kReportLib, "!((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0))"));
  ASSERT_EQ(Emu->StatusCodes().size(), 2u);
  EXPECT_EQ(Emu->StatusCodes()[1].Data.size(), 20u);
}

struct TypeCase {
  const char* Name;
  uint32_t Type;
  bool Dispatched;
};

class TypeFilter : public StatusCode, public ::testing::WithParamInterface<TypeCase> {};

// The low byte of Type decides: 0x90000002 counts as 2 and 0x00000103 as 3, and both are
// dispatched, while 0, 4 and 0xFF are answered with Unsupported and send nothing. The service
// receives the whole Type, upper bits included.
TEST_P(TypeFilter, OnlyProgressErrorAndDebugReachTheService) {
  uint32_t Status = Report(GetParam().Type, 0, Pattern(4), 4);
  EXPECT_EQ(Status, GetParam().Dispatched ? 0u : status::Unsupported);
  ASSERT_EQ(Emu->StatusCodes().size(), GetParam().Dispatched ? 1u : 0u);
  if (GetParam().Dispatched) EXPECT_EQ(Emu->StatusCodes()[0].Type, GetParam().Type) << "severity passed on";
}

INSTANTIATE_TEST_SUITE_P(Types, TypeFilter,
                         ::testing::Values(TypeCase{"Progress", 0x00000001, true},
                                           TypeCase{"UnrecoveredError", 0x90000002, true},
                                           TypeCase{"OnlyTheLowByteCounts", 0x00000103, true},
                                           TypeCase{"Zero", 0x00000000, false}, TypeCase{"Four", 0x00000004, false},
                                           TypeCase{"LowByteFF", 0x000000FF, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(StatusCode, NoListenerYetCountsAsSuccessOtherAnswersPassUnchanged) {
  Emu->Current().Listener = false;
  EXPECT_EQ(Report(0x00000001, 0, Pattern(4), 4), 0u);
  Emu->Current().Listener = true;
  // Type 1 passes the filter, so Unsupported can only be the service's own answer here, handed
  // back unchanged.
  Emu->Current().Overrides["ReportStatusCode"] = {status::Unsupported};
  EXPECT_EQ(Report(0x00000001, 0, Pattern(4), 4), status::Unsupported);
}

}  // namespace
}  // namespace pei::test

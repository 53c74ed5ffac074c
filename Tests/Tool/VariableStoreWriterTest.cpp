// The store writer on stores made by hand (HandFlash.h): a set appends the new
// instance behind the last one and retires the old live one through the
// format's states, a delete retires it, a reclaim keeps only the live
// variables; each result is read back by the reader written in the test, as
// efivarfs would show it, and by the tool's parser. Every refusal is one line.
#include "VariableStoreWriter.h"

#include <gtest/gtest.h>

#include <functional>

#include "Error.h"
#include "HandFlash.h"
#include "NvStores.h"
#include "VariableStoreDump.h"

namespace pei::vars {
namespace {

namespace hand = pei::testing::hand;
using hand::Bytes;
using hand::HandVariable;

constexpr size_t kStoreSize = 0x400;
constexpr size_t kVolumeLength = 0x2000;
constexpr size_t kLead = 0x3000;  // erased flash in front of the volume

struct Layout {
  const char* Name;
  bool Authenticated;
  bool InVolume;  // inside an NV-storage volume inside a flash image; else a bare store
};

// The dump, and where its store header lies.
struct HandDump {
  Bytes Image;
  size_t Store;
};

HandDump MakeDump(const Layout& L, const std::vector<HandVariable>& Vars) {
  if (!L.InVolume) return {hand::Store(L.Authenticated, kStoreSize, Vars), 0};
  Bytes B(kLead, 0xFF);
  const auto Volume = hand::NvVolume(L.Authenticated, kVolumeLength, Vars);
  B.insert(B.end(), Volume.begin(), Volume.end());
  B.resize(B.size() + 0x1000, 0xFF);
  return {B, kLead + hand::kNvHeaderLength};
}

VariableChange SetConfig(uint8_t Preset) {
  VariableChange C;
  C.VendorGuid = hand::kConfigGuid;
  C.Name = u"DebugMessageConfig";
  C.Data = hand::Preset(Preset);
  return C;
}

VariableChange Delete(const std::u16string& Name, const Guid& Vendor) {
  VariableChange C;
  C.Kind = ChangeKind::Delete;
  C.VendorGuid = Vendor;
  C.Name = Name;
  return C;
}

WrittenStore Write(const HandDump& D, const VariableChange& C) {
  return WriteVariable(D.Image, ParseVariableStoreImage(D.Image, "hand.bin"), C, "hand.bin");
}

// Every byte of Out equals In's, but for the ranges given; in those, bits
// are only ever cleared (what flash allows without an erase).
void ExpectOnlyThese(const Bytes& In, const Bytes& Out, const std::vector<std::pair<size_t, size_t>>& Changed) {
  ASSERT_EQ(In.size(), Out.size());
  for (size_t I = 0; I < In.size(); ++I) {
    bool Inside = false;
    for (const auto& [From, Size] : Changed) Inside = Inside || (I >= From && I < From + Size);
    if (!Inside) ASSERT_EQ(In[I], Out[I]) << "byte " << I << " changed";
    ASSERT_EQ(In[I] & Out[I], Out[I]) << "byte " << I << " had a bit set";
  }
}

class WriterRoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(WriterRoundTrip, SetAppendsBehindTheLastAndRetiresTheOldInstance) {
  const HandDump D = MakeDump(GetParam(), {hand::Lang(), hand::Config(0, hand::kDeleted), hand::Config(1)});
  const auto Before = *hand::ReadStoreAt(D.Image, D.Store);
  const WrittenStore R = Write(D, SetConfig(2));
  const auto After = hand::ReadStoreAt(R.Dump, D.Store);
  ASSERT_TRUE(After);
  ASSERT_EQ(After->Variables.size(), 4u);
  const hand::ReadVariable& Old = After->Variables[2];
  const hand::ReadVariable& New = After->Variables[3];
  EXPECT_EQ(New.Offset, Before.FreeOffset);
  EXPECT_EQ(R.Written.value_or(0), Before.FreeOffset);
  EXPECT_EQ(New.State, hand::kAdded);
  EXPECT_EQ(Old.State, hand::kDeletedInTransition);  // 0x3F, then 0x3E while the new one is written, then 0x3C
  EXPECT_EQ(After->Variables[1].State, hand::kDeleted);  // untouched
  EXPECT_EQ(New.Attributes, hand::kNvBsRt);              // the old instance's
  ExpectOnlyThese(D.Image, R.Dump, {{Old.Offset + 2, 1}, {New.Offset, After->FreeOffset - New.Offset}});
  // As efivarfs shows it: the new data, the other variable as it was.
  hand::Bytes Want(4, 0);
  hand::Le(Want, 0, hand::kNvBsRt, 4);
  const hand::Bytes Data = hand::Preset(2);
  Want.insert(Want.end(), Data.begin(), Data.end());
  EXPECT_EQ(hand::EfivarfsFile(*After, u"DebugMessageConfig", hand::kConfigGuid), Want);
  EXPECT_EQ(hand::EfivarfsFile(*After, u"PlatformLang", hand::kGlobalGuid),
            hand::EfivarfsFile(Before, u"PlatformLang", hand::kGlobalGuid));
  // And as the tool's parser reads it.
  const auto Parsed = ParseVariableStoreImage(R.Dump, "new.bin");
  const VariableStore Served = LiveVariables(Parsed);
  const Variable* Config = Served.Find(hand::kConfigGuid, u"DebugMessageConfig");
  ASSERT_NE(Config, nullptr);
  EXPECT_EQ(Config->Data, hand::Preset(2));
  EXPECT_EQ(Parsed.Variables.back().State, state::Added);
}

TEST_P(WriterRoundTrip, ANewVariableIsAppendedWithTheAttributesGiven) {
  const HandDump D = MakeDump(GetParam(), {hand::Lang()});
  VariableChange C;
  C.VendorGuid = hand::kGlobalGuid;
  C.Name = u"Timeout";
  C.Data = {5, 0};
  C.Attributes = 0x3;  // NV|BS
  const WrittenStore R = Write(D, C);
  const auto After = *hand::ReadStoreAt(R.Dump, D.Store);
  ASSERT_EQ(After.Variables.size(), 2u);
  EXPECT_TRUE(R.Retired.empty());
  EXPECT_EQ(hand::EfivarfsFile(After, u"Timeout", hand::kGlobalGuid), (hand::Bytes{3, 0, 0, 0, 5, 0}));
  const auto& New = After.Variables[1];
  ExpectOnlyThese(D.Image, R.Dump, {{New.Offset, After.FreeOffset - New.Offset}});
  if (GetParam().Authenticated)  // no counter, time stamp or key for an unauthenticated variable
    EXPECT_TRUE(std::all_of(New.Header.begin() + 8, New.Header.begin() + 0x24, [](uint8_t B) { return B == 0; }));
}

TEST_P(WriterRoundTrip, DeleteRetiresTheLiveInstanceOnly) {
  const HandDump D = MakeDump(GetParam(), {hand::Config(0, hand::kDeleted), hand::Config(1), hand::Lang()});
  const auto Before = *hand::ReadStoreAt(D.Image, D.Store);
  const WrittenStore R = Write(D, Delete(u"DebugMessageConfig", hand::kConfigGuid));
  const auto After = *hand::ReadStoreAt(R.Dump, D.Store);
  EXPECT_EQ(After.Variables[1].State, hand::kDeleted);
  EXPECT_FALSE(hand::EfivarfsFile(After, u"DebugMessageConfig", hand::kConfigGuid).has_value());
  EXPECT_EQ(hand::EfivarfsListing(After).size(), 1u);
  ExpectOnlyThese(D.Image, R.Dump, {{Before.Variables[1].Offset + 2, 1}});
  const VariableStore Served = LiveVariables(ParseVariableStoreImage(R.Dump, "new.bin"));
  EXPECT_EQ(Served.Find(hand::kConfigGuid, u"DebugMessageConfig"), nullptr);
}

// An update cut short: the old copy in deleted transition and the new one
// added, or only the old one. Both copies are retired by the next write.
TEST_P(WriterRoundTrip, AnUpdateCutShortIsFinishedByTheNextWrite) {
  const HandDump Both = MakeDump(GetParam(), {hand::Config(1, hand::kInDeletedTransition), hand::Config(3)});
  const auto R = Write(Both, SetConfig(4));
  const auto After = *hand::ReadStoreAt(R.Dump, Both.Store);
  EXPECT_EQ(After.Variables[0].State, hand::kDeletedInTransition);
  EXPECT_EQ(After.Variables[1].State, hand::kDeletedInTransition);
  EXPECT_EQ(hand::Live(After, u"DebugMessageConfig", hand::kConfigGuid)->Data, hand::Preset(4));
  const HandDump OldOnly = MakeDump(GetParam(), {hand::Config(1, hand::kInDeletedTransition)});
  const auto Deleted = *hand::ReadStoreAt(Write(OldOnly, Delete(u"DebugMessageConfig", hand::kConfigGuid)).Dump, OldOnly.Store);
  EXPECT_EQ(Deleted.Variables[0].State, hand::kDeletedInTransition);
  EXPECT_EQ(hand::EfivarfsListing(Deleted).size(), 0u);
}

TEST_P(WriterRoundTrip, ReclaimKeepsTheLiveVariablesInTheirOrderThenAppends) {
  const HandDump D = MakeDump(GetParam(), {hand::Config(0, hand::kDeleted), hand::Lang(hand::kInDeletedTransition),
                                           hand::Config(1), {u"Half", hand::kGlobalGuid, 7, {9}, hand::kHeaderValidOnly},
                                           {u"Boot", hand::kGlobalGuid, 7, {1, 2, 3}, hand::kAdded}});
  const auto Before = *hand::ReadStoreAt(D.Image, D.Store);
  VariableChange C = SetConfig(2);
  C.Reclaim = true;
  const WrittenStore R = Write(D, C);
  EXPECT_TRUE(R.Reclaimed);
  const auto After = *hand::ReadStoreAt(R.Dump, D.Store);
  ASSERT_EQ(After.Variables.size(), 3u);
  const std::u16string Order[] = {u"PlatformLang", u"Boot", u"DebugMessageConfig"};
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(After.Variables[I].Name, Order[I]);
    EXPECT_EQ(After.Variables[I].State, hand::kAdded);
  }
  // Each kept variable as it was stored (its authenticated fields too).
  EXPECT_EQ(After.Variables[0].Header, Before.Variables[1].Header);
  EXPECT_EQ(After.Variables[1].Header, Before.Variables[4].Header);
  EXPECT_EQ(After.Variables[0].Offset, D.Store + hand::kStoreHeaderSize);
  EXPECT_EQ(hand::EfivarfsFile(After, u"PlatformLang", hand::kGlobalGuid),
            hand::EfivarfsFile(Before, u"PlatformLang", hand::kGlobalGuid));
  EXPECT_EQ(hand::Live(After, u"DebugMessageConfig", hand::kConfigGuid)->Data, hand::Preset(2));
}

INSTANTIATE_TEST_SUITE_P(Formats, WriterRoundTrip,
                         ::testing::Values(Layout{"NormalBare", false, false}, Layout{"AuthenticatedBare", true, false},
                                           Layout{"NormalInAFlashImage", false, true},
                                           Layout{"AuthenticatedInAFlashImage", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A reclaim rewrites the store area: compare outside it, and within it the
// reader has checked the rest is erased.
TEST(WriterReclaim, LeavesEverythingOutsideTheStoreAsItWas) {
  const HandDump D = MakeDump({"", true, true}, {hand::Config(0, hand::kDeleted), hand::Config(1)});
  VariableChange C = SetConfig(2);
  C.Reclaim = true;
  const WrittenStore R = Write(D, C);
  const size_t From = D.Store + hand::kStoreHeaderSize, To = D.Store + kVolumeLength - hand::kNvHeaderLength;
  for (size_t I = 0; I < D.Image.size(); ++I)
    if (I < From || I >= To) ASSERT_EQ(D.Image[I], R.Dump[I]) << I;
}

// Sets until the store is full, then the reclaim that makes room.
TEST(WriterReclaim, AFullStoreTakesTheNextSetOnlyAfterAReclaim) {
  HandDump D = MakeDump({"", false, false}, {hand::Lang()});
  uint8_t N = 0;
  for (;; ++N) {
    try {
      D.Image = Write(D, SetConfig(N)).Dump;
    } catch (const InputError& E) {
      EXPECT_NE(std::string(E.what()).find("bytes missing; --reclaim"), std::string::npos) << E.what();
      break;
    }
  }
  ASSERT_GT(N, 3);
  VariableChange C = SetConfig(N);
  C.Reclaim = true;
  const auto After = *hand::ReadStoreAt(Write(D, C).Dump, 0);
  ASSERT_EQ(After.Variables.size(), 2u);
  EXPECT_EQ(hand::Live(After, u"DebugMessageConfig", hand::kConfigGuid)->Data, hand::Preset(N));
}

// A variable that fills the free space to its last byte fits; one byte more does not.
TEST(WriterReclaim, TheLastFreeByteIsUsed) {
  const HandDump D = MakeDump({"", false, false}, {hand::Lang()});
  const size_t Free = kStoreSize - 0x5C;  // behind PlatformLang
  VariableChange C = SetConfig(0);
  C.Data.assign(Free - 0x20 - 0x26, 0x11);
  const auto After = *hand::ReadStoreAt(Write(D, C).Dump, 0);
  EXPECT_EQ(After.FreeOffset, kStoreSize);
  C.Data.push_back(0x11);
  EXPECT_THROW(Write(D, C), InputError);
}

TEST(WriterUnchanged, TheSameDataIsNotWrittenAgain) {
  const HandDump D = MakeDump({"", false, false}, {hand::Config(2)});
  const WrittenStore R = Write(D, SetConfig(2));
  EXPECT_FALSE(R.Changed);
  EXPECT_EQ(R.Dump, D.Image);
  EXPECT_NE(R.Summary.find("nothing written"), std::string::npos);
}

// --- Refusals ---------------------------------------------------------------------

struct Refused {
  const char* Name;
  std::function<HandDump()> Dump;
  std::function<VariableChange()> Change;
  std::string Says;
};

class WriterRefusal : public ::testing::TestWithParam<Refused> {};

TEST_P(WriterRefusal, IsOneLine) {
  const HandDump D = GetParam().Dump();
  try {
    WriteVariable(D.Image, ParseVariableStoreImage(D.Image, "hand.bin"), GetParam().Change(), "hand.bin");
    FAIL() << "accepted";
  } catch (const InputError& E) {
    EXPECT_EQ(std::string(E.what()).find('\n'), std::string::npos);
    EXPECT_NE(std::string(E.what()).find(GetParam().Says), std::string::npos) << E.what();
  }
}

HandDump Plain() { return MakeDump({"", false, false}, {hand::Lang(), hand::Config(1)}); }
HandDump Small(bool Authenticated, const std::vector<HandVariable>& Vars) { return {hand::Store(Authenticated, 0x100, Vars), 0}; }

VariableChange WithAttributes(uint32_t A) {
  VariableChange C = SetConfig(2);
  C.Name = u"Other";
  C.Attributes = A;
  return C;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterRefusal,
    ::testing::Values(
        Refused{"TimeBasedAuthenticated", Plain, [] { return WithAttributes(0x27); },
                "attributes NV|BS|RT|TIME_AUTH: authenticated writes need a signed payload"},
        Refused{"CountBasedAuthenticated", Plain, [] { return WithAttributes(0x17); }, "authenticated writes need a signed"},
        Refused{"EnhancedAuthenticated", Plain, [] { return WithAttributes(0x87); }, "authenticated writes need a signed"},
        Refused{"Append", Plain, [] { return WithAttributes(0x47); }, "APPEND is a way of writing"},
        Refused{"Volatile", Plain, [] { return WithAttributes(0x6); }, "without NV a variable is not kept in flash"},
        Refused{"NoBootServiceAccess", Plain, [] { return WithAttributes(0x5); }, "refuses a variable without BS"},
        Refused{"HardwareErrorWithoutRuntime", Plain, [] { return WithAttributes(0xB); }, "HW_ERROR needs NV|BS|RT"},
        Refused{"UnknownBits", Plain, [] { return WithAttributes(0x107); }, "bits no variable driver knows"},
        Refused{"OtherAttributesForALiveVariable", Plain,
                [] {
                  VariableChange C = SetConfig(2);
                  C.Attributes = 3;
                  return C;
                },
                "is stored with attributes NV|BS|RT; a variable driver refuses other attributes (NV|BS)"},
        Refused{"EmptyData", Plain,
                [] {
                  VariableChange C = SetConfig(2);
                  C.Data.clear();
                  return C;
                },
                "data of 0 bytes"},
        Refused{"EmptyName", Plain,
                [] {
                  VariableChange C = SetConfig(2);
                  C.Name.clear();
                  return C;
                },
                "the variable name is empty"},
        Refused{"NulInTheName", Plain,
                [] {
                  VariableChange C = SetConfig(2);
                  C.Name = std::u16string(u"A\0B", 3);
                  return C;
                },
                "NUL or beyond U+FFFF"},
        Refused{"DataLargerThanTheStore", Plain,
                [] {
                  VariableChange C = SetConfig(2);
                  C.Data.assign(kStoreSize, 1);
                  return C;
                },
                "more than the store's 0x3E4 bytes for variables"},
        Refused{"NameLargerThanTheStore", Plain,
                [] {
                  VariableChange C = SetConfig(2);
                  C.Name = std::u16string(kStoreSize / 2, u'N');
                  return C;
                },
                "more than the store's 0x3E4 bytes for variables"},
        Refused{"NoRoom", [] { return Small(false, {hand::Lang(), hand::Config(1)}); },
                [] {
                  VariableChange C = SetConfig(2);
                  C.Data.assign(0x40, 1);
                  return C;
                },
                // Lang ends at 0x5C, DebugMessageConfig at 0xBC: 0x44 free; the new one takes 0x20 + 0x26 + 0x40
                "has 0x44 bytes free, DebugMessageConfig 091AAE73-6D75-479E-8D16-8E38D8C858C6 needs 0x86: 0x42 bytes "
                "missing; --reclaim (the store rewritten with only its live variables) makes room"},
        Refused{"NoRoomEvenAfterAReclaim", [] { return Small(true, {hand::Lang(), hand::Config(1)}); },
                [] {
                  VariableChange C = SetConfig(2);
                  C.Name = u"Other";
                  C.Data.assign(0x40, 1);
                  return C;
                },
                // Lang ends at 0x78, DebugMessageConfig at 0xF4: 0xC free, both kept; Other takes 0x3C + 0xC + 0x40
                "has 0xC bytes free, Other 091AAE73-6D75-479E-8D16-8E38D8C858C6 needs 0x88: 0x7C bytes missing; "
                "even --reclaim leaves 0x7C bytes missing"},
        Refused{"NoRoomWithAReclaim", [] { return Small(true, {hand::Lang(), hand::Config(1)}); },
                [] {
                  VariableChange C = SetConfig(2);
                  C.Name = u"Other";
                  C.Data.assign(0x40, 1);
                  C.Reclaim = true;
                  return C;
                },
                "bytes missing"},
        Refused{"DeletingWhatIsNotThere", Plain, [] { return Delete(u"Timeout", hand::kGlobalGuid); },
                "no live Timeout 8BE4DF61-93CA-11D2-AA0D-00E098032B8C in the variable store at 0x0"},
        Refused{"DeletingADeletedOne", [] { return MakeDump({"", false, false}, {hand::Config(1, hand::kDeleted)}); },
                [] { return Delete(u"DebugMessageConfig", hand::kConfigGuid); }, "no live DebugMessageConfig"},
        Refused{"FreeSpaceNotErased",
                [] {
                  HandDump D = Plain();
                  D.Image[kStoreSize - 1] = 0x00;
                  return D;
                },
                [] { return SetConfig(2); }, "is not erased (0x0 here); --reclaim rewrites the store"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// What the parser refuses never reaches the writer: an unhealthy header, a
// store whose variables do not parse.
TEST(WriterInput, UnsoundStoresAreRefusedByTheParser) {
  HandDump Unhealthy = Plain();
  Unhealthy.Image[0x15] = 0xFC;
  EXPECT_THROW(ParseVariableStoreImage(Unhealthy.Image, "hand.bin"), InputError);
  HandDump Broken = Plain();
  Broken.Image[hand::kStoreHeaderSize] = 0x12;  // the first StartId
  EXPECT_THROW(ParseVariableStoreImage(Broken.Image, "hand.bin"), InputError);
}

// --- Option texts -----------------------------------------------------------------

TEST(WriterOptions, AttributesByNameOrNumber) {
  EXPECT_EQ(ParseAttributes("NV,BS,RT", "--attributes"), 7u);
  EXPECT_EQ(ParseAttributes("NV|BS", "--attributes"), 3u);
  EXPECT_EQ(ParseAttributes("0x27", "--attributes"), 0x27u);
  EXPECT_EQ(ParseAttributes("NV,BS,RT,HW_ERROR", "--attributes"), 0xFu);
  EXPECT_THROW(ParseAttributes("NV,XX", "--attributes"), InputError);
  EXPECT_THROW(ParseAttributes("NV,", "--attributes"), InputError);
  EXPECT_THROW(ParseAttributes("0x1FFFFFFFF", "--attributes"), InputError);
}

TEST(WriterOptions, FileAtOffset) {
  EXPECT_EQ(SplitStoreArgument("fw.bin@0x10000").Path, "fw.bin");
  EXPECT_EQ(SplitStoreArgument("fw.bin@0x10000").Offset, 0x10000u);
  EXPECT_EQ(SplitStoreArgument("fw.bin@4096").Offset, 4096u);
  // A path with '@' and no number behind the last one is a path.
  EXPECT_EQ(SplitStoreArgument("dumps@home/fw.bin").Path, "dumps@home/fw.bin");
  EXPECT_FALSE(SplitStoreArgument("dumps@home/fw.bin").Offset.has_value());
  EXPECT_EQ(SplitStoreArgument("a@b@0x20").Path, "a@b");
  EXPECT_FALSE(SplitStoreArgument("fw.bin@").Offset.has_value());
  EXPECT_FALSE(SplitStoreArgument("fw.bin@-1").Offset.has_value());
}

TEST(WriterOptions, NamesAreUcs2) {
  EXPECT_EQ(ParseVariableName("DebugMessageConfig", "--name"), u"DebugMessageConfig");
  EXPECT_EQ(ParseVariableName("Gr\xC3\xBC\xC3\x9F" "e", "--name"), u"Gr\u00FC\u00DFe");
  EXPECT_THROW(ParseVariableName("", "--name"), InputError);
  EXPECT_THROW(ParseVariableName("\xF0\x9F\x98\x80", "--name"), InputError);  // beyond U+FFFF
  EXPECT_THROW(ParseVariableName("\xC3", "--name"), InputError);              // not UTF-8
}

}  // namespace
}  // namespace pei::vars

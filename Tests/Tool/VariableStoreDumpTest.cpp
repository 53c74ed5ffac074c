/*
 * Checks the variable store parser from two sides. Images built by BuildVariableStoreImage go back
 * through the parser as round trips, and stores laid out byte by byte with HandStore and
 * HandNvVolume are compared with a literal table, so that a mistake shared by writer and parser
 * still shows. A parsed store then passes through LiveVariables, which must keep just the current
 * copy of a variable. A further group damages one valid image in a single way per case and expects
 * an InputError with the exact offset and text. Most tests take a parameter that gives the image's
 * format, its wrapping in a volume, or the damage.
 */
#include "VariableStoreDump.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "ByteOrder.h"
#include "DebugConfig.h"
#include "Error.h"

namespace pei::vars {
namespace {

constexpr Guid GlobalVariable = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
// Bits 1, 2 and 4: non-volatile, boot service access and runtime access, the NV, BS and RT that
// AttributeNames prints.
constexpr uint32_t NvBsRt = 7;
// Offsets in the images the writer builds.
constexpr size_t FvHeaderLength = 0x48;
// The 16-byte signature, the 4-byte Size, Format, State and 6 reserved bytes: 16 + 4 + 1 + 1 + 6 =
// 0x1C, so the first variable header starts here, counted from the store.
constexpr size_t StoreHeaderSize = 0x1C;

// Callers tell copies of this one variable apart by the preset in the data, since name, GUID and
// attributes are the same in each.
Variable Config(uint8_t Preset) {
  return {guids::DebugMessageConfig, DebugMessageConfigName, NvBsRt, config::EncodePreset(Preset)};
}

// Name becomes the test's suffix through the name generator below, so it must be unique and hold
// only letters, digits and underscores.
struct Layout {
  const char* Name;
  bool Authenticated;
  bool WrapInNvFv;
};

class StoreRoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(StoreRoundTrip, LiveInstanceWinsOverDeletedOne) {
  // No state is given for Lang, so it gets StoredVariable's default; the count of two live
  // variables at the end relies on that default being a live state.
  std::vector<StoredVariable> Vars{{{GlobalVariable, u"Lang", NvBsRt, {'e', 'n', 'g'}}},
                                   {Config(0), state::Deleted},
                                   {Config(2), state::Added}};
  auto Image = BuildVariableStoreImage(Vars, GetParam().Authenticated, GetParam().WrapInNvFv);
  // The second argument only labels the input: the parser puts it in front of its error messages,
  // as the expected texts of BadDump show.
  auto Store = ParseVariableStoreImage(Image, "nvram.bin");
  EXPECT_EQ(Store.Authenticated, GetParam().Authenticated);
  EXPECT_EQ(Store.InNvFv, GetParam().WrapInNvFv);
  EXPECT_EQ(Store.StoreOffset, GetParam().WrapInNvFv ? FvHeaderLength : 0u);
  ASSERT_EQ(Store.Variables.size(), 3u);
  EXPECT_EQ(Store.Variables[0].Name, u"Lang");
  // Offsets count from the start of the whole file, not of the store: 0x1C for a bare store, 0x48
  // + 0x1C = 0x64 inside a volume.
  EXPECT_EQ(Store.Variables[0].Offset, Store.StoreOffset + StoreHeaderSize);
  EXPECT_FALSE(Store.Variables[1].Live);
  EXPECT_TRUE(Store.Variables[2].Live);
  auto Live = LiveVariables(Store);
  const Variable* Found = Live.Find(guids::DebugMessageConfig, DebugMessageConfigName);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Data, config::EncodePreset(2));
  EXPECT_EQ(Found->Attributes, NvBsRt);
  // Lang and the added DebugMessageConfig; the deleted copy must not be counted as a third.
  EXPECT_EQ(Live.All().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Formats, StoreRoundTrip,
                         ::testing::Values(Layout{"NormalBare", false, false}, Layout{"NormalInNvFv", false, true},
                                           Layout{"AuthenticatedBare", true, false},
                                           Layout{"AuthenticatedInNvFv", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The volume starts at neither the beginning nor the end of the flash: 0x3000 erased bytes stand
// before it and 0x1000 after, so the parser has to search for it and must not take its end from
// the file's end.
TEST(VariableStoreDump, FindsTheNvVolumeInsideAFlashImage) {
  auto Fv = BuildVariableStoreImage({{Config(1)}}, true, true);
  std::vector<uint8_t> Flash(0x3000, 0xFF);
  pei::AppendBytes(Flash, Fv);
  Flash.resize(Flash.size() + 0x1000, 0xFF);
  auto Store = ParseVariableStoreImage(Flash, "flash.bin");
  EXPECT_EQ(Store.FvOffset, 0x3000u);
  ASSERT_EQ(Store.Variables.size(), 1u);
  EXPECT_TRUE(Store.Variables[0].Live);
}

struct LiveCase {
  const char* Name;
  std::vector<uint8_t> States;  // of successive DebugMessageConfig instances
  // Compared with each index in turn, so -1 matches none of them and every instance is then
  // expected not to be live.
  int LiveIndex;                // -1: none
};

class LiveRule : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveRule, PicksTheLiveInstance) {
  std::vector<StoredVariable> Vars;
  // The instance's index doubles as its preset, so all copies share name and GUID and compete for
  // the one live place.
  for (size_t I = 0; I < GetParam().States.size(); ++I) Vars.push_back({Config(static_cast<uint8_t>(I)), GetParam().States[I]});
  auto Parsed = ParseVariableStoreDump(BuildVariableStoreImage(Vars, false, false), "nvram.bin");
  // Must stop the test on a mismatch, because the loop indexes States by the parsed count.
  ASSERT_EQ(Parsed.size(), Vars.size());
  for (int I = 0; I < static_cast<int>(Parsed.size()); ++I) {
    EXPECT_EQ(Parsed[I].State, GetParam().States[I]) << I;
    EXPECT_EQ(Parsed[I].Live, I == GetParam().LiveIndex) << I;
  }
}

// The rule covered here: an added copy wins; without one, a copy in deleted transition stays live,
// so an interrupted update still leaves the old value; deleted and header-only copies are never
// live.
INSTANTIATE_TEST_SUITE_P(
    States, LiveRule,
    ::testing::Values(LiveCase{"AddedAfterDeleted", {state::Deleted, state::Added}, 1},
                      LiveCase{"AddedBeatsInDeletedTransition", {state::InDeletedTransition, state::Added}, 1},
                      LiveCase{"InDeletedTransitionWhenNoAdded", {state::InDeletedTransition, state::HeaderValidOnly}, 0},
                      LiveCase{"OnlyDeleted", {state::Deleted, state::DeletedInTransition}, -1},
                      LiveCase{"HeaderValidOnlyIsNotLive", {state::HeaderValidOnly}, -1}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- Hand-made dumps ----------------------------------------------------------
// Written here field by field from the format's offsets, not by the writer
// (which shares its header layouts with the parser); what the parser must
// read of them comes from the literal tables below.

// GUIDs as stored: Data1, Data2 and Data3 little-endian, Data4 as written.
using GuidBytes = std::array<uint8_t, 16>;
constexpr GuidBytes kNormalSignature{0x16, 0x36, 0xCF, 0xDD, 0x75, 0x32, 0x64, 0x41,
                                     0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D};
constexpr GuidBytes kAuthenticatedSignature{0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43,
                                            0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92};
constexpr GuidBytes kNvStorageFileSystem{0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                         0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
// The first three fields are byte-swapped against the text form: 73 AE 1A 09 here is 091AAE73 in
// kConfigVendorText, while the last eight bytes keep their order.
constexpr GuidBytes kConfigVendor{0x73, 0xAE, 0x1A, 0x09, 0x75, 0x6D, 0x9E, 0x47,
                                  0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6};
constexpr GuidBytes kGlobalVendor{0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                  0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
constexpr const char* kConfigVendorText = "091AAE73-6D75-479E-8D16-8E38D8C858C6";
constexpr const char* kGlobalVendorText = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";

// The variable header of each format: its size and where NameSize, DataSize
// and the vendor GUID lie (StartId at 0, State at 2, Attributes at 4 in both).
struct HeaderFields {
  // All offsets count from the start of the variable header. Size is also where the name begins,
  // as the name follows the header without a gap.
  size_t Size, NameSize, DataSize, Vendor;
};
// The GUID ends the header in both formats: 0x10 + 16 = 0x20 here, 0x2C + 16 = 0x3C in the
// authenticated one.
constexpr HeaderFields kNormalFields{0x20, 0x08, 0x0C, 0x10};
// The authenticated header puts MonotonicCount (u64 at 0x08), TimeStamp (16
// bytes at 0x10) and PubKeyIndex (u32 at 0x20) before them.
constexpr HeaderFields kAuthenticatedFields{0x3C, 0x24, 0x28, 0x2C};

// One row serves twice: HandStore writes it and the test compares the parsed variable with it.
// Vendor is the stored form and VendorText the expected printed form, so the two must name the
// same GUID.
struct HandVariable {
  std::u16string Name;
  const GuidBytes* Vendor;
  const char* VendorText;
  uint32_t Attributes;
  uint8_t State;
  std::vector<uint8_t> Data;
  bool Live;  // the copy a reader of the store gets
};

// Spelled out as 23 bytes with the preset first, independent of config::EncodePreset.
std::vector<uint8_t> Preset(uint8_t P) {
  std::vector<uint8_t> R(23, 0);
  R[0] = P;
  return R;
}

// Old, cut-short and half-written copies around the live ones.
const std::vector<HandVariable>& HandVariables() {
  // The order is part of the expectation: parsed variables are matched to rows by index. States
  // lose bits as a variable ages: 0x7F for the header alone, 0x3F once added, then 0x3E or 0x3D.
  // The 0x3E copy of DebugMessageConfig loses to the 0x3F one after it, while that of Timeout has
  // no successor and stays live.
  static const std::vector<HandVariable> List = {
      {u"Lang", &kGlobalVendor, kGlobalVendorText, 0x7, 0x3F, {'e', 'n', 'g'}, true},
      {u"DebugMessageConfig", &kConfigVendor, kConfigVendorText, 0x7, 0x3D, Preset(1), false},  // deleted
      {u"DebugMessageConfig", &kConfigVendor, kConfigVendorText, 0x7, 0x3E, Preset(3), false},  // its update began
      {u"DebugMessageConfig", &kConfigVendor, kConfigVendorText, 0x27, 0x3F, Preset(2), true},  // and completed
      {u"Timeout", &kGlobalVendor, kGlobalVendorText, 0x7, 0x3E, {5, 0}, true},  // an update cut short: the old copy
      {u"Half", &kGlobalVendor, kGlobalVendorText, 0x7, 0x7F, {9}, false},        // the header only
  };
  return List;
}

// Overwrites in place and never grows B, so At + Width must lie within it. The low byte goes
// first: 0x55AA in width 2 becomes AA 55.
void PutLe(std::vector<uint8_t>& B, size_t At, uint64_t Value, size_t Width) {
  for (size_t I = 0; I < Width; ++I) B[At + I] = static_cast<uint8_t>(Value >> (8 * I));
}
// As with PutLe, the caller must have made B large enough; the copy is not bounded here.
void PutBytes(std::vector<uint8_t>& B, size_t At, std::span<const uint8_t> Bytes) {
  std::copy(Bytes.begin(), Bytes.end(), B.begin() + static_cast<std::ptrdiff_t>(At));
}

// Leaves room behind the six variables, which in the larger, authenticated format end at 0x274;
// rows added to the table must still fit.
constexpr size_t kHandStoreSize = 0x400;

// A store of HandVariables() at offset 0 of its bytes; Offsets gets where
// each variable header went.
std::vector<uint8_t> HandStore(bool Authenticated, size_t Size, std::vector<size_t>& Offsets) {
  const HeaderFields& H = Authenticated ? kAuthenticatedFields : kNormalFields;
  // Starts as erased flash. The padding between variables and the tail after the last one stay
  // 0xFF, and the parser must end its list at that tail instead of reading a seventh variable.
  std::vector<uint8_t> B(Size, 0xFF);
  PutBytes(B, 0x00, Authenticated ? kAuthenticatedSignature : kNormalSignature);
  // Size covers the whole store, its own header included.
  PutLe(B, 0x10, Size, 4);
  B[0x14] = 0x5A;  // formatted
  B[0x15] = 0xFE;  // healthy
  PutLe(B, 0x16, 0, 6);
  size_t At = 0x1C;
  for (const HandVariable& V : HandVariables()) {
    // Recorded before At moves on, relative to the store; callers add whatever lies in front of
    // it.
    Offsets.push_back(At);
    // Clears the header before its fields are written, as the byte at 0x03 gets no value of its
    // own and would otherwise stay 0xFF.
    std::fill_n(B.begin() + static_cast<std::ptrdiff_t>(At), H.Size, 0);
    PutLe(B, At + 0x00, 0x55AA, 2);
    B[At + 0x02] = V.State;
    PutLe(B, At + 0x04, V.Attributes, 4);
    if (Authenticated) {  // fields the parser passes over, none of them 0
      // These bytes lie where the normal format keeps NameSize, DataSize and the GUID, so a parser
      // using the wrong header layout would read absurd sizes.
      PutLe(B, At + 0x08, 0x1122334455667788, 8);
      std::fill_n(B.begin() + static_cast<std::ptrdiff_t>(At + 0x10), 16, 0xC3);
      PutLe(B, At + 0x20, 3, 4);
    }
    // Counts bytes, not characters, and includes the NUL: "Lang" gives 2 * (4 + 1) = 10.
    const size_t NameSize = 2 * (V.Name.size() + 1);
    PutLe(B, At + H.NameSize, NameSize, 4);
    PutLe(B, At + H.DataSize, V.Data.size(), 4);
    PutBytes(B, At + H.Vendor, *V.Vendor);
    // Runs one step past the last character to write the NUL that NameSize counts.
    for (size_t I = 0; I <= V.Name.size(); ++I) PutLe(B, At + H.Size + 2 * I, I < V.Name.size() ? V.Name[I] : 0, 2);
    PutBytes(B, At + H.Size + NameSize, V.Data);
    // The next header starts on a 4-byte boundary. In the normal format Lang ends at 0x1C + 0x20 +
    // 10 + 3 = 0x49, so the second header goes to 0x4C.
    At = (At + H.Size + NameSize + V.Data.size() + 3) & ~size_t{3};
  }
  return B;
}

constexpr size_t kHandFvLength = 0x1000;
constexpr size_t kHandFvHeaderLength = 0x48;

// The store inside an NV-storage volume of one 4 KiB block.
std::vector<uint8_t> HandNvVolume(bool Authenticated, std::vector<size_t>& Offsets) {
  // Zeros matter here: the last 8 bytes, from 0x40, are never written and form the all-zero entry
  // that ends the block map.
  std::vector<uint8_t> B(kHandFvHeaderLength, 0);
  PutBytes(B, 0x10, kNvStorageFileSystem);
  PutLe(B, 0x20, kHandFvLength, 8);
  PutBytes(B, 0x28, std::vector<uint8_t>{'_', 'F', 'V', 'H'});
  PutLe(B, 0x2C, 0x0004FEFF, 4);  // erase polarity 1 among them
  PutLe(B, 0x30, kHandFvHeaderLength, 2);
  B[0x37] = 2;                    // revision
  PutLe(B, 0x38, 1, 4);           // one block
  PutLe(B, 0x3C, kHandFvLength, 4);
  uint16_t Sum = 0;               // the header's words sum to 0 with the checksum at 0x32
  // Must come after all other header fields are set, and while the checksum's own place still
  // holds 0, or the sum would not come out at 0.
  for (size_t I = 0; I < kHandFvHeaderLength; I += 2) Sum = static_cast<uint16_t>(Sum + (B[I] | B[I + 1] << 8));
  PutLe(B, 0x32, static_cast<uint16_t>(0x10000 - Sum), 2);
  // The store fills the volume to its end: 0x1000 - 0x48 = 0xFB8 bytes.
  const auto Store = HandStore(Authenticated, kHandFvLength - kHandFvHeaderLength, Offsets);
  B.insert(B.end(), Store.begin(), Store.end());
  // HandStore counts from the store; from here on the offsets count from the start of the volume.
  for (size_t& O : Offsets) O += kHandFvHeaderLength;
  return B;
}

struct HandLayout {
  const char* Name;
  // GoogleTest finds this by argument lookup and prints the layout's name instead of the raw bytes
  // of the struct.
  friend void PrintTo(const HandLayout& L, std::ostream* Os) { *Os << L.Name; }
  bool Authenticated;
  bool InNvFv;
  size_t Lead;  // erased flash in front
};

class HandMadeDump : public ::testing::TestWithParam<HandLayout> {};

TEST_P(HandMadeDump, ReadsEveryFieldAndPicksTheLiveCopies) {
  const HandLayout& L = GetParam();
  std::vector<size_t> Offsets;
  std::vector<uint8_t> File(L.Lead, 0xFF);
  const auto Body = L.InNvFv ? HandNvVolume(L.Authenticated, Offsets) : HandStore(L.Authenticated, kHandStoreSize, Offsets);
  File.insert(File.end(), Body.begin(), Body.end());
  // Puts as much erased flash behind the body as in front, so the image case has to end the volume
  // by its own length.
  File.resize(File.size() + L.Lead, 0xFF);
  // For the flash image case this is 0x2000 + 0x48 = 0x2048.
  const size_t StoreAt = L.Lead + (L.InNvFv ? kHandFvHeaderLength : 0);

  const ParsedVariableStore Store = ParseVariableStoreImage(File, "hand.bin");
  EXPECT_EQ(Store.Authenticated, L.Authenticated);
  EXPECT_EQ(Store.InNvFv, L.InNvFv);
  if (L.InNvFv) EXPECT_EQ(Store.FvOffset, L.Lead);
  EXPECT_EQ(Store.StoreOffset, StoreAt);
  EXPECT_EQ(Store.StoreSize, L.InNvFv ? kHandFvLength - kHandFvHeaderLength : kHandStoreSize);
  const auto& Want = HandVariables();
  ASSERT_EQ(Store.Variables.size(), Want.size());
  for (size_t I = 0; I < Want.size(); ++I) {
    const ParsedVariable& Got = Store.Variables[I];
    SCOPED_TRACE("variable " + std::to_string(I));
    // Offsets holds positions within the body, so only the lead is added; the volume header is
    // already in them.
    EXPECT_EQ(Got.Offset, L.Lead + Offsets[I]);
    EXPECT_TRUE(Got.Name == Want[I].Name);
    EXPECT_EQ(Got.VendorGuid.ToString(), Want[I].VendorText);
    EXPECT_EQ(Got.Attributes, Want[I].Attributes);
    EXPECT_EQ(Got.State, Want[I].State);
    EXPECT_EQ(Got.Data, Want[I].Data);
    EXPECT_EQ(Got.Live, Want[I].Live);
  }
  // What the emulated variable PPI serves: the live copies only.
  const VariableStore Served = LiveVariables(Store);
  ASSERT_EQ(Served.All().size(), 3u);
  EXPECT_NE(Served.Find(*Guid::Parse(kGlobalVendorText), u"Lang"), nullptr);
  EXPECT_NE(Served.Find(*Guid::Parse(kGlobalVendorText), u"Timeout"), nullptr);
  const Variable* Config = Served.Find(*Guid::Parse(kConfigVendorText), DebugMessageConfigName);
  ASSERT_NE(Config, nullptr);
  EXPECT_EQ(Config->Data, Preset(2));
  // Only the live copy carries 0x27; the older ones have 0x7, so attributes taken from a stale
  // copy would show here.
  EXPECT_EQ(Config->Attributes, 0x27u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, HandMadeDump,
    ::testing::Values(HandLayout{"NormalBare", false, false, 0}, HandLayout{"AuthenticatedBare", true, false, 0},
                      HandLayout{"NormalInNvFv", false, true, 0},
                      HandLayout{"AuthenticatedInNvFvInsideAFlashImage", true, true, 0x2000}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The writer's authenticated store, read here at the format's offsets.
TEST(VariableStoreWriter, PutsTheAuthenticatedFieldsAtTheirOffsets) {
  const auto B = BuildVariableStoreImage({{Config(2), state::Added}}, true, false);
  // Guards the fixed indexes below: store header, variable header, 38 name bytes and 23 data
  // bytes.
  ASSERT_GE(B.size(), 0x1C + 0x3C + 38 + 23u);
  EXPECT_TRUE(std::equal(kAuthenticatedSignature.begin(), kAuthenticatedSignature.end(), B.begin()));
  // The top byte is widened to unsigned before the shift, since shifting it as an int by 24 could
  // reach the sign bit.
  const auto Le32 = [&B](size_t At) { return uint32_t(B[At] | B[At + 1] << 8 | B[At + 2] << 16 | uint32_t(B[At + 3]) << 24); };
  EXPECT_EQ(Le32(0x10), B.size());
  EXPECT_EQ(B[0x14], 0x5A);
  EXPECT_EQ(B[0x15], 0xFE);
  const size_t V = 0x1C;
  EXPECT_EQ(B[V] | B[V + 1] << 8, 0x55AA);
  EXPECT_EQ(B[V + 2], state::Added);
  EXPECT_EQ(Le32(V + 0x04), NvBsRt);
  EXPECT_EQ(Le32(V + 0x24), 38u);  // "DebugMessageConfig" and its NUL in UCS-2
  EXPECT_EQ(Le32(V + 0x28), 23u);
  EXPECT_TRUE(std::equal(kConfigVendor.begin(), kConfigVendor.end(), B.begin() + V + 0x2C));
  EXPECT_EQ(B[V + 0x3C], 'D');
  // The name has 18 characters of 2 bytes, so its NUL is at 36 and the data follows at 38.
  EXPECT_EQ(B[V + 0x3C + 36], 0);
  EXPECT_EQ(B[V + 0x3C + 38], 2);  // the data: preset 2
}

struct BadDump {
  const char* Name;
  bool WrapInNvFv;
  // Changes a valid image in place and may also resize it. It should break one rule only, as the
  // parser reports a single error.
  std::function<void(std::vector<uint8_t>&)> Break;
  std::string Message;  // expected InputError text
};

class BadDumpTest : public ::testing::TestWithParam<BadDump> {};

TEST_P(BadDumpTest, IsAnInputErrorNamingTheOffset) {
  // All cases start from one normal-format variable: a bare store of 0x180 bytes, or a volume of
  // 0x1000 with the store at 0x48. The offsets and sizes in the expected messages depend on this.
  auto Image = BuildVariableStoreImage({{Config(0)}}, false, GetParam().WrapInNvFv);
  GetParam().Break(Image);
  try {
    ParseVariableStoreImage(Image, "nv.bin");
    // Reached only if the parser did not throw; an exception of another type is not caught here
    // and fails the test too.
    FAIL() << "accepted";
  } catch (const InputError& E) {
    EXPECT_EQ(std::string(E.what()), GetParam().Message);
  }
}

// First variable of a bare store: StartId @0x1C, State @0x1E, NameSize @0x24.
INSTANTIATE_TEST_SUITE_P(
    Breaks, BadDumpTest,
    ::testing::Values(
        BadDump{"NoStoreAtAll", false, [](auto& I) { I.assign(0x100, 0); },
                "nv.bin: offset 0x0: neither an NV-storage volume (\"_FVH\" with FFF12B8D-7696-4C8B-A985-2747075B4F50) "
                "nor a variable store header found"},
        BadDump{"VolumeCutShort", true, [](auto& I) { I.resize(0x800); },
                "nv.bin: offset 0x20: NV-storage volume FvLength 0x1000 runs past the end of the file (0x800 bytes)"},
        BadDump{"VolumeChecksum", true, [](auto& I) { I[0x36] ^= 1; },
                "nv.bin: offset 0x32: NV-storage volume header checksum is wrong (words sum to 0x1)"},
        BadDump{"VolumeHeaderLength", true, [](auto& I) { I[0x30] = 0x20; },
                "nv.bin: offset 0x30: NV-storage volume HeaderLength 0x20 is not an even size of at least 0x40"},
        BadDump{"StoreSizePastFile", false, [](auto& I) { I[0x12] = 1; },
                "nv.bin: offset 0x10: variable store Size 0x10180 runs past the end of its region at 0x180"},
        BadDump{"StoreSizePastVolume", true, [](auto& I) { I[0x48 + 0x11] = 0x10; },
                "nv.bin: offset 0x58: variable store Size 0x10B8 runs past the end of its region at 0x1000"},
        BadDump{"StoreNotFormatted", false, [](auto& I) { I[0x14] = 0xFF; },
                "nv.bin: offset 0x14: variable store Format 0xFF is not 0x5A (formatted)"},
        BadDump{"StoreNotHealthy", false, [](auto& I) { I[0x15] = 0xFF; },
                "nv.bin: offset 0x15: variable store State 0xFF is not 0xFE (healthy)"},
        BadDump{"BadStartId", false, [](auto& I) { I[0x1C] = 0x12; },
                "nv.bin: offset 0x1C: variable StartId 0x5512 is not 0x55AA"},
        BadDump{"NameSizePastStore", false, [](auto& I) { I[0x27] = 0x10; },
                "nv.bin: offset 0x24: variable of NameSize 0x10000026 and DataSize 0x17 runs past the end of the store "
                "at 0x180"},
        BadDump{"DataSizeWraps", false, [](auto& I) { std::fill_n(I.begin() + 0x28, 4, 0xFF); },
                "nv.bin: offset 0x24: variable of NameSize 0x26 and DataSize 0xFFFFFFFF runs past the end of the store "
                "at 0x180"},
        BadDump{"DataOneBytePastStore", false,
                [](auto& I) {
                  // Data starts at 0x1C + 0x20 + 0x26 = 0x62, and 0x62 + 0x11F = 0x181, one past
                  // the end at 0x180. A DataSize of 0x11E is the largest that fits.
                  I[0x28] = 0x1F;  // the data then ends at 0x181
                  I[0x29] = 0x01;
                },
                "nv.bin: offset 0x24: variable of NameSize 0x26 and DataSize 0x11F runs past the end of the store "
                "at 0x180"},
        BadDump{"OddNameSize", false, [](auto& I) { I[0x24] = 0x25; },
                "nv.bin: offset 0x24: variable NameSize 0x25 is not an even size of at least 2"},
        BadDump{"NameSizeZero", false, [](auto& I) { I[0x24] = 0; },
                "nv.bin: offset 0x24: variable NameSize 0x0 is not an even size of at least 2"},
        BadDump{"NameWithoutNul", false, [](auto& I) { I[0x3C + 0x24] = 'x'; },
                "nv.bin: offset 0x3C: variable name of 38 bytes has no NUL"},
        BadDump{"HeaderCutByStoreEnd", false,
                [](auto& I) {
                  // The first variable ends at 0x62 + 0x17 = 0x79, so the next header is due at
                  // 0x7C, with only 4 bytes left before 0x80.
                  I[0x10] = 0x80;  // the store now ends inside the second header
                  I[0x11] = 0;
                  // A valid StartId, stored low byte first, makes these bytes count as a second
                  // variable whose 0x20-byte header cannot fit.
                  I[0x7C] = 0xAA;
                  I[0x7D] = 0x55;
                },
                "nv.bin: offset 0x7C: variable header runs past the end of the store at 0x80"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A variable whose header alone was written (State 0x7F) may have no name
// yet: its erased name bytes need no NUL, and it is no live copy.
TEST(VariableStoreDump, AHeaderOnlyVariableMayHaveAnErasedName) {
  auto Image = BuildVariableStoreImage({{Config(0)}}, false, false);
  Image[0x1E] = 0x7F;                                   // State: header valid only
  std::fill_n(Image.begin() + 0x3C, 38, uint8_t{0xFF});  // the 38 name bytes still erased
  const ParsedVariableStore Store = ParseVariableStoreImage(Image, "nv.bin");
  ASSERT_EQ(Store.Variables.size(), 1u);
  EXPECT_EQ(Store.Variables[0].State, 0x7F);
  EXPECT_FALSE(Store.Variables[0].Live);
  // With no NUL to cut at, the name keeps all 38 / 2 = 19 erased units. In an added variable the
  // missing NUL is an error, as the NameWithoutNul case shows.
  EXPECT_TRUE(Store.Variables[0].Name == std::u16string(19, u'\xFFFF'));
  EXPECT_TRUE(LiveVariables(Store).All().empty());
}

// The last variable's data may end exactly at the end of the store.
TEST(VariableStoreDump, AVariableMayEndAtTheEndOfTheStore) {
  auto Image = BuildVariableStoreImage({{Config(0)}}, false, false);
  // The DataSize set below is worked out from this size, so a writer that pads differently must
  // stop the test here.
  ASSERT_EQ(Image.size(), 0x180u);
  Image[0x28] = 0x1E;  // DataSize 0x11E: from 0x62 to 0x180
  Image[0x29] = 0x01;
  const auto Store = ParseVariableStoreImage(Image, "nv.bin");
  ASSERT_EQ(Store.Variables.size(), 1u);
  EXPECT_EQ(Store.Variables[0].Data.size(), 0x11Eu);
  // The data now reaches past the 23 bytes written into the store's erased filler, whose last byte
  // is 0xFF.
  EXPECT_EQ(Store.Variables[0].Data.back(), 0xFF);
}

// Values without a name fall back to hex, for states and attribute bits alike, and no attributes
// at all print as "0". Both deleted states share one name.
TEST(VariableStoreDump, NamesStatesAndAttributes) {
  EXPECT_EQ(StateName(state::Added), "added");
  EXPECT_EQ(StateName(state::DeletedInTransition), "deleted");
  EXPECT_EQ(StateName(0x5B), "0x5B");
  EXPECT_EQ(AttributeNames(0x27), "NV|BS|RT|TIME_AUTH");
  EXPECT_EQ(AttributeNames(0x100), "0x100");
  EXPECT_EQ(AttributeNames(0), "0");
}

}  // namespace
}  // namespace pei::vars

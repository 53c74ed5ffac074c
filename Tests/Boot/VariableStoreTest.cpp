// The variable PEIM of our firmware against variable stores written here by
// hand, byte by byte from the format's offsets (normal and authenticated,
// with old, deleted and half-written copies, and volumes or stores that are
// not sound), put into the flash's NV-storage region and booted on QEMU with
// TCG and KVM. The module's HobErrorLevel line and its error-level HOB show
// which copy of DebugMessageConfig the PEIM served: they must be the ones of
// `pei-emu run --varstore` on the same store where the host takes it, and the
// outcome each case states in any case. A test PEIM (Tests/Peims/
// VariableProbe.cpp) then calls GetVariable and NextVariableName with a table
// of cases against one store and reports how many calls went wrong.
//
// The stores are not made by the host's NVRAM writer: a test that shared its
// layout could not see a layout both get wrong.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ByteOrder.h"
#include "Guid.h"
#include "QemuRunner.h"

namespace pei::testing {
namespace {

using Json = nlohmann::json;

// --- The store format, from its offsets ------------------------------------------

constexpr uint32_t kNvRegionBase = 0xFFFC0000;  // the NV-storage region: the flash's first 64 KiB

// Volume header.
constexpr uint32_t kFvFileSystemGuid = 0x10, kFvLength = 0x20, kFvSignature = 0x28, kFvAttributes = 0x2C,
                   kFvHeaderLength = 0x30, kFvChecksum = 0x32, kFvRevision = 0x37, kFvBlockMap = 0x38;
constexpr uint32_t kFvErasePolarity1 = 0x800;
constexpr uint32_t kBlockSize = 0x1000;
constexpr Guid kNvStorageFv = MakeGuid("FFF12B8D-7696-4C8B-A985-2747075B4F50");

// Store header (0x1C bytes).
constexpr uint32_t kStoreSize = 0x10, kStoreFormat = 0x14, kStoreState = 0x15, kStoreHeaderSize = 0x1C;
constexpr uint8_t kFormatted = 0x5A, kHealthy = 0xFE;
constexpr Guid kNormalStore = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
constexpr Guid kAuthenticatedStore = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");

// Variable header: StartId, State and Attributes alike in both formats.
constexpr uint32_t kStartIdAt = 0, kStateAt = 2, kAttributesAt = 4;
constexpr uint16_t kStartId = 0x55AA;
enum class Format { Normal, Authenticated };
struct HeaderShape {
  uint32_t Size, NameSizeAt, DataSizeAt, VendorGuidAt;
};
constexpr HeaderShape kNormalHeader{0x20, 0x08, 0x0C, 0x10};
constexpr HeaderShape kAuthenticatedHeader{0x3C, 0x24, 0x28, 0x2C};
constexpr uint32_t kVariableAlignment = 4;

// Variable states.
constexpr uint8_t kHeaderValidOnly = 0x7F, kAdded = 0x3F, kInDeletedTransition = 0x3E, kDeleted = 0x3D,
                  kDeletedInTransition = 0x3C;
constexpr uint32_t kNvBsRt = 0x7, kNvBs = 0x3;

constexpr Guid kConfigGuid = MakeGuid("091AAE73-6D75-479E-8D16-8E38D8C858C6");
constexpr Guid kGlobalGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr Guid kProbeGuid = MakeGuid("7E5D3C21-9A4B-4F60-8D17-2C3B4A5E6F70");  // VariableProbe.cpp's

struct StoredVariable {
  std::u16string Name;
  Guid Vendor;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
  uint8_t State;
  uint16_t StartId = kStartId;
};

// DebugMessageConfig selecting preset N (23 bytes, the preset in the first).
StoredVariable Config(uint8_t Preset, uint8_t State) {
  std::vector<uint8_t> Record(23, 0);
  Record[0] = Preset;
  return {u"DebugMessageConfig", kConfigGuid, kNvBsRt, Record, State};
}
StoredVariable Lang(uint8_t State) { return {u"PlatformLang", kGlobalGuid, kNvBsRt, {'e', 'n', 0}, State}; }
StoredVariable WithStartId(StoredVariable V, uint16_t StartId) {
  V.StartId = StartId;
  return V;
}

void PutGuid(std::vector<uint8_t>& B, size_t At, const Guid& G) {
  std::copy(G.Bytes.begin(), G.Bytes.end(), B.begin() + At);
}

// One variable at At; returns where the next header goes.
size_t PutVariable(std::vector<uint8_t>& B, size_t At, const StoredVariable& V, const HeaderShape& H) {
  const uint32_t NameSize = static_cast<uint32_t>(2 * (V.Name.size() + 1));
  std::fill_n(B.begin() + At, H.Size, 0);
  Put16(B, At + kStartIdAt, V.StartId);
  B[At + kStateAt] = V.State;
  Put32(B, At + kAttributesAt, V.Attributes);
  Put32(B, At + H.NameSizeAt, NameSize);
  Put32(B, At + H.DataSizeAt, static_cast<uint32_t>(V.Data.size()));
  PutGuid(B, At + H.VendorGuidAt, V.Vendor);
  const size_t Name = At + H.Size;
  for (size_t I = 0; I <= V.Name.size(); ++I) Put16(B, Name + 2 * I, I < V.Name.size() ? V.Name[I] : 0);
  std::copy(V.Data.begin(), V.Data.end(), B.begin() + Name + NameSize);
  return AlignUp(Name + NameSize + V.Data.size(), kVariableAlignment);
}

// How the NV-storage region is laid out or spoiled.
enum class Volume {
  Sound,                // one block run: HeaderLength 0x48
  TwoBlockRuns,         // two block-map entries: the store starts at 0x50
  Erased,               // nothing but 0xFF
  ChecksumOffByOneBit,  // the header's checksum word with its low bit flipped
  StoreStateFC,         // the store header's State not healthy
};

// The whole region: a volume as long as the region whose store fills it.
std::vector<uint8_t> NvRegion(const std::vector<StoredVariable>& Vars, Format F, Volume Shape) {
  std::vector<uint8_t> B(kNvRegionSize, 0xFF);
  if (Shape == Volume::Erased) return B;
  using BlockRuns = std::vector<std::pair<uint32_t, uint32_t>>;  // {NumBlocks, Length}
  const BlockRuns Runs = Shape == Volume::TwoBlockRuns ? BlockRuns{{8, kBlockSize}, {4, 2 * kBlockSize}}
                                                       : BlockRuns{{kNvRegionSize / kBlockSize, kBlockSize}};
  const uint32_t HeaderLength = kFvBlockMap + 8 * static_cast<uint32_t>(Runs.size() + 1);
  std::fill_n(B.begin(), HeaderLength, 0);
  PutGuid(B, kFvFileSystemGuid, kNvStorageFv);
  Put64(B, kFvLength, kNvRegionSize);
  Put32(B, kFvSignature, 0x4856465F);  // "_FVH"
  Put32(B, kFvAttributes, kFvErasePolarity1);
  Put16(B, kFvHeaderLength, static_cast<uint16_t>(HeaderLength));
  B[kFvRevision] = 2;
  for (size_t I = 0; I < Runs.size(); ++I) {
    Put32(B, kFvBlockMap + 8 * I, Runs[I].first);
    Put32(B, kFvBlockMap + 8 * I + 4, Runs[I].second);
  }
  uint16_t Sum = 0;
  for (uint32_t At = 0; At < HeaderLength; At += 2) Sum = static_cast<uint16_t>(Sum + Get16(B, At));
  Put16(B, kFvChecksum, static_cast<uint16_t>(0x10000 - Sum));
  if (Shape == Volume::ChecksumOffByOneBit) B[kFvChecksum] ^= 1;

  const size_t Store = HeaderLength;
  std::fill_n(B.begin() + Store, kStoreHeaderSize, 0);
  PutGuid(B, Store, F == Format::Normal ? kNormalStore : kAuthenticatedStore);
  Put32(B, Store + kStoreSize, kNvRegionSize - HeaderLength);
  B[Store + kStoreFormat] = kFormatted;
  B[Store + kStoreState] = Shape == Volume::StoreStateFC ? 0xFC : kHealthy;
  size_t At = Store + kStoreHeaderSize;
  for (const StoredVariable& V : Vars)
    At = PutVariable(B, At, V, F == Format::Normal ? kNormalHeader : kAuthenticatedHeader);
  return B;
}

// --- QEMU ------------------------------------------------------------------------

// A flash image from `pei-emu flash build` (with Peims added) whose NV-storage
// region is then Region.
void BuildImage(const std::string& Flash, const std::vector<uint8_t>& Region,
                const std::vector<std::string>& Peims = {}) {
  std::vector<std::string> Build = {"flash", "build", "--out", Flash};
  for (const std::string& P : Peims) Build.insert(Build.end(), {"--add-ffs", P});
  const ToolRun Built = RunTool(Build);
  ASSERT_EQ(Built.ExitCode, 0) << Built.Err;
  PutNvRegion(Flash, Region);
}

// The module's "HobErrorLevel : 0x..." lines of a console text.
std::vector<std::string> LevelLines(const std::string& Text) {
  std::vector<std::string> Lines;
  for (size_t At = Text.find("HobErrorLevel : "); At != std::string::npos; At = Text.find("HobErrorLevel : ", At + 1))
    Lines.push_back(Text.substr(At, Text.find('\n', At) - At));
  return Lines;
}

std::vector<std::string> LevelLines(const Json& Run) {
  std::vector<std::string> Lines;
  for (const Json& Code : Run["statusCodes"])
    if (Code["decoded"]["kind"] == "debug-message")
      for (const std::string& L : LevelLines(Code["decoded"]["text"].get<std::string>())) Lines.push_back(L);
  return Lines;
}

std::string FormatName(Format F) { return F == Format::Normal ? "Normal" : "Authenticated"; }


// --- The stores ----------------------------------------------------------------------

struct StoreCase {
  const char* Name;
  std::vector<StoredVariable> Variables;  // in store order
  std::optional<uint32_t> Level;          // the mask the module prints; none: no variable served
  Volume Shape = Volume::Sound;
  const char* Unsound = nullptr;          // the reason VariablePei gives for serving no store
  bool HostTakesIt = true;                // `pei-emu run --varstore` accepts the region
};

const StoreCase kStoreCases[] = {
    {"OnlyCopyInDeletedTransition", {Config(0, kDeleted), Lang(kAdded), Config(2, kInDeletedTransition)}, 0x80000000},
    {"InDeletedTransitionThenAdded", {Config(1, kInDeletedTransition), Lang(kAdded), Config(3, kAdded)}, 0x2},
    {"TwoAddedCopiesTheFirstWins", {Config(4, kAdded), Config(1, kAdded)}, 0xFFFFFFCF},
    {"HeaderOnlyAnd0x5BBeforeAdded", {Config(1, kHeaderValidOnly), Config(1, 0x5B), Config(3, kAdded)}, 0x2},
    {"AllCopiesDeleted", {Config(2, kDeleted), Config(3, kDeletedInTransition), Lang(kAdded)}, std::nullopt},
    {"TwoCopiesInDeletedTransitionTheFirstWins",
     {Config(1, kInDeletedTransition), Config(2, kInDeletedTransition)}, 0x40},
    {"StoreBehindTwoBlockRuns", {Lang(kAdded), Config(3, kAdded)}, 0x2, Volume::TwoBlockRuns},
    // The walk ends at a header that is not a variable: the copy behind it is never reached.
    {"BrokenStartIdBeforeTheLiveCopy", {Config(1, kDeleted), WithStartId(Config(2, kAdded), 0x55AB)}, std::nullopt,
     Volume::Sound, nullptr, false},
    {"ErasedRegion", {}, std::nullopt, Volume::Erased, "no volume signature", false},
    {"VolumeChecksumOffByOneBit", {Config(2, kAdded)}, std::nullopt, Volume::ChecksumOffByOneBit,
     "volume header checksum", false},
    {"StoreStateFC", {Config(2, kAdded)}, std::nullopt, Volume::StoreStateFC, "store not healthy", false},
};

struct StoreParam {
  const StoreCase* Case;
  Format F;
};

// Every case in both formats, but an erased region, which has no format.
std::vector<StoreParam> StoreParams() {
  std::vector<StoreParam> Params;
  for (const StoreCase& C : kStoreCases) {
    Params.push_back({&C, Format::Normal});
    if (C.Shape != Volume::Erased) Params.push_back({&C, Format::Authenticated});
  }
  return Params;
}

// The line VariablePei prints about the region.
std::string VariablePeiLine(const StoreCase& C, Format F) {
  char Line[160];
  if (C.Unsound) {
    std::snprintf(Line, sizeof Line, "VariablePei: no variable store at 0x%X (%s): no variables\n", kNvRegionBase,
                  C.Unsound);
  } else {
    const uint32_t StoreAt = C.Shape == Volume::TwoBlockRuns ? 0x50 : 0x48;
    std::snprintf(Line, sizeof Line, "VariablePei: %svariable store at 0x%X, 0x%X bytes\n",
                  F == Format::Authenticated ? "authenticated " : "", kNvRegionBase + StoreAt, kNvRegionSize - StoreAt);
  }
  return Line;
}

class VariableStore : public ::testing::TestWithParam<std::tuple<Accel, StoreParam>> {};

TEST_P(VariableStore, ServesTheCopyTheHostServes) {
  const auto& [A, P] = GetParam();
  const StoreCase& C = *P.Case;
  SKIP_WITHOUT_ACCEL(A);
  ScratchDir Dir("qemu-varstore");
  const auto Region = NvRegion(C.Variables, P.F, C.Shape);
  WriteBytes(Dir / "nv.bin", Region);
  BuildImage(Dir / "boot.fd", Region);
  if (HasFatalFailure()) return;

  const Boot B = BootOnQemu(Dir / "boot.fd", A);
  ASSERT_EQ(B.ExitCode, kPeiComplete) << B.Serial;
  EXPECT_NE(B.Serial.find(VariablePeiLine(C, P.F)), std::string::npos) << VariablePeiLine(C, P.F) << B.Serial;
  std::vector<std::string> Level;
  if (C.Level) Level.push_back("HobErrorLevel : " + Hex(*C.Level));
  EXPECT_EQ(LevelLines(B.Serial), Level) << B.Serial;

  const ToolRun Host = PeiEmuRun({"--varstore", Dir / "nv.bin", "--json"});
  if (!C.HostTakesIt) {
    EXPECT_EQ(Host.ExitCode, 2) << "the host took the region: " << Host.Out;
    if (!C.Level) EXPECT_EQ(ErrorLevelHobLines(B.Serial), std::vector<std::string>{}) << B.Serial;
    return;
  }
  ASSERT_EQ(Host.ExitCode, 0) << Host.Err;
  const Json Want = Json::parse(Host.Out);
  EXPECT_EQ(LevelLines(B.Serial), LevelLines(Want)) << B.Serial;
  EXPECT_EQ(ErrorLevelHobLines(B.Serial), ErrorLevelHobLines(Want)) << B.Serial;
}

INSTANTIATE_TEST_SUITE_P(Stores, VariableStore,
                         ::testing::Combine(::testing::Values(Accel::Tcg, Accel::Kvm),
                                            ::testing::ValuesIn(StoreParams())),
                         [](const auto& Info) {
                           const StoreParam& P = std::get<1>(Info.param);
                           return AccelName(std::get<0>(Info.param)) + "_" + P.Case->Name +
                                  (P.Case->Shape == Volume::Erased ? "" : "_" + FormatName(P.F));
                         });

// --- The probe PEIM ----------------------------------------------------------------------

// The store VariableProbe.cpp's table is written for (its header lists it).
std::vector<StoredVariable> ProbeStore() {
  StoredVariable Lone = {u"ProbeLone", kProbeGuid, kNvBs, {0xA5, 0x01, 0x02, 0x03, 0x04}, kInDeletedTransition};
  return {Config(0, kDeleted), Config(1, kInDeletedTransition), Lang(kAdded),
          Config(3, kAdded), Config(4, kAdded), Lone};
}

class VariableProbe : public ::testing::TestWithParam<std::tuple<Accel, Format>> {};

TEST_P(VariableProbe, EveryCallDoesWhatThePpiPromises) {
  const auto& [A, F] = GetParam();
  SKIP_WITHOUT_ACCEL(A);
  ScratchDir Dir("qemu-varprobe");
  BuildImage(Dir / "boot.fd", NvRegion(ProbeStore(), F, Volume::Sound),
             {PEI_BUILD_DIR "/Tests/Peims/VariableProbePei.ffs"});
  if (HasFatalFailure()) return;
  const Boot B = BootOnQemu(Dir / "boot.fd", A);
  EXPECT_EQ(B.ExitCode, kPeiComplete) << B.Serial;
  EXPECT_TRUE(std::regex_search(B.Serial, std::regex("\nVariableProbe: [1-9][0-9]* cases, 0 failed\n"))) << B.Serial;
  EXPECT_EQ(B.Serial.find("VariableProbe: FAILED"), std::string::npos) << B.Serial;
  EXPECT_EQ(LevelLines(B.Serial), std::vector<std::string>{"HobErrorLevel : 0x2"}) << B.Serial;  // preset 3
}

INSTANTIATE_TEST_SUITE_P(Probe, VariableProbe,
                         ::testing::Combine(::testing::Values(Accel::Tcg, Accel::Kvm),
                                            ::testing::Values(Format::Normal, Format::Authenticated)),
                         [](const auto& Info) {
                           return AccelName(std::get<0>(Info.param)) + "_" + FormatName(std::get<1>(Info.param));
                         });

}  // namespace
}  // namespace pei::testing

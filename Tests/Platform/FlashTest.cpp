// A prepared flash: PEIMs that run in place at their addresses, dispatched in
// order as their dependency expressions allow.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Firmware/Ffs.h"
#include "Image/PeImage.h"
#include "MemoryMap.h"
#include "ProbeSupport.h"

namespace pei::test {
namespace {

// Builds flash contents out of copies of the probe PEIM, constructs a Platform over them and
// checks the dispatch order, the addresses and the refusals. ProbeFlash makes a well-formed
// layout; tests then either dispatch it or spoil one part of it and expect an InputError from the
// constructor. Other tests skip the layout and give Platform a single image with a map path. Those
// look at the warnings, at whether symbols are known, and at whether the image still runs.
constexpr uint32_t kBase = memmap::kDefaultFlashBase;
constexpr uint32_t kSlot = 0x1000;  // each probe copy gets its own 4 KiB

// Reads to the end of the stream. A file that cannot be opened gives an empty vector instead of an
// error, because the iterators are equal from the start.
std::vector<uint8_t> FileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> ProbeFile() { return FileBytes(ProbeImage()); }

// Copies of the probe, one per slot, rebased to run where they lie.
FlashLayout ProbeFlash(std::vector<std::pair<std::string, std::optional<std::vector<uint8_t>>>> Peims) {
  // Parsed once; each slot below rebases this same image to its own address.
  const PeImage Probe = ParseImage(ProbeFile(), ProbeImage());
  // The bytes a copy does not cover keep 0xFF, the value of erased flash. The PEIM list starts
  // empty and is filled in the loop.
  FlashLayout Flash{kBase, std::vector<uint8_t>(kSlot * Peims.size(), 0xFF), {}};
  for (size_t I = 0; I < Peims.size(); ++I) {
    // With the base at 0xFFF00000, copy 2 lies at 0xFFF02000.
    const uint32_t At = kBase + kSlot * static_cast<uint32_t>(I);
    const auto Rebased = RebaseInPlace(Probe, At);
    // Copies the whole rebased image, so the probe has to fit in kSlot or it would run into the
    // next copy.
    std::copy(Rebased.begin(), Rebased.end(), Flash.Bytes.begin() + kSlot * I);
    // All copies share one map file, so the name given here is what tells their symbols apart, as
    // in "Second!ProbeAdd". A nullopt expression means the PEIM has no dependency.
    Flash.Peims.push_back({Peims[I].first, At, memmap::kDefaultFileHandle, Peims[I].second,
                           BuildPath("Tests/Peims/PlatformProbePei.map")});
  }
  return Flash;
}

struct OrderCase {
  const char* Name;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const OrderCase& C, std::ostream* Os) { *Os << C.Name; }
  VariablePpiTiming Timing;
  // The PEIMs that run, in order. "Never" is missing here because it is expected in NotDispatched.
  std::vector<std::string> Order;
};

class FlashDispatch : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FlashDispatch, DepexDecidesTheOrder) {
  Scenario S;
  S.VariablePpi = GetParam().Timing;
  // "Waits" comes first in flash, so it runs first only if the variable PPI is already there;
  // otherwise it is passed over and "Free" goes ahead. Nothing in this run installs kTestPpiA,
  // which keeps "Never" waiting to the end.
  Platform P(ProbeFlash({{"Waits", MakePeiDepex({guids::ReadOnlyVariable2Ppi})},
                         {"Free", std::nullopt},
                         {"Never", MakePeiDepex({kTestPpiA})}}),
             S);
  const DispatchResult R = P.Dispatch();
  std::vector<std::string> Order;
  for (const auto& Run : R.Peims) Order.push_back(Run.Name);
  EXPECT_EQ(Order, GetParam().Order);
  EXPECT_EQ(R.NotDispatched, std::vector<std::string>{"Never"});
  // Matches across a line break: the second PEIM's line must be followed directly by the line of
  // the one that never ran, marked "-." instead of a number.
  EXPECT_NE(DescribeDispatchOrder(R).find("2. " + GetParam().Order[1] + ": entry status 0x00000000\n-. Never"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, FlashDispatch,
    ::testing::Values(OrderCase{"VariablesFirst", VariablePpiTiming::Before, {"Waits", "Free"}},
                      OrderCase{"VariablesLast", VariablePpiTiming::After, {"Free", "Waits"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Flash, EachPeimRunsAtItsOwnAddress) {
  Platform P(ProbeFlash({{"First", std::nullopt}, {"Second", std::nullopt}}));
  // A symbol has the same offset in both copies, so the addresses differ by exactly one slot,
  // 0x1000.
  EXPECT_EQ(P.SymbolAddress("Second!ProbeAdd") - P.SymbolAddress("First!ProbeAdd"), kSlot);
  EXPECT_EQ(P.Call("Second!ProbeAdd", {40, 2}).Eax, 42u);
  const DispatchResult R = P.Dispatch();
  EXPECT_EQ(R.Peims.size(), 2u);
  EXPECT_EQ(R.Notifications.size(), 2u);  // each copy's variable-ready notification
}

TEST(Flash, ImageLinkedElsewhereIsRefused) {
  FlashLayout Flash = ProbeFlash({{"Moved", std::nullopt}});
  // The same probe linked one slot too high. It overwrites the good copy while the layout still
  // says kBase, so the linked address and the actual one disagree.
  const auto Elsewhere = RebaseInPlace(ParseImage(ProbeFile(), "probe"), kBase + kSlot);
  std::copy(Elsewhere.begin(), Elsewhere.end(), Flash.Bytes.begin());
  try {
    Platform P(std::move(Flash));
    FAIL() << "loaded";
  } catch (const InputError& E) {
    EXPECT_STREQ(E.what(), "image Moved at 0xFFF00000: linked for 0xFFF01000, relocations do not match");
  }
}

TEST(Flash, BadLayoutsAreInputErrors) {
  FlashLayout Outside = ProbeFlash({{"Probe", std::nullopt}});
  // The flash holds one slot, so this address is the first one past its end.
  Outside.Peims[0].ImageAddress = kBase + kSlot;
  EXPECT_THROW(Platform{std::move(Outside)}, InputError);
  FlashLayout Low = ProbeFlash({{"Probe", std::nullopt}});
  // Only the base moves, into scratch memory. The PEIM's address stays at kBase and so no longer
  // lies within the flash either.
  Low.Base = memmap::kScratchBase;
  EXPECT_THROW(Platform{std::move(Low)}, InputError);
  // The expression is rejected while the platform is built, not when the dispatcher comes to
  // evaluate it.
  FlashLayout BadDepex = ProbeFlash({{"Probe", std::vector<uint8_t>{0x06}}});
  EXPECT_THROW(Platform{std::move(BadDepex)}, InputError);
}

TEST(Flash, TeImageRunsInPlaceFromItsFile) {
  const auto Te = ConvertToTe(ParseImage(ProbeFile(), "probe"));
  Platform P(Te, "probe.te", BuildPath("Tests/Peims/PlatformProbePei.map"));
  // With a single image no "Name!" prefix is needed.
  EXPECT_EQ(P.Call("ProbeAdd", {40, 2}).Eax, 42u);
  const DispatchResult R = P.Dispatch();
  ExpectStatus(R.EntryStatus, status::Success);
  // The HOB comes from the probe's notification, so one HOB shows that the notification ran as
  // well as the entry point.
  EXPECT_EQ(GuidHobs(P, kProbeHobGuid).size(), 1u);
}

// A map file that is not a map of its image is left out with one warning;
// the image runs all the same.
struct ForeignMapCase {
  const char* Name;
  friend void PrintTo(const ForeignMapCase& C, std::ostream* Os) { *Os << C.Name; }
  std::string Text;     // of the map file
  const char* Problem;  // in the warning
};

class ForeignMap : public ::testing::TestWithParam<ForeignMapCase> {};

TEST_P(ForeignMap, IsIgnoredWithOneWarning) {
  // The process id keeps test processes running in parallel from overwriting each other's file.
  const std::string Path = ::testing::TempDir() + std::to_string(getpid()) + "-foreign.map";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Platform reads it.
  std::ofstream(Path, std::ios::binary) << GetParam().Text;
  Platform P(ProbeFile(), "probe.efi", Path);
  // Removed before the first ASSERT, which could return early and leave the file behind.
  std::filesystem::remove(Path);
  // An ASSERT, because the checks below index the first warning.
  ASSERT_EQ(P.Warnings().size(), 1u);
  EXPECT_TRUE(P.Warnings()[0].starts_with(Path + ": ")) << P.Warnings()[0];
  EXPECT_NE(P.Warnings()[0].find(GetParam().Problem), std::string::npos) << P.Warnings()[0];
  EXPECT_TRUE(P.Warnings()[0].ends_with("; the map file is ignored")) << P.Warnings()[0];
  EXPECT_FALSE(P.HasSymbol("ProbeAdd"));
  ExpectStatus(P.Dispatch().EntryStatus, status::Success);
}

// Called when the cases are generated, before a test body runs, so the map must already be in the
// build folder.
std::string MapText(const std::string& Relative) {
  const std::vector<uint8_t> Bytes = FileBytes(BuildPath(Relative));
  return {Bytes.begin(), Bytes.end()};
}

// The last case is a well-formed map whose only symbol sits at 0x10, while the probe's entry point
// is at RVA 0x220.
INSTANTIATE_TEST_SUITE_P(
    Platform, ForeignMap,
    ::testing::Values(
        ForeignMapCase{"AnotherImagesMap", MapText("ErrorLevelPei.map"), "lies outside image probe"},
        ForeignMapCase{"NotAMap", "hello\n", "not an lld-link map file"},
        ForeignMapCase{"NoSymbolAtTheEntryPoint",
                       "  Address  Publics by Value  Rva+Base  Lib:Object\n 0001:00000000  _Other  00000010  a.obj\n",
                       "no symbol at the entry point (RVA 0x00000220) of image probe"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Flash, OwnMapGivesNoWarning) {
  Platform P(ProbeFile(), "probe.efi", BuildPath("Tests/Peims/PlatformProbePei.map"));
  EXPECT_TRUE(P.Warnings().empty());
  EXPECT_TRUE(P.HasSymbol("ProbeAdd"));
}

TEST(Flash, FileThatIsNoImageIsAnInputError) {
  // Content that does not parse and, below, a path with no file must both end in the same
  // exception type.
  const std::vector<uint8_t> Junk(64, 0x5A);
  EXPECT_THROW(Platform(Junk, "junk.efi", ""), InputError);
  EXPECT_THROW(Platform(BuildPath("no-such-image.efi")), InputError);
}

}  // namespace
}  // namespace pei::test

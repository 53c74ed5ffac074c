// Booting from firmware: the module packed as TE, FFS, volume or inside a
// flash image runs in place from flash and publishes what the plain PE32
// publishes; a PEIM with a depex on the read-only variable PPI waits for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "ByteOrder.h"
#include "Firmware/FirmwareVolume.h"
#include "Firmware/FlashLoader.h"
#include "Image/PeImage.h"
#include "MemoryMap.h"
#include "Platform.h"

namespace pei {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr Guid kDepexProbeFile = MakeGuid("7D2E9B14-3A6C-4F85-9E01-B4C8D5A2F367");
// Must equal kDepexProbeHobGuid in DepexProbe.cpp: the file-handle test finds the probe's HOB by
// this name.
constexpr Guid kDepexProbeHob = MakeGuid("4C3D2A19-8E7F-4B60-A152-3E9D07C46B28");

Bytes ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  // A file that cannot be opened is recorded as a failure, yet the function goes on and returns no
  // bytes.
  EXPECT_TRUE(In) << Path;
  return Bytes(std::istreambuf_iterator<char>(In), {});
}
Bytes BuildFile(const std::string& Name) { return ReadFile(std::string(PEI_BUILD_DIR) + "/" + Name); }
Bytes ProbeFile(const std::string& Name) { return ReadFile(std::string(PEI_FIRMWARE_TEST_DIR) + "/" + Name); }

// What a run publishes: statuses, HOB list and status codes.
struct Outcome {
  DispatchResult Dispatch;
  std::vector<Hob> Hobs;
  std::vector<StatusCodeRecord> Codes;
};

Outcome Publication(Platform& P) {
  Outcome O;
  // Dispatch comes first: the HOBs and status codes are collected once the PEIMs have run.
  O.Dispatch = P.Dispatch();
  O.Hobs = P.Hobs();
  O.Codes = P.StatusCodes();
  return O;
}

// HOBs are compared byte for byte, status codes without Instance and DataAddress. Each size is
// asserted before its loop, so a length mismatch leaves the helper instead of indexing past the
// shorter list.
void ExpectSamePublication(const Outcome& Got, const Outcome& Want) {
  EXPECT_EQ(Got.Dispatch.EntryStatus, Want.Dispatch.EntryStatus);
  ASSERT_EQ(Got.Dispatch.Notifications.size(), Want.Dispatch.Notifications.size());
  for (size_t I = 0; I < Got.Dispatch.Notifications.size(); ++I)
    EXPECT_EQ(Got.Dispatch.Notifications[I].Status, Want.Dispatch.Notifications[I].Status);
  ASSERT_EQ(Got.Hobs.size(), Want.Hobs.size());
  for (size_t I = 0; I < Got.Hobs.size(); ++I) EXPECT_EQ(Got.Hobs[I].Bytes, Want.Hobs[I].Bytes) << "HOB " << I;
  ASSERT_EQ(Got.Codes.size(), Want.Codes.size());
  for (size_t I = 0; I < Got.Codes.size(); ++I) {
    EXPECT_EQ(Got.Codes[I].Type, Want.Codes[I].Type) << "status code " << I;
    EXPECT_EQ(Got.Codes[I].Value, Want.Codes[I].Value) << "status code " << I;
    EXPECT_EQ(Got.Codes[I].CallerId, Want.Codes[I].CallerId) << "status code " << I;
    EXPECT_EQ(Got.Codes[I].Data, Want.Codes[I].Data) << "status code " << I;
  }
}

// The PE32 reference run happens once, on the first call; later form tests in the same process
// reuse its outcome.
const Outcome& PlainRun() {
  static const Outcome O = [] {
    Platform P(std::string(PEI_BUILD_DIR) + "/ErrorLevelPei.efi");
    return Publication(P);
  }();
  return O;
}

// --- The module in each firmware form ---------------------------------------

struct FormCase {
  const char* Name;
  // Called in the test body, so the built file is read when the test runs and not while kForms is
  // initialised.
  std::function<Bytes()> Input;
};

class FirmwareForm : public testing::TestWithParam<FormCase> {};

TEST_P(FirmwareForm, PublishesWhatThePlainImagePublishes) {
  // A lone image is named by its input name, a file by its user-interface section.
  Platform P(LoadFirmwareInput(GetParam().Input(), "ErrorLevelPei"));
  const Outcome Got = Publication(P);
  ASSERT_EQ(Got.Dispatch.Peims.size(), 1u);
  EXPECT_EQ(Got.Dispatch.Peims[0].Name, "ErrorLevelPei");
  ExpectSamePublication(Got, PlainRun());
}

// A flash image whose volume lies 64 KiB in, behind erased flash, and
// erased flash above it up to 4 GiB: the volume lands at 0xFFF00000, the
// address it was built for.
Bytes FlashImage() {
  Bytes Flash(0x10000, 0xFF);
  const Bytes Fv = BuildFile("ErrorLevelPei.fv");
  Flash.insert(Flash.end(), Fv.begin(), Fv.end());
  Flash.resize(0x10000 + (memmap::kFlashWindowEnd - memmap::kDefaultFlashBase), 0xFF);
  return Flash;
}

const FormCase kForms[] = {
    {"Te", [] { return BuildFile("ErrorLevelPei.te"); }},
    {"Ffs", [] { return BuildFile("ErrorLevelPei.ffs"); }},
    {"Volume", [] { return BuildFile("ErrorLevelPei.fv"); }},
    {"FlashImage", FlashImage},
};

INSTANTIATE_TEST_SUITE_P(Forms, FirmwareForm, testing::ValuesIn(kForms),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Named by the file and the offset of the image in it.
TEST(FirmwareBoot, VolumeMappedAtAnotherBaseIsReported) {
  const Bytes Fv = BuildFile("ErrorLevelPei.fv");
  const FlashLayout AtItsBase = LoadFirmwareInput(Fv, "module.fv");
  // The message counts from the start of the volume, so the image's address less the flash base
  // gives the offset it must carry.
  const uint32_t ImageOffset = AtItsBase.Peims.at(0).ImageAddress - AtItsBase.Base;
  char Expected[64];
  std::snprintf(Expected, sizeof Expected, "module.fv: offset 0x%X: PEIM ErrorLevelPei: image linked for", ImageOffset);
  try {
    LoadFirmwareInput(Fv, "module.fv", 0xFFE00000);
    FAIL() << "accepted";
  } catch (const InputError& E) {
    EXPECT_TRUE(std::string(E.what()).starts_with(Expected)) << E.what();
    EXPECT_NE(std::string(E.what()).find("in a flash at 0xFFE00000, its relocations do not match"), std::string::npos)
        << E.what();
  }
}

// The module with its last section grown to 1.5 MiB of zero fill: an image
// larger than the megabyte above the default flash base.
Bytes LargeModule() {
  Bytes B = BuildFile("ErrorLevelPei.efi");
  // The word at 0x3C locates the 4-byte PE signature, which the 20-byte COFF header follows: with
  // 0x80 there, the COFF header is at 0x84 and the optional header at 0x98.
  const uint32_t Coff = Get32(B, 0x3C) + 4, OptionalHeader = Coff + 20;
  // Section headers follow the optional header, whose size is at COFF offset 16, and take 40 bytes
  // each; with three sections (count at offset 2) the last one starts 80 bytes into the table.
  const uint32_t Last = OptionalHeader + Get16(B, Coff + 16) + 40 * (Get16(B, Coff + 2) - 1);
  constexpr uint32_t kGrownSize = 0x180000;
  Put32(B, Last + 8, kGrownSize);                                                        // VirtualSize
  // Last + 12 holds the section's address in the image. The new end is rounded up to 32 bytes: an
  // address of 0x1010 gives 0x181010, so SizeOfImage becomes 0x181020.
  Put32(B, OptionalHeader + 56, (Get32(B, Last + 12) + kGrownSize + 0x1F) & ~0x1Fu);  // SizeOfImage
  return B;
}

TEST(FirmwareBoot, ImageLargerThanAMegabyteRunsBelowTheDefaultBase) {
  const Bytes Large = LargeModule();
  // Rounded up to whole pages, so 0x181020 becomes 0x182000. The mask is written for 4 KiB pages
  // and has to agree with kPageSize.
  const uint64_t Size = (ParseImage(Large, "large.efi").SizeOfImage + memmap::kPageSize - 1) & ~uint64_t(0xFFF);
  // Guards the premise: an image that fitted above the default base would not show that the base
  // moves down.
  ASSERT_GT(Size, memmap::kFlashWindowEnd - memmap::kDefaultFlashBase);
  const FlashLayout Flash = LoadFirmwareInput(Large, "large.efi");
  EXPECT_EQ(Flash.Base, memmap::kFlashWindowEnd - Size);
  Platform P(Flash);
  const DispatchResult R = P.Dispatch();
  EXPECT_EQ(R.EntryStatus, 0u);
  EXPECT_EQ(R.Notifications.size(), 1u);
}

// --- Dispatch order by dependency expressions -------------------------------

// The probe PEIM first in the volume, the module behind it.
FlashLayout TwoPeimFlash() {
  // With the probe first, volume order alone would run it first, so a later run shows its
  // dependency at work.
  const Bytes Fv = BuildFirmwareVolume({{"probe", ProbeFile("DepexProbePei.ffs")}, {"module", BuildFile("ErrorLevelPei.ffs")}},
                                       memmap::kDefaultFlashBase);
  return LoadFirmwareInput(Fv, "two.fv");
}

std::vector<std::string> Order(const DispatchResult& R) {
  std::vector<std::string> Names;
  for (const PeimRun& P : R.Peims) Names.push_back(P.Name);
  return Names;
}

struct OrderCase {
  const char* Name;
  VariablePpiTiming Timing;
  std::vector<std::string> Dispatched;
  std::vector<std::string> Waiting;
};

class DepexOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(DepexOrder, ProbeRunsOnceTheVariablePpiIsInstalled) {
  Scenario S;
  S.VariablePpi = GetParam().Timing;
  Platform P(TwoPeimFlash(), S);
  const DispatchResult R = P.Dispatch();
  EXPECT_EQ(Order(R), GetParam().Dispatched);
  EXPECT_EQ(R.NotDispatched, GetParam().Waiting);
}

// Before keeps the volume order, After lets the module overtake the probe, and with Never the
// module still runs while the probe is listed as not dispatched.
const OrderCase kOrders[] = {
    {"PpiBeforeDispatch", VariablePpiTiming::Before, {"DepexProbePei", "ErrorLevelPei"}, {}},
    {"PpiAfterTheModule", VariablePpiTiming::After, {"ErrorLevelPei", "DepexProbePei"}, {}},
    {"PpiNever", VariablePpiTiming::Never, {"ErrorLevelPei"}, {"DepexProbePei"}},
};

INSTANTIATE_TEST_SUITE_P(Timings, DepexOrder, testing::ValuesIn(kOrders),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(FirmwareBoot, PeimGetsItsFileHeaderAsFileHandle) {
  // The HOB exists only if the probe ran, so this test relies on the default Scenario installing
  // the PPI.
  Platform P(TwoPeimFlash());
  P.Dispatch();
  const auto Hobs = P.Hobs();
  const auto Probe = std::find_if(Hobs.begin(), Hobs.end(), [](const Hob& H) { return H.Name() == kDepexProbeHob; });
  ASSERT_NE(Probe, Hobs.end());
  const auto Payload = Probe->Payload();
  // An FFS file header begins with the file's name GUID, so the 16 bytes copied through the handle
  // must be that name. The size check keeps std::equal inside the payload.
  ASSERT_GE(Payload.size(), 16u);
  EXPECT_TRUE(std::equal(kDepexProbeFile.Bytes.begin(), kDepexProbeFile.Bytes.end(), Payload.begin()));
}

}  // namespace
}  // namespace pei

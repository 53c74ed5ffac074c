// The flash image booted on QEMU's PC from its reset vector, with TCG and
// with KVM: for each variable, our firmware's serial console shows the
// module's messages as the emulated platform's run of the same variable
// formats them, and the error-level HOB the core prints carries the same
// payload. A faulting PEIM ends the boot with the exception line; a PEIM
// whose depex never holds is reported and the boot completes.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ByteOrder.h"
#include "QemuRunner.h"
#include "ToolRunner.h"
#include "VariableStoreDump.h"

namespace pei::testing {
namespace {

using Json = nlohmann::json;

constexpr uint32_t kFvLengthOffset = 0x20;  // FvLength in a volume header

// Puts the NV-storage volume of an NVRAM dump, as it is (deleted copies
// and all), into the flash's NV-storage region.
void PutNvVolume(const std::string& Flash, const std::string& Dump) {
  const auto DumpBytes = ReadBytes(Dump);
  const auto Store = vars::ParseVariableStoreImage(DumpBytes, Dump);
  ASSERT_TRUE(Store.InNvFv) << Dump;
  const uint64_t Length = Get64(DumpBytes, Store.FvOffset + kFvLengthOffset);
  ASSERT_LE(Length, kNvRegionSize);
  PutNvRegion(Flash, {DumpBytes.begin() + Store.FvOffset, DumpBytes.begin() + Store.FvOffset + std::ptrdiff_t(Length)});
}

// Every debug message and assertion of the emulated run, in order, as the
// serial console shows it.
std::vector<std::string> ConsoleTexts(const Json& Run) {
  std::vector<std::string> Texts;
  for (const Json& Code : Run["statusCodes"]) {
    const Json& D = Code["decoded"];
    if (D["kind"] == "debug-message") Texts.push_back(D["text"]);
    if (D["kind"] == "assertion")
      Texts.push_back("ASSERT " + D["file"].get<std::string>() + "(" + std::to_string(D["line"].get<unsigned>()) +
                      "): " + D["condition"].get<std::string>() + "\n");
  }
  return Texts;
}

size_t Count(const std::string& Text, const std::string& Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++N;
  return N;
}

struct VariableCase {
  const char* Name;
  std::vector<std::string> Options;  // the variable options of flash build and run
  const char* NvDump = nullptr;      // an NVRAM fixture put into the flash as it is
};

const VariableCase kVariableCases[] = {
    {"Default", {}},
    {"Preset0", {"--preset", "0"}},
    {"Preset1", {"--preset", "1"}},
    {"Preset2", {"--preset", "2"}},
    {"Preset3", {"--preset", "3"}},
    {"Preset4", {"--preset", "4"}},
    {"PresetOutOfRange", {"--preset", "9"}},
    {"CustomSwitches", {"--levels", "INFO,ERROR,VERBOSE,GCD"}},
    {"NoVariable", {"--no-variable"}},
    {"RecordOf24Bytes", {"--record", "010000000001010000000000000000000000000000000000"}},
    {"NormalStoreWithDeletedCopy", {"--varstore", PEI_NVRAM_DIR "/nvram-normal.bin"}, PEI_NVRAM_DIR "/nvram-normal.bin"},
    {"AuthenticatedStoreWithDeletedCopy", {"--varstore", PEI_NVRAM_DIR "/nvram-auth.bin"}, PEI_NVRAM_DIR "/nvram-auth.bin"},
};

class QemuBoot : public ::testing::TestWithParam<std::tuple<Accel, VariableCase>> {};

TEST_P(QemuBoot, ShowsWhatTheEmulatedPlatformShows) {
  const auto& [A, Case] = GetParam();
  SKIP_WITHOUT_ACCEL(A);
  ScratchDir Dir("qemu-boot");
  std::vector<std::string> Build = {"flash", "build", "--out", Dir / "boot.fd"};
  Build.insert(Build.end(), Case.Options.begin(), Case.Options.end());
  const ToolRun Built = RunTool(Build);
  ASSERT_EQ(Built.ExitCode, 0) << Built.Err;
  if (Case.NvDump) PutNvVolume(Dir / "boot.fd", Case.NvDump);

  std::vector<std::string> Run = Case.Options;
  Run.push_back("--json");
  const ToolRun Emulated = PeiEmuRun(Run);
  ASSERT_EQ(Emulated.ExitCode, 0) << Emulated.Err;
  const Json Want = Json::parse(Emulated.Out);

  const Boot B = BootOnQemu(Dir / "boot.fd", A);
  ASSERT_EQ(B.ExitCode, kPeiComplete) << B.Serial;
  size_t At = 0, Messages = 0;
  for (const std::string& Text : ConsoleTexts(Want)) {
    Messages += Count(Text, "HobErrorLevel : ");
    const size_t Found = B.Serial.find(Text, At);
    ASSERT_NE(Found, std::string::npos) << "no \"" << Text << "\" after offset " << At << " of:\n" << B.Serial;
    At = Found + Text.size();
  }
  EXPECT_EQ(Count(B.Serial, "HobErrorLevel : "), Messages) << B.Serial;
  EXPECT_EQ(ErrorLevelHobLines(B.Serial), ErrorLevelHobLines(Want)) << B.Serial;
}

INSTANTIATE_TEST_SUITE_P(Variables, QemuBoot,
                         ::testing::Combine(::testing::Values(Accel::Tcg, Accel::Kvm), ::testing::ValuesIn(kVariableCases)),
                         [](const auto& Info) {
                           return AccelName(std::get<0>(Info.param)) + "_" + std::get<1>(Info.param).Name;
                         });

// Boots the default variable with one more PEIM in the volume.
Boot BootWithPeim(const std::string& Ffs, Accel A, const ScratchDir& Dir) {
  const ToolRun Built = RunTool({"flash", "build", "--out", Dir / "boot.fd", "--add-ffs", Ffs});
  EXPECT_EQ(Built.ExitCode, 0) << Built.Err;
  return BootOnQemu(Dir / "boot.fd", A);
}

class QemuBootPeims : public ::testing::TestWithParam<Accel> {};

TEST_P(QemuBootPeims, AFaultingPeimEndsTheBootWithTheExceptionLine) {
  SKIP_WITHOUT_ACCEL(GetParam());
  ScratchDir Dir("qemu-fault");
  const Boot B = BootWithPeim(PEI_BUILD_DIR "/Tests/Peims/FaultPei.ffs", GetParam(), Dir);
  EXPECT_EQ(B.ExitCode, kException) << B.Serial;
  EXPECT_NE(B.Serial.find("EXCEPTION vector 0x06 (#UD) error code 0x00000000 EIP 0x"), std::string::npos) << B.Serial;
  EXPECT_EQ(B.Serial.find("PEI phase complete"), std::string::npos) << B.Serial;
}

TEST_P(QemuBootPeims, APeimWhoseDepexNeverHoldsIsReportedAndTheBootCompletes) {
  SKIP_WITHOUT_ACCEL(GetParam());
  ScratchDir Dir("qemu-depex");
  const Boot B = BootWithPeim(PEI_BUILD_DIR "/Tests/Peims/NeverDispatchedPei.ffs", GetParam(), Dir);
  EXPECT_EQ(B.ExitCode, kPeiComplete) << B.Serial;
  EXPECT_NE(B.Serial.find("PEIM C0FFEE02-5A1B-4C2D-8E3F-102938475602 (NeverDispatchedPei) not dispatched: its dependency "
                          "expression never held"),
            std::string::npos)
      << B.Serial;
  EXPECT_NE(B.Serial.find("HobErrorLevel : 0x8800004F\n"), std::string::npos) << B.Serial;
}

// A PEIM that reports every conversion, flag and width the module's records
// can carry, an assertion, and malformed records: the firmware's listener
// shows each message and assertion as the host's formatter does.
TEST_P(QemuBootPeims, TheListenerFormatsEveryRecordAsTheHostFormatterDoes) {
  SKIP_WITHOUT_ACCEL(GetParam());
  ScratchDir Dir("qemu-listener");
  const Boot B = BootWithPeim(PEI_BUILD_DIR "/Tests/Peims/ListenerProbePei.ffs", GetParam(), Dir);
  EXPECT_EQ(B.ExitCode, kPeiComplete) << B.Serial;
  const ToolRun Emulated = PeiEmuRun({PEI_BUILD_DIR "/Tests/Peims/ListenerProbePei.efi", "--json"});
  ASSERT_EQ(Emulated.ExitCode, 0) << Emulated.Err;
  const auto Texts = ConsoleTexts(Json::parse(Emulated.Out));
  ASSERT_GT(Texts.size(), 15u);
  // The probe's reports follow the module's line.
  size_t At = B.Serial.find("Loading PEIM 2D7C4B19-6E3A-4F85-9B20-C1A8E5F3D064");
  ASSERT_NE(At, std::string::npos) << B.Serial;
  for (const std::string& Text : Texts) {
    const size_t Found = B.Serial.find(Text, At);
    ASSERT_NE(Found, std::string::npos) << "no \"" << Text << "\" after offset " << At << " of:\n" << B.Serial;
    At = Found + Text.size();
  }
}

// Without the exit device the firmware halts at the end: QEMU stays up
// (halted, not reset: -no-reboot would end it) until the timeout.
TEST_P(QemuBootPeims, WithoutTheExitDeviceTheFirmwareHalts) {
  SKIP_WITHOUT_ACCEL(GetParam());
  constexpr int kTimedOut = 124;
  const Boot B = BootOnQemu(PEI_BUILD_DIR "/ErrorLevelPei.fd", GetParam(), false, 3);
  EXPECT_EQ(B.ExitCode, kTimedOut) << B.Serial;
  EXPECT_NE(B.Serial.find("HobErrorLevel : 0x8800004F\nHOB list at "), std::string::npos) << B.Serial;
  // Nothing of the firmware's after its last line: QEMU's own line on the timeout's signal at most.
  const size_t End = B.Serial.find("PEI phase complete\n");
  ASSERT_NE(End, std::string::npos) << B.Serial;
  const std::string After = B.Serial.substr(End + std::strlen("PEI phase complete\n"));
  EXPECT_TRUE(After.empty() || After.starts_with("qemu-system-i386: terminating on signal")) << After;
}

INSTANTIATE_TEST_SUITE_P(Accelerators, QemuBootPeims, ::testing::Values(Accel::Tcg, Accel::Kvm),
                         [](const auto& Info) { return AccelName(Info.param); });

}  // namespace
}  // namespace pei::testing

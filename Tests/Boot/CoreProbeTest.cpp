// The PEI core held to its promises on QEMU, with TCG and KVM: an image with
// one of the core probe PEIMs (Tests/Peims/CoreProbe*.cpp) added boots to
// the end, and the probe's summary line says that none of its checks failed.
// The image of the services probe also carries a PEIM for each case of a
// table of dependency expressions (that hold, that never hold, that are
// malformed): the dispatcher starts the first kind, and names the others at
// the end of the phase as the core prints them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>

#include "Firmware/Ffs.h"
#include "Firmware/FfsFormat.h"
#include "Guid.h"
#include "QemuRunner.h"
#include "ToolRunner.h"

namespace pei::testing {
namespace {

// --- Dependency expressions ------------------------------------------------------------

constexpr Guid kVariablePpi = guids::ReadOnlyVariable2Ppi;                         // VariablePei installs it
constexpr Guid kNobodysPpi = MakeGuid("5C0E7A3F-2B9D-4F46-8A17-C3604DE291FF");     // nobody installs it
constexpr Guid kProbeStatePpi = MakeGuid("5C0E7A31-2B9D-4F46-8A17-C3604DE29105");  // CoreProbe.cpp's kStateGuid

// An expression written as words: BEFORE AFTER PUSH AND OR NOT TRUE FALSE
// END; V, N, P the GUIDs of the variable PPI, nobody's PPI and the probe's
// state PPI (V/4: V's first 4 bytes only); xHH a byte; WORD*N repeats it.
std::vector<uint8_t> Assemble(const std::string& Text) {
  static const std::pair<const char*, uint8_t> kOpcodes[] = {
      {"BEFORE", ffs::kDepexBefore}, {"AFTER", ffs::kDepexAfter}, {"PUSH", ffs::kDepexPush},
      {"AND", ffs::kDepexAnd},       {"OR", ffs::kDepexOr},       {"NOT", ffs::kDepexNot},
      {"TRUE", ffs::kDepexTrue},     {"FALSE", ffs::kDepexFalse}, {"END", ffs::kDepexEnd}};
  std::vector<uint8_t> Bytes;
  std::istringstream Words(Text);
  for (std::string Word; Words >> Word;) {
    int Repeat = 1;
    if (const size_t Star = Word.find('*'); Star != std::string::npos) {
      Repeat = std::stoi(Word.substr(Star + 1));
      Word.resize(Star);
    }
    std::vector<uint8_t> One;
    const auto Op =
        std::find_if(std::begin(kOpcodes), std::end(kOpcodes), [&](const auto& O) { return Word == O.first; });
    if (Op != std::end(kOpcodes)) {
      One = {Op->second};
    } else if (Word[0] == 'x') {
      One = {static_cast<uint8_t>(std::stoi(Word.substr(1), nullptr, 16))};
    } else {
      const Guid& G = Word[0] == 'V' ? kVariablePpi : Word[0] == 'N' ? kNobodysPpi : kProbeStatePpi;
      const size_t Length = Word.size() > 2 && Word[1] == '/' ? std::stoul(Word.substr(2)) : kGuidSize;
      One.assign(G.Bytes.begin(), G.Bytes.begin() + Length);
    }
    for (int I = 0; I < Repeat; ++I) Bytes.insert(Bytes.end(), One.begin(), One.end());
  }
  return Bytes;
}

// A sound expression of Size bytes (at least 2): TRUE (TRUE AND)... [NOT] END.
std::vector<uint8_t> Placeholder(size_t Size) {
  std::vector<uint8_t> Bytes = {ffs::kDepexTrue};
  while (Bytes.size() + 2 < Size) Bytes.insert(Bytes.end(), {ffs::kDepexTrue, ffs::kDepexAnd});
  if (Bytes.size() + 1 < Size) Bytes.push_back(ffs::kDepexNot);
  Bytes.push_back(ffs::kDepexEnd);
  return Bytes;
}

enum class Outcome { Started, NeverHeld, Malformed };

struct DepexCase {
  const char* Name;        // the PEIM's user-interface name
  const char* Expression;  // nullptr: no dependency section
  Outcome Want;
  bool AfterTheProbe = false;  // started in a later pass than CoreProbePei
};

// In this order in the volume, ahead of CoreProbePei.
const DepexCase kDepexCases[] = {
    {"DepexTrue", "TRUE END", Outcome::Started},
    {"DepexFalse", "FALSE END", Outcome::NeverHeld},
    {"DepexInstalled", "PUSH V END", Outcome::Started},
    {"DepexNotOfAbsent", "PUSH N NOT END", Outcome::Started},
    {"DepexOrOneInstalled", "PUSH N PUSH V OR END", Outcome::Started},
    {"DepexAndOneAbsent", "PUSH V PUSH N AND END", Outcome::NeverHeld},
    {"DepexBeforeAlone", "BEFORE V END", Outcome::Started},  // ordering hints alone count as TRUE
    {"DepexAfterAlone", "AFTER N END", Outcome::Started},
    {"DepexAfterInside", "PUSH V AFTER V AND END", Outcome::Malformed},
    {"DepexNoEnd", "PUSH V", Outcome::Malformed},
    {"DepexTwoValuesLeft", "TRUE TRUE END", Outcome::Malformed},
    {"DepexAndOfOne", "TRUE AND END", Outcome::Malformed},
    {"DepexUnknownOpcode", "x0A END", Outcome::Malformed},
    {"DepexEndNotLast", "TRUE END TRUE", Outcome::Malformed},
    {"DepexCutGuid", "PUSH V/4", Outcome::Malformed},
    {"DepexStackOf64", "TRUE*64 AND*63 END", Outcome::Started},  // the evaluator's stack holds 64
    {"DepexStackOf65", "TRUE*65 AND*64 END", Outcome::Malformed},
    {"DepexWaitsForTheProbe", "PUSH P END", Outcome::Started, true},
    {"NoDepex", nullptr, Outcome::Started},
};

std::string CaseGuid(size_t Index) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "5C0E7A33-2B9D-4F46-8A17-C3604DE291%02zX", Index);
  return Text;
}

std::vector<uint8_t> CaseFile(size_t Index, const std::vector<uint8_t>* Depex, const std::vector<uint8_t>& Te) {
  std::vector<std::vector<uint8_t>> Sections;
  if (Depex) Sections.push_back(MakeSection(ffs::kSectionPeiDepex, *Depex));
  Sections.push_back(MakeSection(ffs::kSectionTe, Te));
  Sections.push_back(MakeUserInterfaceSection(kDepexCases[Index].Name));
  return AssembleFfsFile(*Guid::Parse(CaseGuid(Index)), ffs::kTypePeim, Sections);
}

// A file the tool packs as it is, and the bytes that replace it in the
// image: the tool refuses malformed expressions, so each case goes in with
// a sound one of the same size first.
struct Swap {
  std::vector<uint8_t> Packed, Real;
};

// Writes the case files into Dir, adds them to the flash build's options
// and returns the swaps that put their real expressions in.
std::vector<Swap> AddDepexCases(const ScratchDir& Dir, std::vector<std::string>& Build) {
  // The image of every case: NeverDispatchedPei's, whose entry only returns.
  const std::vector<uint8_t> Te = ReadBytes(PEI_BUILD_DIR "/Tests/Peims/NeverDispatchedPei.te");
  std::vector<Swap> Swaps;
  for (size_t I = 0; I < std::size(kDepexCases); ++I) {
    const std::string Path = Dir / (std::string(kDepexCases[I].Name) + ".ffs");
    if (kDepexCases[I].Expression == nullptr) {
      WriteBytes(Path, CaseFile(I, nullptr, Te));
    } else {
      const std::vector<uint8_t> Real = Assemble(kDepexCases[I].Expression);
      const std::vector<uint8_t> Sound = Placeholder(Real.size());
      Swaps.push_back({CaseFile(I, &Sound, Te), CaseFile(I, &Real, Te)});
      WriteBytes(Path, Swaps.back().Packed);
    }
    Build.insert(Build.end(), {"--add-ffs", Path});
  }
  return Swaps;
}

void ApplySwaps(const std::string& Image, const std::vector<Swap>& Swaps) {
  std::vector<uint8_t> Bytes = ReadBytes(Image);
  for (const Swap& S : Swaps) {
    const auto At = std::search(Bytes.begin(), Bytes.end(), S.Packed.begin(), S.Packed.end());
    ASSERT_NE(At, Bytes.end()) << "a case file is not in the image as packed";
    ASSERT_EQ(std::search(At + 1, Bytes.end(), S.Packed.begin(), S.Packed.end()), Bytes.end());
    std::copy(S.Real.begin(), S.Real.end(), At);
  }
  WriteBytes(Image, Bytes);
}

void ExpectDepexOutcomes(const std::string& Serial) {
  const size_t ProbeLoaded = Serial.find("Loading PEIM 5C0E7A30-2B9D-4F46-8A17-C3604DE29101 (CoreProbePei) at ");
  ASSERT_NE(ProbeLoaded, std::string::npos);
  for (size_t I = 0; I < std::size(kDepexCases); ++I) {
    const DepexCase& C = kDepexCases[I];
    SCOPED_TRACE(C.Name);
    const std::string Peim = "PEIM " + CaseGuid(I) + " (" + C.Name + ")";
    const size_t Loaded = Serial.find("Loading " + Peim + " at ");
    const size_t Passed = Serial.find(Peim + " not dispatched: ");
    switch (C.Want) {
      case Outcome::Started:
        EXPECT_NE(Loaded, std::string::npos);
        EXPECT_EQ(Passed, std::string::npos);
        if (C.AfterTheProbe) EXPECT_GT(Loaded, ProbeLoaded);
        break;
      case Outcome::NeverHeld:
        EXPECT_EQ(Loaded, std::string::npos);
        EXPECT_NE(Serial.find(Peim + " not dispatched: its dependency expression never held\n"), std::string::npos);
        break;
      case Outcome::Malformed:
        EXPECT_EQ(Loaded, std::string::npos);
        EXPECT_NE(Serial.find(Peim + " not dispatched: its dependency expression is malformed\n"), std::string::npos);
        break;
    }
  }
}

// --- The probes ----------------------------------------------------------------------------

struct ProbeCase {
  const char* Name;
  const char* Peim;   // Tests/Peims/<Peim>.ffs
  const char* Probe;  // the name its lines start with
  bool WithDepexCases;
  const char* NotOnKvm;  // why the case runs on TCG only
};

const ProbeCase kProbes[] = {
    {"Services", "CoreProbePei", "CoreProbe", true, nullptr},
    {"Tables", "CoreProbeTablesPei", "CoreProbeTables", false, nullptr},
    {"Memory", "CoreProbeMemoryPei", "CoreProbeMemory", false,
     "the HOB list the core prints at the end, free memory filled with HOBs, is half a megabyte of console output: "
     "90 s where KVM emulates every instruction; the memory bound does not depend on the accelerator"},
};

// The console up to the HOB list (which may be long), for failure messages.
std::string Head(const std::string& Serial) { return Serial.substr(0, Serial.find("HOB list at ")); }

class CoreProbeBoot : public ::testing::TestWithParam<std::tuple<Accel, ProbeCase>> {};

TEST_P(CoreProbeBoot, NoCheckFailsAndTheBootCompletes) {
  const auto& [A, Probe] = GetParam();
  SKIP_WITHOUT_ACCEL(A);
  if (A == Accel::Kvm && Probe.NotOnKvm) GTEST_SKIP() << "TCG only: " << Probe.NotOnKvm;
  ScratchDir Dir("core-probe");
  std::vector<std::string> Build = {"flash", "build", "--out", Dir / "boot.fd"};
  const std::vector<Swap> Swaps = Probe.WithDepexCases ? AddDepexCases(Dir, Build) : std::vector<Swap>{};
  Build.insert(Build.end(), {"--add-ffs", std::string(PEI_BUILD_DIR "/Tests/Peims/") + Probe.Peim + ".ffs"});
  const ToolRun Built = RunTool(Build);
  ASSERT_EQ(Built.ExitCode, 0) << Built.Err;
  ApplySwaps(Dir / "boot.fd", Swaps);
  if (HasFatalFailure()) return;

  const Boot B = BootOnQemu(Dir / "boot.fd", A);
  EXPECT_EQ(B.ExitCode, kPeiComplete) << Head(B.Serial);
  EXPECT_NE(B.Serial.find("\nPEI phase complete\n"), std::string::npos) << Head(B.Serial);
  const std::regex Summary(std::string(Probe.Probe) + ": [0-9]+ checks, 0 failed");
  std::vector<std::string> Summaries, Failures;
  std::istringstream Lines(B.Serial);
  for (std::string Line; std::getline(Lines, Line);) {
    if (!Line.starts_with(std::string(Probe.Probe) + ": ")) continue;
    (Line.starts_with(std::string(Probe.Probe) + ": FAILED ") ? Failures : Summaries).push_back(Line);
  }
  EXPECT_TRUE(Failures.empty()) << Head(B.Serial);
  ASSERT_EQ(Summaries.size(), 1u) << Head(B.Serial);
  EXPECT_TRUE(std::regex_match(Summaries[0], Summary)) << Summaries[0];
  if (Probe.WithDepexCases) ExpectDepexOutcomes(B.Serial);
}

INSTANTIATE_TEST_SUITE_P(Probes, CoreProbeBoot,
                         ::testing::Combine(::testing::Values(Accel::Tcg, Accel::Kvm), ::testing::ValuesIn(kProbes)),
                         [](const auto& Info) {
                           return AccelName(std::get<0>(Info.param)) + "_" + std::get<1>(Info.param).Name;
                         });

}  // namespace
}  // namespace pei::testing

// Runs the shipped ErrorLevelPei image in the emulated PEI phase and decodes
// what it reports: debug message records and assertion records. The fixture
// itself, image paths, status-code constants and the GUID HOB lookup come from
// the platform's fixture.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "Guid.h"
#include "PlatformFixture.h"

namespace pei::test {

constexpr uint32_t kStatusCodeHeaderSize = 20;

inline Guid ModuleFileGuid() {
  std::ifstream In(PEI_BUILD_DIR "/ErrorLevelPei.guid");
  std::string Text;
  In >> Text;
  auto G = Guid::Parse(Text);
  EXPECT_TRUE(G.has_value()) << "file GUID of the build: '" << Text << "'";
  return G.value_or(Guid{});
}

inline std::vector<uint8_t> Bytes32(std::initializer_list<uint32_t> Values) {
  std::vector<uint8_t> Out(4 * Values.size());
  for (size_t I = 0; I < Values.size(); I++) Put32(Out, 4 * I, Values.begin()[I]);
  return Out;
}

// The extended-data record behind the 20-byte EFI_STATUS_CODE_DATA header.
inline std::vector<uint8_t> RecordData(const StatusCodeRecord& R) {
  if (R.Data.size() < kStatusCodeHeaderSize) return {};
  return {R.Data.begin() + kStatusCodeHeaderSize, R.Data.end()};
}

inline Guid HeaderType(const StatusCodeRecord& R) {
  Guid G;
  if (R.Data.size() >= kStatusCodeHeaderSize) std::copy(R.Data.begin() + 4, R.Data.begin() + 20, G.Bytes.begin());
  return G;
}

struct MessageRecord {
  uint32_t ErrorLevel = 0;
  std::vector<uint8_t> Arguments;  // the 96-byte argument area
  std::string Format;
  size_t Size = 0;  // the reported size
};

inline std::optional<MessageRecord> AsMessage(const StatusCodeRecord& R) {
  if (R.Type != kDebugCodeType || HeaderType(R) != guids::StatusCodeDataTypeDebug) return std::nullopt;
  auto Data = RecordData(R);
  if (Data.size() < 105) return std::nullopt;
  MessageRecord M;
  M.ErrorLevel = Get32(Data, 0);
  M.Arguments.assign(Data.begin() + 4, Data.begin() + 100);
  M.Format = std::string(reinterpret_cast<const char*>(Data.data() + 100));
  M.Size = Data.size();
  return M;
}

struct AssertionRecord {
  uint32_t Line = 0;
  std::string File;
  std::string Condition;
  size_t Size = 0;
};

inline std::optional<AssertionRecord> AsAssertion(const StatusCodeRecord& R) {
  if (R.Type != kAssertionType || R.Value != kAssertionValue) return std::nullopt;
  auto Data = RecordData(R);
  if (Data.size() < 34) return std::nullopt;
  AssertionRecord A;
  A.Line = Get32(Data, 20);
  A.File = std::string(reinterpret_cast<const char*>(Data.data() + 32));
  size_t DescriptionAt = 32 + A.File.size() + 1;
  if (DescriptionAt < Data.size()) A.Condition = std::string(reinterpret_cast<const char*>(Data.data() + DescriptionAt));
  A.Size = Data.size();
  return A;
}

inline std::vector<MessageRecord> Messages(const Platform& P) {
  std::vector<MessageRecord> Out;
  for (const auto& R : P.StatusCodes())
    if (auto M = AsMessage(R)) Out.push_back(*M);
  return Out;
}

inline std::vector<AssertionRecord> Assertions(const Platform& P) {
  std::vector<AssertionRecord> Out;
  for (const auto& R : P.StatusCodes())
    if (auto A = AsAssertion(R)) Out.push_back(*A);
  return Out;
}

// The source line on which Marker appears in File, relative to the
// repository root; 0 when it does not.
inline uint32_t SourceLineOf(const std::string& File, const std::string& Marker) {
  std::ifstream In(std::string(PEI_SOURCE_DIR "/") + File);
  std::string Line;
  for (uint32_t Number = 1; std::getline(In, Line); Number++)
    if (Line.find(Marker) != std::string::npos) return Number;
  return 0;
}

// Where a check lies in its source: the line quoting its condition text, or
// for a failed status check, the line of the status check itself.
inline std::string CheckMarker(const std::string& Condition) {
  if (Condition == "!EFI_ERROR (Status)") return "ASSERT_EFI_ERROR";
  return "\"" + Condition + "\"";
}

// Assertion reports carry the repository-relative path, the real line of the
// check and the exact condition text.
inline ::testing::AssertionResult ReportedAssertion(const Platform& P, const std::string& File,
                                                   const std::string& Condition) {
  uint32_t Line = SourceLineOf(File, CheckMarker(Condition));
  for (const auto& A : Assertions(P))
    if (A.File == File && A.Condition == Condition) {
      if (A.Line == Line) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "\"" << Condition << "\" reported at line " << A.Line
                                           << ", the check is on line " << Line;
    }
  auto Failure = ::testing::AssertionFailure() << "no assertion \"" << Condition << "\" from " << File
                                               << "; reported:";
  for (const auto& A : Assertions(P)) Failure << " [" << A.File << "(" << A.Line << "): " << A.Condition << "]";
  return Failure;
}

// The error-level HOBs (GUID-extension HOBs named like the variable's GUID).
inline std::vector<Hob> ErrorLevelHobs(const Platform& P) { return GuidHobs(P, guids::DebugMessageConfig); }

inline uint32_t PublishedMask(const Hob& H) { return Get32(H.Payload(), 0); }

// The platform fixture, always around the shipped image.
class ModuleTest : public PlatformFixture {
 protected:
  // Not yet dispatched.
  Platform& Make(Scenario S = {}) { return Load(ModuleImage(), std::move(S)); }
  // Dispatched; the result is also kept in Dispatched.
  DispatchResult Boot(Scenario S = {}) {
    PlatformFixture::Boot(ModuleImage(), std::move(S));
    return Dispatched;
  }
  // Calls a module function by name and returns EAX.
  uint32_t Call(std::string_view Name, const std::vector<uint32_t>& Args) {
    if (!Emu) Make();
    return Emu->Call(Name, Args).Eax;
  }
};

}  // namespace pei::test

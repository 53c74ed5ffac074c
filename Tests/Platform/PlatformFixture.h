// Test support for anything that runs an image on the emulated PEI platform:
// paths of the built images, a fixture that boots an image in one line, and
// domain assertions (statuses by name, status codes, HOBs).
//
//   class MyTest : public pei::test::PlatformFixture {};
//   TEST_F(MyTest, Something) {
//     Boot(pei::test::ModuleImage());
//     ExpectStatus(Dispatched.EntryStatus, pei::status::Success);
//     ExpectStatusCode(*Emu, pei::test::kDebugCodeType, pei::test::kDebugCodeValue);
//   }
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "ByteOrder.h"
#include "Platform.h"

#ifndef PEI_BUILD_DIR
#error "PEI_BUILD_DIR must name the build folder"
#endif

namespace pei::test {

inline std::string BuildPath(std::string_view Relative) { return std::string(PEI_BUILD_DIR) + "/" + std::string(Relative); }
inline std::string ModuleImage() { return BuildPath("ErrorLevelPei.efi"); }
inline std::string ProbeImage() { return BuildPath("Tests/Peims/PlatformProbePei.efi"); }

// Status-code types and values of the module's reports.
inline constexpr uint32_t kDebugCodeType = 0x00000003;
inline constexpr uint32_t kDebugCodeValue = 0x03050000;
inline constexpr uint32_t kAssertionType = 0x90000002;
inline constexpr uint32_t kAssertionValue = 0x03050007;

// "EFI_INVALID_PARAMETER (0x80000002)" for readable failures.
inline std::string StatusName(uint32_t Status) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {0x00000000, "EFI_SUCCESS"},          {0x80000002, "EFI_INVALID_PARAMETER"},
      {0x80000003, "EFI_UNSUPPORTED"},      {0x80000005, "EFI_BUFFER_TOO_SMALL"},
      {0x80000006, "EFI_NOT_READY"},        {0x80000007, "EFI_DEVICE_ERROR"},
      {0x80000009, "EFI_OUT_OF_RESOURCES"}, {0x8000000E, "EFI_NOT_FOUND"},
      {0x8000000F, "EFI_ACCESS_DENIED"},    {0xA0000002, "EFI_NOT_AVAILABLE_YET"}};
  for (const auto& [Value, Name] : kNames)
    if (Value == Status) return std::string(Name) + " (" + Hex32(Status) + ")";
  return Hex32(Status);
}

inline ::testing::AssertionResult IsStatus(uint32_t Actual, uint32_t Expected) {
  if (Actual == Expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "returned " << StatusName(Actual) << ", expected " << StatusName(Expected);
}

// One line per status code, for failure messages.
inline std::string DescribeStatusCodes(const std::vector<StatusCodeRecord>& Records) {
  std::string Text;
  for (const auto& R : Records)
    Text += "\n  type " + Hex32(R.Type) + " value " + Hex32(R.Value) + " instance " + Hex(R.Instance) + " data " +
            std::to_string(R.Data.size()) + " bytes";
  return Records.empty() ? "no status codes" : "status codes:" + Text;
}

inline ::testing::AssertionResult ReportedStatusCode(const Platform& P, uint32_t Type, uint32_t Value) {
  for (const auto& R : P.StatusCodes())
    if (R.Type == Type && R.Value == Value) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no status code type " << Hex32(Type) << " value " << Hex32(Value) << "; "
                                       << DescribeStatusCodes(P.StatusCodes());
}

// The GUID HOBs named Name, in list order.
inline std::vector<Hob> GuidHobs(const Platform& P, const Guid& Name) {
  std::vector<Hob> Found;
  for (const Hob& H : P.Hobs())
    if (H.Name() == Name) Found.push_back(H);
  return Found;
}

// Exactly one GUID HOB named Name, whose payload begins with Payload.
inline ::testing::AssertionResult HobListHolds(const Platform& P, const Guid& Name, std::span<const uint8_t> Payload) {
  const auto Found = GuidHobs(P, Name);
  if (Found.size() != 1)
    return ::testing::AssertionFailure() << Found.size() << " GUID HOBs named " << Name.ToString() << ", expected 1";
  const auto Have = Found[0].Payload();
  if (Have.size() < Payload.size() || !std::equal(Payload.begin(), Payload.end(), Have.begin()))
    return ::testing::AssertionFailure() << "GUID HOB " << Name.ToString() << " has another payload ("
                                         << Have.size() << " bytes)";
  return ::testing::AssertionSuccess();
}

// The Expect* forms report at the caller's line.
inline void ExpectStatus(uint32_t Actual, uint32_t Expected, std::source_location L = std::source_location::current()) {
  if (auto R = IsStatus(Actual, Expected); !R) ADD_FAILURE_AT(L.file_name(), L.line()) << R.message();
}
inline void ExpectStatus(const CallResult& Actual, uint32_t Expected,
                         std::source_location L = std::source_location::current()) {
  ExpectStatus(Actual.Eax, Expected, L);
}
inline void ExpectStatusCode(const Platform& P, uint32_t Type, uint32_t Value,
                             std::source_location L = std::source_location::current()) {
  if (auto R = ReportedStatusCode(P, Type, Value); !R) ADD_FAILURE_AT(L.file_name(), L.line()) << R.message();
}
inline void ExpectHob(const Platform& P, const Guid& Name, std::span<const uint8_t> Payload,
                      std::source_location L = std::source_location::current()) {
  if (auto R = HobListHolds(P, Name, Payload); !R) ADD_FAILURE_AT(L.file_name(), L.line()) << R.message();
}

// Builds a platform around an image and dispatches it.
class PlatformFixture : public ::testing::Test {
 protected:
  Platform& Boot(const std::string& Image, Scenario S = {}) {
    Emu = std::make_unique<Platform>(Image, std::move(S));
    Dispatched = Emu->Dispatch();
    return *Emu;
  }
  // Builds without dispatching (for tests that call functions by name).
  Platform& Load(const std::string& Image, Scenario S = {}) {
    Emu = std::make_unique<Platform>(Image, std::move(S));
    return *Emu;
  }

  std::unique_ptr<Platform> Emu;
  DispatchResult Dispatched;
};

}  // namespace pei::test

// The host's model of the mapping and its console listener against the real
// module in the emulated PEI phase: for many random records, the HOB the
// module publishes and the message it reports are what the tool predicts.
#include <gtest/gtest.h>

#include <random>

#include "ByteOrder.h"
#include "ConsoleFormatter.h"
#include "DebugConfig.h"
#include "Platform.h"

namespace pei {
namespace {

// Random records: sizes around 23 (shorter ones zero-extended, longer ones
// refused), CustomMode and switches often zero so both modes are covered.
std::vector<uint8_t> RandomRecord(std::mt19937& Random) {
  std::uniform_int_distribution<int> Size(0, 26), Byte(0, 255), Coin(0, 3);
  std::vector<uint8_t> Record(static_cast<size_t>(Size(Random)));
  for (auto& B : Record) B = static_cast<uint8_t>(Coin(Random) == 0 ? 0 : Byte(Random));
  if (Record.size() > 4 && Coin(Random) < 2) Record[4] = 0;
  if (!Record.empty() && Coin(Random) < 2) Record[0] = static_cast<uint8_t>(Byte(Random) % 6);
  return Record;
}

std::optional<uint32_t> PublishedHob(const Platform& P) {
  for (const auto& H : P.Hobs())
    if (H.Name() == guids::DebugMessageConfig && H.Payload().size() >= 4)
      return Get32(H.Payload(), 0);
  return std::nullopt;
}

TEST(ModuleAgreement, HostModelPredictsHobAndConsoleLineOverRandomRecords) {
  std::mt19937 Random(20261223);
  for (int Run = 0; Run < 100; ++Run) {
    auto Record = RandomRecord(Random);
    Scenario S;
    S.Variables = VariableStore{};
    S.Variables->Set({guids::DebugMessageConfig, DebugMessageConfigName, config::RecordAttributes, Record});
    Platform P(PEI_MODULE_IMAGE, S);
    std::vector<std::string> Lines;
    P.AddStatusCodeListener([&](const StatusCodeRecord& R, const GuestMemoryReader& Reader) {
      Lines.push_back(console::FormatStatusCode(R, Reader));
    });
    P.Dispatch();
    auto Expected = config::PublishedMask(Record);
    SCOPED_TRACE(config::ToHex(Record));
    ASSERT_EQ(PublishedHob(P), Expected);
    if (!Expected) continue;
    char Line[64];
    std::snprintf(Line, sizeof Line, "[INFO|ERROR|WARN] HobErrorLevel : 0x%X", *Expected);
    EXPECT_EQ(Lines, std::vector<std::string>{Line});
  }
}

}  // namespace
}  // namespace pei

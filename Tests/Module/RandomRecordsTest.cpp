// Seeded random records through the real image: the mask the module publishes
// equals an independent model of the mapping, for records of 23 bytes and of
// other sizes (shorter ones read as zero-extended, longer ones refused).
#include <random>

#include "ModuleFixture.h"

namespace pei::test {
namespace {

// The mapping, written from the record's table: presets 0 to 4, or one bit
// per non-zero switch byte at offsets 5 to 21.
std::optional<uint32_t> ModelMask(const std::vector<uint8_t>& Stored) {
  if (Stored.size() > 23) return std::nullopt;  // GetVariable: buffer too small
  std::vector<uint8_t> R = Stored;
  R.resize(23, 0);
  if (R[4] == 0) {
    switch (R[0]) {
      case 0: return 0x8800004F;
      case 1: return 0x00000040;
      case 2: return 0x80000000;
      case 3: return 0x00000002;
      case 4: return 0xFFFFFFCF;
      default: return 0;
    }
  }
  const uint32_t Bits[17] = {0x1,    0x2,     0x4,     0x8,     0x40,     0x80,     0x100,    0x400,     0x1000,
                             0x4000, 0x10000, 0x20000, 0x80000, 0x100000, 0x200000, 0x400000, 0x80000000};
  uint32_t Mask = 0;
  for (int I = 0; I < 17; I++)
    if (R[5 + I]) Mask |= Bits[I];
  return Mask;
}

std::vector<uint8_t> RandomRecord(std::mt19937& Random, size_t Size) {
  std::uniform_int_distribution<int> Byte(0, 255), Coin(0, 3);
  std::vector<uint8_t> R(Size);
  for (auto& B : R) B = Coin(Random) == 0 ? 0 : static_cast<uint8_t>(Byte(Random));
  if (Size > 4 && Coin(Random) < 2) R[4] = 0;                             // preset mode half the time
  if (Size > 0 && Coin(Random) < 2) R[0] = static_cast<uint8_t>(Byte(Random) % 7);  // mostly defined presets
  return R;
}

TEST_F(ModuleTest, TenThousandRandomRecordsPublishTheModelMask) {
  Boot();
  std::mt19937 Random(0x23122026);
  std::uniform_int_distribution<int> SizeChoice(0, 9);
  // The platform's budget is for everything run on it; each record's run adds its share.
  constexpr uint64_t kBudgetPerRun = 100'000;
  for (int Run = 0; Run < 10000; Run++) {
    Emu->Current().InstructionBudget += kBudgetPerRun;
    int Choice = SizeChoice(Random);
    size_t Size = Choice < 7 ? 23 : Choice == 7 ? static_cast<size_t>(Random() % 23) : 24 + Random() % 8;
    auto Record = RandomRecord(Random, Size);
    Emu->Current().Variables = VariableStore::WithDebugMessageConfig(Record);
    Emu->ReplaceHobs({});
    uint32_t Status = Call("OnReadOnlyVariableReady", {0, 0, 0});
    auto Hobs = ErrorLevelHobs(*Emu);
    auto Expected = ModelMask(Record);
    if (!Expected) {
      ASSERT_EQ(Status, 0x80000005u) << "run " << Run;
      ASSERT_TRUE(Hobs.empty());
      continue;
    }
    ASSERT_EQ(Status, 0u) << "run " << Run;
    ASSERT_EQ(Hobs.size(), 1u) << "run " << Run;
    ASSERT_EQ(PublishedMask(Hobs[0]), *Expected) << "run " << Run << " size " << Size;
  }
}

}  // namespace
}  // namespace pei::test

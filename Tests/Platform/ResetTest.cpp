// A reset writes back only what the run changed, yet leaves the HOB region
// as a fresh platform has it: the list byte for byte, and zeros past its end
// whatever a former list, the module's own HOB or a host write left there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "MemoryMap.h"
#include "PlatformFixture.h"

namespace pei::test {
namespace {

std::vector<uint8_t> Filler(size_t Size, uint8_t Value) { return std::vector<uint8_t>(Size, Value); }

std::vector<std::vector<uint8_t>> LongList() {
  return {MakeHob(0x0003, Filler(400, 0x5A)), MakeHob(0x0003, Filler(1000, 0xA5))};
}
std::vector<std::vector<uint8_t>> ShortList() { return {MakeHob(0x0003, Filler(16, 0x11))}; }

struct Case {
  std::string Name;
  std::vector<std::vector<uint8_t>> First;  // the HOBs the platform is made with
  std::vector<std::vector<uint8_t>> Next;   // those of the scenario it is reset to
  // After the reset, before the region is read; on the fresh platform
  // without the run or the write (whose bytes must not stay).
  std::function<void(Platform&)> Then = [](Platform&) {};
  std::function<void(Platform&)> FreshThen = Then;
};

void PrintTo(const Case& C, std::ostream* Out) { *Out << C.Name; }

Scenario WithHobs(std::vector<std::vector<uint8_t>> Hobs) {
  Scenario S;
  S.ExtraHobs = std::move(Hobs);
  return S;
}

std::vector<uint8_t> Region(const Platform& P) { return P.Read(memmap::kHobBase, Scenario{}.HobRegionSize); }

class ResetHobRegion : public ::testing::TestWithParam<Case> {};

TEST_P(ResetHobRegion, IsAFreshPlatformsByteForByte) {
  const Case& C = GetParam();
  Platform Reused(ModuleImage(), WithHobs(C.First));
  Reused.Dispatch();  // the module adds its HOB behind the list
  Reused.Reset(WithHobs(C.Next));
  C.Then(Reused);
  Platform Fresh(ModuleImage(), WithHobs(C.Next));
  C.FreshThen(Fresh);
  const std::vector<uint8_t> Got = Region(Reused), Want = Region(Fresh);
  const auto Differs = std::mismatch(Got.begin(), Got.end(), Want.begin());
  EXPECT_TRUE(Differs.first == Got.end()) << "first differing byte at HOB region offset "
                                          << (Differs.first - Got.begin());
}

void Replace(Platform& P) { P.ReplaceHobs(ShortList(), false); }

// A run, then a list without an end marker: behind the new list lie the
// former one's bytes and the module's HOB, none of which may stay.
void DispatchThenReplace(Platform& P) {
  P.Dispatch();
  Replace(P);
}

// A host write past the list, then a new one.
void WriteThenReplace(Platform& P) {
  P.Write(memmap::kHobBase + 0x2000, Filler(64, 0xEE));
  Replace(P);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetHobRegion,
    ::testing::Values(Case{"LongListThenShort", LongList(), ShortList()},
                      Case{"LongListThenNone", LongList(), {}},
                      Case{"ShortListThenLong", ShortList(), LongList()},
                      Case{"SameListAgain", LongList(), LongList()},
                      Case{"ReplacedWithoutEndMarkerAfterTheReset", LongList(), LongList(), Replace},
                      Case{"ReplacedAfterARun", LongList(), LongList(), DispatchThenReplace, Replace},
                      Case{"ReplacedAfterAHostWrite", ShortList(), ShortList(), WriteThenReplace, Replace}),
    [](const auto& Info) { return Info.param.Name; });

}  // namespace
}  // namespace pei::test

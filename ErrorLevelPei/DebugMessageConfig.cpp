// The mapping of a DEBUG_MESSAGE_CONFIG record to an error-level mask: one of
// five presets, or one bit per non-zero switch.
#include "ErrorLevelPei.h"

namespace {

constexpr UINT32 kPresetMasks[] = {
    0x8800004Fu,  // 0: the fixed print mask's value
    0x00000040u,  // 1
    0x80000000u,  // 2
    0x00000002u,  // 3
    0xFFFFFFCFu,  // 4
};
constexpr UINTN kPresetCount = sizeof(kPresetMasks) / sizeof(kPresetMasks[0]);

// The mask of all seventeen switches on. Element N of LevelBitEnable adds the
// N-th lowest of its bits: 0x1, 0x2, 0x4, 0x8, 0x40, 0x80, 0x100, 0x400,
// 0x1000, 0x4000, 0x10000, 0x20000, 0x80000, 0x100000, 0x200000, 0x400000,
// 0x80000000.
constexpr UINT32 kAllSwitchBits = 0x807B55CFu;
static_assert(__builtin_popcount(kAllSwitchBits) == kDebugLevelSwitchCount);

}  // namespace

UINT32 ConfigToErrorLevel(const DEBUG_MESSAGE_CONFIG* Config) {
  if (Config->CustomMode == 0) {
    return Config->PresetLevel < kPresetCount ? kPresetMasks[Config->PresetLevel] : 0;
  }
  // One switch per bit of kAllSwitchBits, from the lowest bit up.
  UINT32 Mask = 0;
  const UINT8* Switch = Config->LevelBitEnable;
  for (UINT32 Remaining = kAllSwitchBits; Remaining != 0; Remaining &= Remaining - 1, Switch++) {
    if (*Switch != 0) {
      Mask |= Remaining & (0u - Remaining);  // the lowest bit not yet given out
    }
  }
  return Mask;
}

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

// The bit each element of LevelBitEnable adds, by its position in the mask.
constexpr UINT8 kSwitchBitPositions[kDebugLevelSwitchCount] = {
    0, 1, 2, 3, 6, 7, 8, 10, 12, 14, 16, 17, 19, 20, 21, 22, 31,
};

}  // namespace

UINT32 ConfigToErrorLevel(const DEBUG_MESSAGE_CONFIG* Config) {
  if (Config->CustomMode == 0) {
    return Config->PresetLevel < kPresetCount ? kPresetMasks[Config->PresetLevel] : 0;
  }
  UINT32 Mask = 0;
  for (UINTN Index = 0; Index < kDebugLevelSwitchCount; Index++) {
    if (Config->LevelBitEnable[Index] != 0) {
      Mask |= 1u << kSwitchBitPositions[Index];
    }
  }
  return Mask;
}

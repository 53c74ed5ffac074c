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

// The bit each element of LevelBitEnable adds.
constexpr UINT32 kSwitchBits[kDebugLevelSwitchCount] = {
    0x00000001u, 0x00000002u, 0x00000004u, 0x00000008u, 0x00000040u, 0x00000080u,
    0x00000100u, 0x00000400u, 0x00001000u, 0x00004000u, 0x00010000u, 0x00020000u,
    0x00080000u, 0x00100000u, 0x00200000u, 0x00400000u, 0x80000000u,
};

}  // namespace

UINT32 ConfigToErrorLevel(const DEBUG_MESSAGE_CONFIG* Config) {
  if (Config->CustomMode == 0) {
    return Config->PresetLevel < kPresetCount ? kPresetMasks[Config->PresetLevel] : 0;
  }
  UINT32 Mask = 0;
  for (UINTN Index = 0; Index < kDebugLevelSwitchCount; Index++) {
    if (Config->LevelBitEnable[Index] != 0) {
      Mask |= kSwitchBits[Index];
    }
  }
  return Mask;
}

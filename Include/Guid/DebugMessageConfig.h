// "DebugMessageConfig": the stored debug level configuration, and the
// error-level HOB that hands the resulting mask to the later boot phases.
// One GUID names both the variable's vendor and the HOB.
#pragma once
#include <Uefi.h>

inline constexpr EFI_GUID DEBUG_MESSAGE_CONFIG_GUID = {
    0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}};

constexpr UINTN kDebugLevelSwitchCount = 17;

// 23 bytes, byte-packed. Bytes 1 to 3 and 22 are not interpreted here.
struct DEBUG_MESSAGE_CONFIG {
  UINT8 PresetLevel;  // used only when CustomMode is 0
  UINT8 Reserved1[3];
  UINT8 CustomMode;   // non-zero: the mask comes from LevelBitEnable
  UINT8 LevelBitEnable[kDebugLevelSwitchCount];
  UINT8 Reserved22;
};
static_assert(sizeof(DEBUG_MESSAGE_CONFIG) == 23);
static_assert(__builtin_offsetof(DEBUG_MESSAGE_CONFIG, PresetLevel) == 0);
static_assert(__builtin_offsetof(DEBUG_MESSAGE_CONFIG, CustomMode) == 4);
static_assert(__builtin_offsetof(DEBUG_MESSAGE_CONFIG, LevelBitEnable) == 5);
static_assert(__builtin_offsetof(DEBUG_MESSAGE_CONFIG, Reserved22) == 22);

// Payload of the error-level HOB: the mask in bits 0 to 31, zero above.
struct ERROR_LEVEL_HOB_DATA {
  UINT64 HobErrorLevel;
};
static_assert(sizeof(ERROR_LEVEL_HOB_DATA) == 8);

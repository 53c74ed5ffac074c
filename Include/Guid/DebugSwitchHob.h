// The debug switch HOB, added by a platform module: when the first payload
// byte of the first such HOB is 0, every debug message is suppressed.
#pragma once
#include <Uefi.h>

inline constexpr EFI_GUID DEBUG_SWITCH_HOB_GUID = {
    0x31271B47, 0x5E95, 0x437C, {0xA5, 0x00, 0x48, 0x23, 0x2F, 0x26, 0x0E, 0x88}};

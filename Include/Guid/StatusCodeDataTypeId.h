// Type GUIDs of status-code extended data.
#pragma once
#include <Uefi.h>

// Data of a debug message (DEBUG_MESSAGE_RECORD).
inline constexpr EFI_GUID EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID = {
    0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};
// Data of no more specific type (the assertion record among them).
inline constexpr EFI_GUID EFI_STATUS_CODE_SPECIFIC_DATA_GUID = {
    0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};

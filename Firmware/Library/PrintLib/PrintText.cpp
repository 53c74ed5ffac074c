// The fixed-form texts of PrintLib's %g, %t and %r conversions.
#include "PrintInternal.h"

namespace {

// Status names, indexed by the value (warnings) or by the value without its
// error bit (errors); a null entry is a value without a name.
constexpr const CHAR8* kWarningNames[] = {
    "EFI_SUCCESS",
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
    "EFI_WARN_STALE_DATA",
};
constexpr const CHAR8* kErrorNames[] = {
    NULL,
    "EFI_LOAD_ERROR",
    "EFI_INVALID_PARAMETER",
    "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",
    "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",
    "EFI_TIMEOUT",
    "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",
    "EFI_ABORTED",
    "EFI_ICMP_ERROR",
    "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION",
    "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",
    NULL,
    NULL,
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
    "EFI_COMPROMISED_DATA",
    "EFI_IP_ADDRESS_CONFLICT",
    "EFI_HTTP_ERROR",
};
constexpr UINT32 kErrorBit = 0x80000000u;
constexpr UINT32 kNotAvailableYet = 0xA0000002u;
constexpr const CHAR8* kNotAvailableYetName = "EFI_NOT_AVAILABLE_YET";

constexpr UINTN Count(const auto& Table) { return sizeof(Table) / sizeof(Table[0]); }

UINTN CopyText(const CHAR8* Source, CHAR8* Text) {
  UINTN Length = 0;
  while (Source[Length] != '\0') {
    Text[Length] = Source[Length];
    ++Length;
  }
  return Length;
}

CHAR8 HexDigit(UINT32 Nibble) { return static_cast<CHAR8>(Nibble < 10 ? '0' + Nibble : 'A' + Nibble - 10); }

// Two upper-case hex digits of Byte at Text[At]; returns At + 2.
UINTN PutHexByte(UINT8 Byte, CHAR8* Text, UINTN At) {
  Text[At] = HexDigit(Byte >> 4);
  Text[At + 1] = HexDigit(Byte & 0xF);
  return At + 2;
}

// Value in decimal, at least MinimumDigits (zero-filled), at Text[At];
// returns the position behind it.
UINTN PutDecimal(UINT32 Value, UINTN MinimumDigits, CHAR8* Text, UINTN At) {
  CHAR8 Reversed[10];
  UINTN Count = 0;
  do {
    Reversed[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count < MinimumDigits) Reversed[Count++] = '0';
  while (Count != 0) Text[At++] = Reversed[--Count];
  return At;
}

}  // namespace

UINTN PrintGuidText(const UINT8* Guid, CHAR8* Text) {
  // Data1, Data2 and Data3 are little-endian numbers; Data4 is shown byte by
  // byte. The dashes follow bytes 3, 5, 7 and 9 of the registry form's order.
  constexpr UINT8 kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  UINTN At = 0;
  for (UINTN Index = 0; Index < 16; ++Index) {
    if (Index == 4 || Index == 6 || Index == 8 || Index == 10) Text[At++] = '-';
    At = PutHexByte(Guid[kOrder[Index]], Text, At);
  }
  return At;
}

UINTN PrintTimeText(const UINT8* Time, CHAR8* Text) {
  UINTN At = PutDecimal(Time[2], 2, Text, 0);
  Text[At++] = '/';
  At = PutDecimal(Time[3], 2, Text, At);
  Text[At++] = '/';
  At = PutDecimal(static_cast<UINT32>(Time[0] | (Time[1] << 8)), 4, Text, At);
  Text[At++] = ' ';
  Text[At++] = ' ';
  At = PutDecimal(Time[4], 2, Text, At);
  Text[At++] = ':';
  return PutDecimal(Time[5], 2, Text, At);
}

UINTN PrintStatusText(UINT32 Status, CHAR8* Text) {
  if (Status < Count(kWarningNames)) return CopyText(kWarningNames[Status], Text);
  if (Status == kNotAvailableYet) return CopyText(kNotAvailableYetName, Text);
  const UINT32 Code = Status & ~kErrorBit;
  if ((Status & kErrorBit) != 0 && Code < Count(kErrorNames) && kErrorNames[Code] != NULL) {
    return CopyText(kErrorNames[Code], Text);
  }
  Text[0] = '0';
  Text[1] = 'x';
  UINTN At = 2;
  for (INT32 Shift = 24; Shift >= 0; Shift -= 8) At = PutHexByte(static_cast<UINT8>(Status >> Shift), Text, At);
  return At;
}

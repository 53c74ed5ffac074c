// The fixed-form texts of PrintLib's %g, %t and %r conversions.
#include <StatusNames.h>

#include "PrintInternal.h"

namespace {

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
  if (const CHAR8* Name = status_names::Find(Status)) return CopyText(Name, Text);
  Text[0] = '0';
  Text[1] = 'x';
  UINTN At = 2;
  for (INT32 Shift = 24; Shift >= 0; Shift -= 8) At = PutHexByte(static_cast<UINT8>(Status >> Shift), Text, At);
  return At;
}

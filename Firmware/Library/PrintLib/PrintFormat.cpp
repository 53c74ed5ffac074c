// The formatting engine of PrintLib: one pass over the format, values taken
// from a PrintArguments source, text written into a bounded buffer. It is the
// firmware's twin of the host's console formatter (Tool/Console), item for
// item, so a debug message reads the same on QEMU's COM1 as in `pei-emu run`.
#include <Library/PrintLib.h>

#include "PrintInternal.h"

namespace {

// --- Output ------------------------------------------------------------------

// The buffer being filled: characters beyond its room are counted as lost
// (Truncated) and dropped; one byte always stays for the NUL.
class Sink {
 public:
  Sink(CHAR8* Buffer, UINTN Size) : Buffer(Buffer), Size(Size) {}

  void Put(CHAR8 Character) {
    if (Length + 1 < Size) {
      Buffer[Length++] = Character;
    } else {
      Truncated = true;
    }
  }
  void Repeat(CHAR8 Character, UINTN Count) {
    for (UINTN Index = 0; Index < Count && !Truncated; ++Index) Put(Character);
  }
  void Append(const CHAR8* Text, UINTN Count) {
    for (UINTN Index = 0; Index < Count; ++Index) Put(Text[Index]);
  }
  PrintResult Finish(PrintError Error) {
    if (Size != 0) Buffer[Length] = '\0';
    return {Length, Truncated, Error};
  }

 private:
  CHAR8* Buffer;
  UINTN Size;
  UINTN Length = 0;
  bool Truncated = false;
};

// --- One "%" item ------------------------------------------------------------

struct Item {
  bool Left = false;
  bool Plus = false;
  bool Space = false;
  bool Zero = false;
  bool Comma = false;
  bool Long = false;
  INT32 Width = -1;      // -1: none given
  INT32 Precision = -1;  // -1: none given
  CHAR8 Conversion = 0;  // 0: the format ended inside the item
};

INT32 Clamped(INT32 Number) { return Number > kPrintMaxFieldWidth ? kPrintMaxFieldWidth : Number; }

// A "*": the next 32-bit value as width (negative: left-justified) or as
// precision (negative: none).
void TakeStar(Item& It, bool InPrecision, UINT32 Raw) {
  const INT32 Value = static_cast<INT32>(Raw);
  if (InPrecision) {
    It.Precision = Value < 0 ? -1 : Clamped(Value);
    return;
  }
  It.Left = It.Left || Value < 0;
  const INT64 Magnitude = Value < 0 ? -static_cast<INT64>(Value) : Value;
  It.Width = Magnitude > kPrintMaxFieldWidth ? kPrintMaxFieldWidth : static_cast<INT32>(Magnitude);
}

// Scans the item behind the "%" before Format[At]; At ends behind its
// conversion character, or on the format's NUL. False when a "*" has no value.
bool ScanItem(const CHAR8* Format, UINTN& At, PrintArguments& Arguments, Item& It) {
  bool InPrecision = false;
  for (; Format[At] != '\0'; ++At) {
    const CHAR8 Character = Format[At];
    INT32& Number = InPrecision ? It.Precision : It.Width;
    if (Character == '-') {
      It.Left = true;
    } else if (Character == '+') {
      It.Plus = true;
    } else if (Character == ' ') {
      It.Space = true;
    } else if (Character == ',') {
      It.Comma = true;
    } else if (Character == '.') {
      InPrecision = true;
      It.Precision = 0;
    } else if (Character == '0' && !InPrecision && It.Width < 0) {
      It.Zero = true;
    } else if (Character >= '0' && Character <= '9') {
      Number = Clamped((Number < 0 ? 0 : Number) * 10 + (Character - '0'));
    } else if (Character == 'l' || Character == 'L') {
      It.Long = true;
    } else if (Character == '*') {
      UINT32 Value;
      if (!Arguments.Next32(Value)) return false;
      TakeStar(It, InPrecision, Value);
    } else {
      It.Conversion = Character;
      ++At;
      return true;
    }
  }
  return true;
}

bool IsKnownConversion(CHAR8 Character) {
  for (const CHAR8* Known = "%diuxXpcasSgtr"; *Known != '\0'; ++Known) {
    if (*Known == Character) return true;
  }
  return false;
}

// Spaces that bring a body of Length characters to the item's width.
UINTN PadCount(UINTN Length, const Item& It) {
  if (It.Width < 0 || Length >= static_cast<UINTN>(It.Width)) return 0;
  return static_cast<UINTN>(It.Width) - Length;
}

void PadBefore(Sink& Out, UINTN Length, const Item& It) {
  if (!It.Left) Out.Repeat(' ', PadCount(Length, It));
}

void PadAfter(Sink& Out, UINTN Length, const Item& It) {
  if (It.Left) Out.Repeat(' ', PadCount(Length, It));
}

// A short body built in full first (a GUID, a time, a status name, a
// character), then placed in its field.
void EmitPadded(Sink& Out, const CHAR8* Body, UINTN Length, const Item& It) {
  PadBefore(Out, Length, It);
  Out.Append(Body, Length);
  PadAfter(Out, Length, It);
}

// --- Integers ----------------------------------------------------------------

// Digits of Magnitude in Radix (10 or 16), most significant first, into
// Digits (at least 20 bytes); returns their count. Decimal digits come from
// 16-bit steps of long division, so no 64-bit division helper is needed.
UINTN ToDigits(UINT64 Magnitude, UINT32 Radix, bool UpperCase, CHAR8* Digits) {
  const CHAR8* DigitSet = UpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  CHAR8 Reversed[20];
  UINTN Count = 0;
  do {
    UINT32 Remainder;
    if (Radix == 16) {
      Remainder = static_cast<UINT32>(Magnitude) & 0xF;
      Magnitude >>= 4;
    } else {
      UINT64 Quotient = 0;
      Remainder = 0;
      for (INT32 Shift = 48; Shift >= 0; Shift -= 16) {
        const UINT32 Part = (Remainder << 16) | (static_cast<UINT32>(Magnitude >> Shift) & 0xFFFF);
        Quotient = (Quotient << 16) | (Part / 10);
        Remainder = Part % 10;
      }
      Magnitude = Quotient;
    }
    Reversed[Count++] = DigitSet[Remainder];
  } while (Magnitude != 0);
  for (UINTN Index = 0; Index < Count; ++Index) Digits[Index] = Reversed[Count - 1 - Index];
  return Count;
}

// Sign, zero fill, digits (with the precision's leading zeros, grouped by
// thousands when "," is given for decimal), in the item's field.
void EmitInteger(Sink& Out, UINT64 Magnitude, bool Negative, bool Signed, UINT32 Radix, bool UpperCase,
                 const Item& It) {
  CHAR8 Digits[20];
  const UINTN DigitCount = ToDigits(Magnitude, Radix, UpperCase, Digits);
  const UINTN Leading = It.Precision >= 0 && DigitCount < static_cast<UINTN>(It.Precision)
                            ? static_cast<UINTN>(It.Precision) - DigitCount
                            : 0;
  const UINTN Plain = Leading + DigitCount;
  const bool Grouped = It.Comma && Radix == 10;
  const UINTN Written = Plain + (Grouped ? (Plain - 1) / 3 : 0);

  CHAR8 Sign = 0;
  if (Negative) {
    Sign = '-';
  } else if (Signed && It.Plus) {
    Sign = '+';
  } else if (Signed && It.Space) {
    Sign = ' ';
  }
  const UINTN SignLength = Sign != 0 ? 1 : 0;
  UINTN Fill = 0;
  if (It.Zero && !It.Left && It.Precision < 0 && It.Width > 0 && SignLength + Written < static_cast<UINTN>(It.Width)) {
    Fill = static_cast<UINTN>(It.Width) - SignLength - Written;
  }
  const UINTN Length = SignLength + Fill + Written;

  PadBefore(Out, Length, It);
  if (Sign != 0) Out.Put(Sign);
  Out.Repeat('0', Fill);
  for (UINTN Index = 0; Index < Plain; ++Index) {
    if (Grouped && Index != 0 && (Plain - Index) % 3 == 0) Out.Put(',');
    Out.Put(Index < Leading ? '0' : Digits[Index - Leading]);
  }
  PadAfter(Out, Length, It);
}

// --- Characters and strings --------------------------------------------------

// A UCS-2 character as UTF-8 (a lone surrogate half as "?"); returns the
// byte count (1..3). A NUL gives no byte.
UINTN ToUtf8(UINT16 Character, CHAR8* Bytes) {
  if (Character == 0) return 0;
  if (Character < 0x80) {
    Bytes[0] = static_cast<CHAR8>(Character);
    return 1;
  }
  if (Character < 0x800) {
    Bytes[0] = static_cast<CHAR8>(0xC0 | (Character >> 6));
    Bytes[1] = static_cast<CHAR8>(0x80 | (Character & 0x3F));
    return 2;
  }
  if (Character >= 0xD800 && Character <= 0xDFFF) {
    Bytes[0] = '?';
    return 1;
  }
  Bytes[0] = static_cast<CHAR8>(0xE0 | (Character >> 12));
  Bytes[1] = static_cast<CHAR8>(0x80 | ((Character >> 6) & 0x3F));
  Bytes[2] = static_cast<CHAR8>(0x80 | (Character & 0x3F));
  return 3;
}

// A string argument in memory: Address, its character width (1 ASCII, 2
// UCS-2) and the most characters to read.
struct MemoryString {
  UINT32 Address;
  UINTN CharacterSize;
  UINTN Limit;

  // The character at Index; false for a null string or when its address
  // would wrap past 4 GiB. Nothing is read, and nothing checked, for a
  // precision of 0.
  bool Read(UINTN Index, UINT16& Character) const {
    const UINT32 Offset = static_cast<UINT32>(Index * CharacterSize);
    if (Address == 0 || Address + Offset < Address || Address + Offset + (CharacterSize - 1) < Address) return false;
    const UINT8* Bytes = PrintAddress(Address + Offset);
    Character = CharacterSize == 1 ? Bytes[0] : static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8));
    return true;
  }

  // The bytes the string takes once sent (UTF-8 for UCS-2), up to its NUL or
  // Limit characters. An unbounded string (Limit kPrintMaxStringLength)
  // without NUL is an error.
  PrintError Measure(UINTN& Length) const {
    Length = 0;
    for (UINTN Index = 0; Index < Limit; ++Index) {
      UINT16 Character;
      if (!Read(Index, Character)) return PrintError::BadPointer;
      if (Character == 0) return PrintError::None;
      CHAR8 Bytes[3];
      Length += CharacterSize == 1 ? 1 : ToUtf8(Character, Bytes);
    }
    return Limit == kPrintMaxStringLength ? PrintError::Unterminated : PrintError::None;
  }

  // Sends what Measure counted (which has checked every read).
  void Emit(Sink& Out) const {
    for (UINTN Index = 0; Index < Limit; ++Index) {
      UINT16 Character;
      Read(Index, Character);
      if (Character == 0) return;
      if (CharacterSize == 1) {
        Out.Put(static_cast<CHAR8>(Character));
      } else {
        CHAR8 Bytes[3];
        Out.Append(Bytes, ToUtf8(Character, Bytes));
      }
    }
  }
};

PrintError EmitString(Sink& Out, UINT32 Address, UINTN CharacterSize, const Item& It) {
  const MemoryString String{Address, CharacterSize,
                            It.Precision >= 0 ? static_cast<UINTN>(It.Precision) : kPrintMaxStringLength};
  UINTN Length;
  const PrintError Error = String.Measure(Length);
  if (Error != PrintError::None) return Error;
  PadBefore(Out, Length, It);
  String.Emit(Out);
  PadAfter(Out, Length, It);
  return PrintError::None;
}

// Sixteen bytes a %g or %t argument points at; false for a null pointer or
// one whose bytes would wrap past 4 GiB.
bool ReadBlock(UINT32 Address, UINT8* Block) {
  if (Address == 0 || Address + 15 < Address) return false;
  const UINT8* Bytes = PrintAddress(Address);
  for (UINTN Index = 0; Index < 16; ++Index) Block[Index] = Bytes[Index];
  return true;
}

// --- Conversions -------------------------------------------------------------

// The value of a conversion that takes one 32-bit, or with "l" a 64-bit, one.
bool NextValue(PrintArguments& Arguments, bool Wide, UINT64& Value) {
  if (Wide) return Arguments.Next64(Value);
  UINT32 Narrow;
  const bool Present = Arguments.Next32(Narrow);
  Value = Narrow;
  return Present;
}

// "l"/"L" makes the value of p X x d u 64 bits wide; every other value is 32.
bool TakesWideValue(const Item& It) {
  switch (It.Conversion) {
    case 'p':
    case 'X':
    case 'x':
    case 'd':
    case 'u':
      return It.Long;
    default:
      return false;
  }
}

PrintError EmitItem(Sink& Out, const Item& It, PrintArguments& Arguments) {
  UINT64 Value;
  const bool Wide = TakesWideValue(It);
  if (It.Conversion == '%') {
    Out.Put('%');
    return PrintError::None;
  }
  if (!NextValue(Arguments, Wide, Value)) return PrintError::ArgumentMissing;
  const UINT32 Low = static_cast<UINT32>(Value);
  CHAR8 Body[40];
  UINT8 Block[16];
  switch (It.Conversion) {
    case 'd':
    case 'i': {
      const INT64 Signed = Wide ? static_cast<INT64>(Value) : static_cast<INT32>(Low);
      const UINT64 Magnitude = Signed < 0 ? ~static_cast<UINT64>(Signed) + 1 : static_cast<UINT64>(Signed);
      EmitInteger(Out, Magnitude, Signed < 0, true, 10, false, It);
      return PrintError::None;
    }
    case 'u':
      EmitInteger(Out, Value, false, false, 10, false, It);
      return PrintError::None;
    case 'x':
    case 'X':
      EmitInteger(Out, Value, false, false, 16, It.Conversion == 'X', It);
      return PrintError::None;
    case 'p': {
      Item Pointer = It;
      Pointer.Precision = Wide ? 16 : 8;
      EmitInteger(Out, Value, false, false, 16, true, Pointer);
      return PrintError::None;
    }
    case 'c':
      EmitPadded(Out, Body, ToUtf8(static_cast<UINT16>(Low), Body), It);
      return PrintError::None;
    case 'a':
      return EmitString(Out, Low, 1, It);
    case 's':
    case 'S':
      return EmitString(Out, Low, 2, It);
    case 'g':
      if (!ReadBlock(Low, Block)) return PrintError::BadPointer;
      EmitPadded(Out, Body, PrintGuidText(Block, Body), It);
      return PrintError::None;
    case 't':
      if (!ReadBlock(Low, Block)) return PrintError::BadPointer;
      EmitPadded(Out, Body, PrintTimeText(Block, Body), It);
      return PrintError::None;
    case 'r':
      EmitPadded(Out, Body, PrintStatusText(Low, Body), It);
      return PrintError::None;
    default:
      return PrintError::None;
  }
}

}  // namespace

PrintResult PrintFormat(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, PrintArguments& Arguments) {
  Sink Out(Buffer, BufferSize);
  UINTN At = 0;
  while (Format[At] != '\0') {
    if (Format[At] != '%') {
      Out.Put(Format[At++]);
      continue;
    }
    const UINTN Start = At++;
    Item It;
    if (!ScanItem(Format, At, Arguments, It)) return Out.Finish(PrintError::ArgumentMissing);
    if (!IsKnownConversion(It.Conversion)) {
      Out.Append(Format + Start, At - Start);  // shown as written: it takes no value
      continue;
    }
    const PrintError Error = EmitItem(Out, It, Arguments);
    if (Error != PrintError::None) return Out.Finish(Error);
  }
  return Out.Finish(PrintError::None);
}

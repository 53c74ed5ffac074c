// Text formatting of the firmware: printf-like formats for its own console
// lines, and the one conversion engine that the status-code listener also
// runs over the module's packed debug-message arguments.
//
// Conversions, with flags "-" "+" " " "0" ",", width and precision (each may
// be "*", taken as a 32-bit value ahead of the item's own) and "l"/"L":
//   %d %i  signed decimal (%ld 64-bit; %i is always 32-bit)
//   %u     unsigned decimal       %x %X  hex, lower / upper case
//   %p     pointer: 8 upper-case hex digits, 16 with "l"
//   %c     a CHAR16 (passed as 32 bits), sent as UTF-8
//   %a     an ASCII string        %s %S  a UCS-2 string, sent as UTF-8
//   %g     an EFI_GUID*, upper-case registry form
//   %t     an EFI_TIME* as "MM/DD/YYYY  HH:MM"
//   %r     an EFI_STATUS by name ("EFI_NOT_FOUND"; unknown ones as 0x%08X)
//   %%     a percent sign
// "," groups decimal digits by thousands. "l"/"L" widens p X x d u to 64
// bits; every other value is 32 bits. An item with an unknown conversion, or
// cut off by the end of the format, is copied as written.
// Strings are read up to their NUL: at most the precision, else at most
// kPrintMaxStringLength characters (a longer one is an error, as is a null
// pointer to a string, GUID or time). Widths and precisions above
// kPrintMaxFieldWidth are taken as kPrintMaxFieldWidth.
#pragma once
#include <Uefi.h>

inline constexpr UINTN kPrintMaxStringLength = 4096;
inline constexpr INT32 kPrintMaxFieldWidth = 4096;
// The stack buffer of one SerialPrint call (and of one listener line).
inline constexpr UINTN kPrintLineBufferSize = 512;
// Ends a line cut short by the buffer: the text that fits, then this.
inline constexpr const CHAR8* kPrintTruncationMarker = "[truncated]\n";

// The formatted text of Format into Buffer, NUL-terminated, cut to fit
// BufferSize. Returns the number of characters written (the NUL not
// counted); 0 and nothing written when BufferSize is 0. An argument the
// engine cannot read (a null string pointer) ends the text with "<bad argument>".
UINTN AsciiFormat(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...);
UINTN AsciiFormatVa(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, __builtin_va_list Arguments);

// Formats into a kPrintLineBufferSize stack buffer and sends it to COM1
// through SerialPortLib ("\n" goes out as "\r\n"). A text that does not fit
// is sent cut, followed by kPrintTruncationMarker. The port must have been
// initialized (SerialPortInitialize).
VOID SerialPrint(const CHAR8* Format, ...);

// --- The engine, for formatters with arguments of their own ----------------

// Where a format's values come from, in format order: the variable arguments
// of a call, or an argument area packed as the module packs its debug
// messages (32 bits per value, 64 for "l"/"L" with p X x d u, little-endian,
// from the area's first byte on).
class PrintArguments {
 public:
  static PrintArguments FromVaList(__builtin_va_list* List);
  static PrintArguments FromPacked(const VOID* Area, UINTN AreaSize);

  // False, with Value 0, when a packed area has no room left for it.
  bool Next32(UINT32& Value);
  bool Next64(UINT64& Value);

 private:
  PrintArguments() = default;
  __builtin_va_list* List = NULL;
  const UINT8* Area = NULL;
  UINTN AreaSize = 0;
  UINTN At = 0;
};

enum class PrintError : UINT8 {
  None,
  ArgumentMissing,   // a value lies beyond the packed area
  BadPointer,        // a null (or wrapping) string, GUID or time pointer
  Unterminated,      // a string without NUL within kPrintMaxStringLength
};

struct PrintResult {
  UINTN Length;      // characters in the buffer, its NUL not counted
  bool Truncated;    // the text was longer than the buffer could take
  PrintError Error;  // formatting stopped at the item that failed
};

// The engine: Format (NUL-terminated) with values from Arguments, into
// Buffer (NUL-terminated whenever BufferSize > 0). On an error the buffer
// holds the text up to the failing item.
PrintResult PrintFormat(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, PrintArguments& Arguments);

// Sends Length characters of a formatted line to COM1; when Truncated, the
// truncation marker after them.
VOID PrintSendLine(const CHAR8* Text, UINTN Length, bool Truncated);

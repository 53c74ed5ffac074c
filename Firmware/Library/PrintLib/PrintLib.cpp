// PrintLib's entry points for the firmware's own text: formatting into a
// caller's buffer, and one bounded line to COM1.
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>

namespace {

// What AsciiFormat puts where an argument could not be read.
constexpr const CHAR8* kBadArgumentMarker = "<bad argument>";

// Appends the marker behind Length characters, within BufferSize (with the
// NUL); returns the new length.
UINTN AppendBadArgumentMarker(CHAR8* Buffer, UINTN BufferSize, UINTN Length) {
  for (const CHAR8* Marker = kBadArgumentMarker; *Marker != '\0' && Length + 1 < BufferSize; ++Marker) {
    Buffer[Length++] = *Marker;
  }
  Buffer[Length] = '\0';
  return Length;
}

}  // namespace

UINTN AsciiFormatVa(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, __builtin_va_list Arguments) {
  if (BufferSize == 0) return 0;
  __builtin_va_list Copy;
  __builtin_va_copy(Copy, Arguments);
  PrintArguments Source = PrintArguments::FromVaList(&Copy);
  const PrintResult Result = PrintFormat(Buffer, BufferSize, Format, Source);
  __builtin_va_end(Copy);
  if (Result.Error != PrintError::None) return AppendBadArgumentMarker(Buffer, BufferSize, Result.Length);
  return Result.Length;
}

UINTN AsciiFormat(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
  __builtin_va_list Arguments;
  __builtin_va_start(Arguments, Format);
  const UINTN Length = AsciiFormatVa(Buffer, BufferSize, Format, Arguments);
  __builtin_va_end(Arguments);
  return Length;
}

VOID PrintSendLine(const CHAR8* Text, UINTN Length, bool Truncated) {
  SerialPortWrite(Text, Length);
  if (Truncated) SerialPortWriteString(kPrintTruncationMarker);
}

VOID SerialPrint(const CHAR8* Format, ...) {
  CHAR8 Line[kPrintLineBufferSize];
  __builtin_va_list Arguments;
  __builtin_va_start(Arguments, Format);
  PrintArguments Source = PrintArguments::FromVaList(&Arguments);
  PrintResult Result = PrintFormat(Line, sizeof(Line), Format, Source);
  __builtin_va_end(Arguments);
  if (Result.Error != PrintError::None) {
    Result.Length = AppendBadArgumentMarker(Line, sizeof(Line), Result.Length);
  }
  PrintSendLine(Line, Result.Length, Result.Truncated);
}

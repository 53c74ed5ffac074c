// The PEI core's status-code listener on COM1: a debug message as its text,
// an assertion as one ASSERT line, anything else as one short line (the
// forms are listed in StatusCodeListenerLib.h). Records are read only within
// the size their header declares, byte by byte (they need not be aligned).
#include <Guid/StatusCodeDataTypeId.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>
#include <Library/StatusCodeListenerLib.h>

namespace {

// EFI_STATUS_CODE_DATA: HeaderSize u16 @0, Size u16 @2, Type GUID @4.
constexpr UINTN kDataHeaderSize = sizeof(EFI_STATUS_CODE_DATA);
constexpr UINTN kDataSizeOffset = 2;

// DEBUG_MESSAGE_RECORD, as the module's debug library packs it:
// ErrorLevel u32 @0, the argument area @4 (96 bytes), the format @100.
constexpr UINTN kDebugArgumentsOffset = 4;
constexpr UINTN kDebugArgumentsSize = 96;
constexpr UINTN kDebugFormatOffset = 100;

// DEBUG_ASSERT_RECORD: LineNumber u32 @20, file name @32, condition behind
// it; the smallest has two empty strings.
constexpr UINTN kAssertLineOffset = 20;
constexpr UINTN kAssertFileOffset = 32;
constexpr UINTN kAssertMinimumSize = kAssertFileOffset + 2;
constexpr EFI_STATUS_CODE_VALUE kAssertionValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

// The longest string an ASSERT line asks for: more than a line can hold, so
// a longer one is cut with the truncation marker, never read to its end.
constexpr UINTN kAssertStringLimit = kPrintLineBufferSize;

constexpr const CHAR8* kMalformedData = "[malformed status code data]\n";
constexpr const CHAR8* kMalformedDebug = "[malformed debug record]\n";
constexpr const CHAR8* kMalformedAssertion = "[malformed assertion record]\n";

UINT16 Read16(const UINT8* Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }

UINT32 Read32(const UINT8* Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) |
         (static_cast<UINT32>(Bytes[2]) << 16) | (static_cast<UINT32>(Bytes[3]) << 24);
}

bool IsGuid(const EFI_GUID& Actual, const EFI_GUID& Expected) {
  const UINT8* Left = reinterpret_cast<const UINT8*>(&Actual);
  const UINT8* Right = reinterpret_cast<const UINT8*>(&Expected);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (Left[Index] != Right[Index]) return false;
  }
  return true;
}

// The offset of the first NUL in Bytes[From, Size), or Size when none.
UINTN FindNul(const UINT8* Bytes, UINTN From, UINTN Size) {
  for (UINTN Index = From; Index < Size; ++Index) {
    if (Bytes[Index] == 0) return Index;
  }
  return Size;
}

UINTN AtMost(UINTN Value, UINTN Limit) { return Value < Limit ? Value : Limit; }

// A debug message: its format applied to its packed arguments, sent as is.
VOID ShowDebugMessage(const UINT8* Record, UINTN Size) {
  if (Size <= kDebugFormatOffset || FindNul(Record, kDebugFormatOffset, Size) == Size) {
    SerialPortWriteString(kMalformedDebug);
    return;
  }
  CHAR8 Line[kPrintLineBufferSize];
  PrintArguments Arguments = PrintArguments::FromPacked(Record + kDebugArgumentsOffset, kDebugArgumentsSize);
  const CHAR8* Format = reinterpret_cast<const CHAR8*>(Record + kDebugFormatOffset);
  const PrintResult Result = PrintFormat(Line, sizeof(Line), Format, Arguments);
  if (Result.Error != PrintError::None) {
    SerialPortWriteString(kMalformedDebug);
    return;
  }
  PrintSendLine(Line, Result.Length, Result.Truncated);
}

// An assertion: "ASSERT <file>(<line>): <condition>".
VOID ShowAssertion(const UINT8* Record, UINTN Size) {
  if (Size < kAssertMinimumSize) {
    SerialPortWriteString(kMalformedAssertion);
    return;
  }
  const UINTN FileEnd = FindNul(Record, kAssertFileOffset, Size);
  const UINTN ConditionEnd = FileEnd == Size ? Size : FindNul(Record, FileEnd + 1, Size);
  if (ConditionEnd == Size) {
    SerialPortWriteString(kMalformedAssertion);
    return;
  }
  SerialPrint("ASSERT %.*a(%u): %.*a\n", AtMost(FileEnd - kAssertFileOffset, kAssertStringLimit),
              Record + kAssertFileOffset, Read32(Record + kAssertLineOffset),
              AtMost(ConditionEnd - FileEnd - 1, kAssertStringLimit), Record + FileEnd + 1);
}

// Any other code: "<KIND> 0x<Value> <caller> instance <n>[ data <type> <size> bytes]".
VOID ShowOther(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
               const EFI_STATUS_CODE_DATA* Data) {
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      SerialPrint("PROGRESS 0x%08X ", Value);
      break;
    case EFI_ERROR_CODE:
      SerialPrint("ERROR 0x%08X ", Value);
      break;
    case EFI_DEBUG_CODE:
      SerialPrint("DEBUG 0x%08X ", Value);
      break;
    default:
      SerialPrint("CODE 0x%08X 0x%08X ", Type, Value);
      break;
  }
  if (CallerId != NULL) {
    SerialPrint("%g", CallerId);
  } else {
    SerialPortWriteString("-");
  }
  SerialPrint(" instance %u", Instance);
  if (Data != NULL) {
    const UINT8* Bytes = reinterpret_cast<const UINT8*>(Data);
    SerialPrint(" data %g %u bytes", &Data->Type, Read16(Bytes + kDataSizeOffset));
  }
  SerialPortWriteString("\n");
}

}  // namespace

VOID StatusCodeListenerReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data) {
  if (Data == NULL) {
    ShowOther(Type, Value, Instance, CallerId, Data);
    return;
  }
  const UINT8* Bytes = reinterpret_cast<const UINT8*>(Data);
  const UINTN HeaderSize = Read16(Bytes);
  if (HeaderSize < kDataHeaderSize) {
    SerialPortWriteString(kMalformedData);
    return;
  }
  const UINT8* Record = Bytes + HeaderSize;
  const UINTN Size = Read16(Bytes + kDataSizeOffset);
  const EFI_STATUS_CODE_TYPE Kind = Type & EFI_STATUS_CODE_TYPE_MASK;
  if (Kind == EFI_DEBUG_CODE && IsGuid(Data->Type, EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID)) {
    ShowDebugMessage(Record, Size);
  } else if (Kind == EFI_ERROR_CODE && Value == kAssertionValue &&
             IsGuid(Data->Type, EFI_STATUS_CODE_SPECIFIC_DATA_GUID)) {
    ShowAssertion(Record, Size);
  } else {
    ShowOther(Type, Value, Instance, CallerId, Data);
  }
}

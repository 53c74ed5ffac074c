// Debug messages and assertion reports as status codes. A message is packed
// as its format string and the raw values of its arguments; the listener
// behind the ReportStatusCode service does the formatting.
#include <Guid/StatusCodeDataTypeId.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <PiPei.h>

namespace {

// --- Debug message record --------------------------------------------------
//
// Working buffer, 8-byte aligned:
//   bytes   0..3    not part of the record
//   bytes   4..7    ErrorLevel
//   bytes   8..103  ArgumentArea (values packed from its first byte on)
//   bytes 104..207  FormatString area
//   bytes 208..211  the 4 bytes the reported size reaches beyond the format
constexpr UINTN kMessageBufferUnits = 27;  // 216 bytes, at least 212
constexpr UINTN kRecordOffset = 4;
constexpr UINTN kArgumentAreaOffset = 8;
constexpr UINTN kFormatStringOffset = 104;
constexpr UINTN kArgumentAreaSize = kFormatStringOffset - kArgumentAreaOffset;
// Reported size = format length + 105; at most 208 (a 103-character format).
constexpr UINTN kMessageSizeOverhead = 105;
constexpr UINTN kMaxMessageRecordSize = 208;
static_assert(kMessageBufferUnits * 8 >= kRecordOffset + kMaxMessageRecordSize);
static_assert(kFormatStringOffset + kAsciiCopyDestMax == kRecordOffset + kMaxMessageRecordSize - 4);

// --- Assertion record ------------------------------------------------------
constexpr UINTN kAssertRecordUnits = 25;  // 200 bytes
constexpr UINTN kAssertRecordMax = kAssertRecordUnits * 8;
constexpr UINTN kAssertLineNumberOffset = 20;
constexpr UINTN kAssertFileNameOffset = 32;
constexpr EFI_STATUS_CODE_TYPE kAssertType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr EFI_STATUS_CODE_VALUE kAssertValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
constexpr EFI_STATUS_CODE_VALUE kMessageValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED;

enum class GateRead { Reporting, Quiet };

// The mask in force: the fixed print mask, or 0 when the first debug switch
// HOB's first payload byte is 0. A quiet read that gets no HOB list keeps the
// fixed print mask; one that gets a list from a failing GetHobList uses it.
UINT32 MaskInForce(GateRead Read) {
  VOID* HobList = Read == GateRead::Reporting ? FetchHobList() : PeekHobList();
  if (Read == GateRead::Quiet && HobList == NULL) {
    return kFixedPrintMask;
  }
  const UINT8* SwitchHob = static_cast<const UINT8*>(FindGuidHob(HobList));
  if (SwitchHob != NULL && SwitchHob[sizeof(EFI_HOB_GUID_TYPE)] == 0) {
    return 0;
  }
  return kFixedPrintMask;
}

// Places argument values at BaseListMarker, never past the format area.
class ArgumentPacker {
 public:
  ArgumentPacker(UINT8* ArgumentArea, const CHAR8* FormatString)
      : BaseListMarker(ArgumentArea), FormatString(FormatString) {}

  bool Store(UINT64 Value, UINTN Width) {
    if (!CHECK_ASSERT((CHAR8*)(BaseListMarker + Width) <= FormatString, "(CHAR8 *)BaseListMarker <= FormatString")) {
      return false;
    }
    WriteDwordAt(BaseListMarker, static_cast<UINT32>(Value));
    if (Width > 4) {
      WriteDwordAt(BaseListMarker + 4, static_cast<UINT32>(Value >> 32));
    }
    BaseListMarker += Width;
    return true;
  }

 private:
  UINT8* BaseListMarker;
  const CHAR8* FormatString;
};

// The bytes a conversion character stores: "p", "X", "x", "d" and "u" a
// 64-bit value when the item is marked "l" or "L", a 32-bit one otherwise;
// "s", "S", "a", "g", "t", "c" and "r" a 32-bit value; any other nothing.
UINTN ValueWidth(CHAR8 Conversion, bool Long) {
  switch (Conversion) {
    case 'p':
    case 'X':
    case 'x':
    case 'd':
    case 'u':
      return Long ? 8 : 4;
    case 's':
    case 'S':
    case 'a':
    case 'g':
    case 't':
    case 'c':
    case 'r':
      return 4;
    default:
      return 0;
  }
}

// The characters an item passes over, "." "-" "+" " " and "0" to "9", as bits
// counted from " ": they all lie within 32 characters of it.
constexpr UINT32 kPassedOverBits = (1u << ('.' - ' ')) | (1u << ('-' - ' ')) | (1u << ('+' - ' ')) | 1u |
                                   (0x3FFu << ('0' - ' '));

bool IsPassedOver(CHAR8 Character) {
  UINT32 Offset = static_cast<UINT8>(Character - ' ');
  return Offset < 32 && ((kPassedOverBits >> Offset) & 1) != 0;
}

// Walks the record's copy of the format up to its NUL at End and packs the
// arguments in the order it asks for them. For the walk the NUL is a "%", so
// the search for the next item makes one compare per character; an item that
// reaches End has no conversion character and ends the walk. False when a
// value would not fit (already reported).
bool PackArguments(CHAR8* Format, CHAR8* End, ArgumentPacker& Packer, __builtin_va_list& Arguments) {
  *End = '%';
  const CHAR8* Cursor = Format;
  for (;;) {
    while (*Cursor++ != '%') {
    }
    if (Cursor - 1 == End) {
      return true;
    }
    bool Long = false;
    for (;; Cursor++) {
      CHAR8 Character = *Cursor;
      if (IsPassedOver(Character)) {
        continue;
      }
      if (Character == 'L' || Character == 'l') {
        Long = true;
        continue;
      }
      if (Character == '*') {
        if (!Packer.Store(__builtin_va_arg(Arguments, UINT32), 4)) {
          return false;
        }
        continue;
      }
      break;
    }
    if (Cursor == End) {
      return true;  // an item without conversion ends the walk
    }
    UINTN Width = ValueWidth(*Cursor++, Long);
    if (Width == 0) {
      continue;
    }
    UINT64 Value = Width == 8 ? __builtin_va_arg(Arguments, UINT64) : __builtin_va_arg(Arguments, UINT32);
    if (!Packer.Store(Value, Width)) {
      return false;
    }
  }
}

// Measures, builds and reports the record of a message that passed the gate.
// A frame of its own, entered only after the gate: the record buffer is not
// on the stack while the gate runs, so a report made from inside the gate
// nests in less stack.
__attribute__((noinline)) void ReportMessageRecord(UINT32 ErrorLevel, const CHAR8* Format,
                                                   __builtin_va_list& Arguments) {
  UINTN RecordSize = AsciiLength(Format) + kMessageSizeOverhead;
  if (RecordSize > kMaxMessageRecordSize) {
    return;
  }

  // Every byte of the record is written: the bytes that carry no meaning (the
  // argument area behind the last value, the 4 bytes behind the format's NUL)
  // are cleared, so no stale stack content leaves the module.
  UINT64 Buffer[kMessageBufferUnits];
  UINT8* Bytes = reinterpret_cast<UINT8*>(Buffer);
  WriteDwordAt(Bytes + kRecordOffset, ErrorLevel);
  ClearDwords(Bytes + kArgumentAreaOffset, kArgumentAreaSize / 4);
  CHAR8* FormatString = reinterpret_cast<CHAR8*>(Bytes + kFormatStringOffset);
  AsciiCopyChecked(FormatString, Format);
  CHAR8* FormatEnd = FormatString + (RecordSize - kMessageSizeOverhead);

  ArgumentPacker Packer(Bytes + kArgumentAreaOffset, FormatString);
  if (!PackArguments(FormatString, FormatEnd, Packer, Arguments)) {
    return;
  }
  *FormatEnd = 0;
  WriteDwordAt(FormatEnd + 1, 0);
  ReportStatusWithData(EFI_DEBUG_CODE, kMessageValue, &EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID, Bytes + kRecordOffset,
                       RecordSize);
}

void EmitDebugMessageWithGate(GateRead Read, UINT32 ErrorLevel, const CHAR8* Format, __builtin_va_list& Arguments) {
  CHECK_ASSERT(Format != NULL, "Format != ((void *) 0)");
  if ((ErrorLevel & MaskInForce(Read)) == 0) {
    return;
  }
  // A message without a format has nothing to report, and nothing may be
  // read through the null pointer.
  if (Format == NULL) {
    return;
  }
  ReportMessageRecord(ErrorLevel, Format, Arguments);
}

// CopyBytes's check of a source range: its last byte, String + Size - 1,
// does not pass the top of the address space.
bool EndsBelowTop(const CHAR8* String, UINTN Size) { return (Size - 1) <= (0xFFFFFFFFu - (UINTN)String); }

// Copies Size bytes of a string (its stored part) and ends them with a NUL.
void PlaceString(UINT8* At, const CHAR8* String, UINTN Size) {
  if (String != NULL) {
    CopyBytes(At, String, Size);
  }
  At[Size - 1] = 0;
}

}  // namespace

VOID EmitDebugMessage(UINT32 ErrorLevel, const CHAR8* Format, ...) {
  __builtin_va_list Arguments;
  __builtin_va_start(Arguments, Format);
  EmitDebugMessageWithGate(GateRead::Reporting, ErrorLevel, Format, Arguments);
  __builtin_va_end(Arguments);
}

VOID EmitDebugMessageQuietGate(UINT32 ErrorLevel, const CHAR8* Format, ...) {
  __builtin_va_list Arguments;
  __builtin_va_start(Arguments, Format);
  EmitDebugMessageWithGate(GateRead::Quiet, ErrorLevel, Format, Arguments);
  __builtin_va_end(Arguments);
}

VOID ReportAssertion(const CHAR8* FileName, UINT32 LineNumber, const CHAR8* Description) {
  UINTN FileNameSize = AsciiLength(FileName) + 1;
  UINTN DescriptionSize = AsciiLength(Description) + 1;
  // The record never exceeds 200 bytes: the description gives way first; the
  // name is shortened only when it alone leaves no room for an empty one.
  if (kAssertFileNameOffset + FileNameSize + DescriptionSize > kAssertRecordMax) {
    if (kAssertFileNameOffset + FileNameSize < kAssertRecordMax) {
      DescriptionSize = kAssertRecordMax - kAssertFileNameOffset - FileNameSize;
    } else {
      FileNameSize = kAssertRecordMax - kAssertFileNameOffset - 1;
      DescriptionSize = 1;
    }
  }

  // The fixed part ahead of the file name is cleared, so its reserved bytes
  // carry no stale stack content; the two copies write everything behind it.
  // A string whose range passes the top of the address space (its length
  // counted on past 0xFFFFFFFF, where address 0 is memory) is refused by
  // CopyBytes, which leaves its area unwritten: then the whole record is
  // cleared, and that string goes out as NULs.
  UINT64 Buffer[kAssertRecordUnits];
  UINT8* Bytes = reinterpret_cast<UINT8*>(Buffer);
  bool Copied = EndsBelowTop(FileName, FileNameSize) && EndsBelowTop(Description, DescriptionSize);
  ClearDwords(Bytes, (Copied ? kAssertFileNameOffset : kAssertRecordMax) / 4);
  WriteDwordAt(Bytes + kAssertLineNumberOffset, LineNumber);
  PlaceString(Bytes + kAssertFileNameOffset, FileName, FileNameSize);
  PlaceString(Bytes + kAssertFileNameOffset + FileNameSize, Description, DescriptionSize);
  ReportStatusWithData(kAssertType, kAssertValue, NULL, Bytes,
                       kAssertFileNameOffset + FileNameSize + DescriptionSize);
}

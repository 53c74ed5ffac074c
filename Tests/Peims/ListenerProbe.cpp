// ListenerProbePei: a PEIM that reports, through the ReportStatusCode
// service, the status codes a console listener must show: debug messages
// (packed by the module's own debug library) covering every conversion,
// flag, width and precision form, an assertion, codes of other kinds, and
// records that do not hold together. Run in `pei-emu run` and on QEMU with
// our firmware, the texts of the two listeners can be compared line by line.
// Every message ends with "\n", so each shows as one console line.
#include <Guid/StatusCodeDataTypeId.h>
#include <Library/DebugLib.h>
#include <PiPei.h>

namespace {

// Stand-ins in the message table for pointers, replaced when sent.
constexpr UINT32 kAscii = 0xFEED0001u;      // "Hello"
constexpr UINT32 kUcs2 = 0xFEED0002u;       // u"W\u00E9\u20ACz"
constexpr UINT32 kGuid = 0xFEED0003u;       // 9E2F1A8C-4D3B-4A71-8C5E-2B6F0D9A1E30
constexpr UINT32 kTime = 0xFEED0004u;       // 12/24/2024  18:05
constexpr UINT32 kNullText = 0xFEED0005u;   // a null %a pointer: a malformed message

constexpr CHAR8 kAsciiText[] = "Hello";
constexpr CHAR16 kUcs2Text[] = u"W\u00E9\u20ACz";
constexpr EFI_GUID kSampleGuid = {0x9E2F1A8C, 0x4D3B, 0x4A71, {0x8C, 0x5E, 0x2B, 0x6F, 0x0D, 0x9A, 0x1E, 0x30}};
// EFI_TIME: Year u16, Month, Day, Hour, Minute, Second, Pad, Nanosecond u32, TimeZone i16, Daylight, Pad.
constexpr UINT8 kSampleTime[16] = {0xE8, 0x07, 12, 24, 18, 5, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// One message: its format and ten 32-bit argument words (a 64-bit value
// takes two, low word first, as on the IA32 stack).
struct Message {
  const CHAR8* Format;
  UINT32 Words[10];
};

constexpr Message kMessages[] = {
    {"HobErrorLevel : 0x%X\n", {0x8800004F}},
    {"a [%-8a|%8a|%.3a|%5.3a]\n", {kAscii, kAscii, kAscii, kAscii}},
    {"x [%08X|%08x|%-08X|%8.6x|%x]\n", {0xBEEF, 0xBEEF, 0xBEEF, 0xBEEF, 0}},
    {"d [%d|%d|%+d|% d|%05d|%-5d|%.0d|%u]\n", {0, 0x80000000, 5, 5, 0xFFFFFFD6, 42, 0, 0xFFFFFFFF}},
    {"comma [%,d|%,u]\n", {1234567, 4000000000u}},
    {"i [%i|%d]\n", {0xFFFFFFF9, 7}},
    {"s [%5.3s|%s|%-10S|%.0s]\n", {kUcs2, kUcs2, kUcs2, 0}},
    {"l [%lx|%lX|%Lu]\n", {0x9ABCDEF0, 0x12345678, 0x76543210, 0xFEDCBA98, 0xFFFFFFFF, 0xFFFFFFFF}},
    {"ld [%ld|%ld]\n", {0, 0x80000000, 0xFFFFFFFD, 0xFFFFFFFF}},
    {"p [%p|%lp|%12p|%-12p|]\n", {0x1234, 0xCDEF0123, 0xAB, 0x1234, 0x1234}},
    {"r [%r|%r|%r|%r|%r|%-25r|]\n", {0x8000000E, 0, 4, 0xA0000002, 0x8000001D, 0x80000002}},
    {"g [%g|%40g|]\n", {kGuid, kGuid}},
    {"t [%t|%-20t|]\n", {kTime, kTime}},
    {"c [%c%c%c|%3c|%c]\n", {'x', 0xE9, 0x20AC, 'y', 0}},
    {"pct [100%%|%5%|%q|%5q|%*q]\n", {3}},
    {"star [%*d|%*d|%.*a|%*.*x]\n", {6, 42, 0xFFFFFFFA, 42, 2, kAscii, 10, 4, 0xAB}},
    {"zero [%0*d|%00d|%-0d|%+0d|%1.2.3d]\n", {6, 42, 1, 2, 3, 5}},
    {"end %l\n", {}},
    {"null %a\n", {kNullText}},
};

UINT32 Resolve(UINT32 Word) {
  switch (Word) {
    case kAscii:
      return reinterpret_cast<UINTN>(kAsciiText);
    case kUcs2:
      return reinterpret_cast<UINTN>(kUcs2Text);
    case kGuid:
      return reinterpret_cast<UINTN>(&kSampleGuid);
    case kTime:
      return reinterpret_cast<UINTN>(kSampleTime);
    case kNullText:
      return 0;
    default:
      return Word;
  }
}

VOID SendMessage(const Message& Entry) {
  UINT32 W[10];
  for (UINTN Index = 0; Index < 10; ++Index) W[Index] = Resolve(Entry.Words[Index]);
  EmitDebugMessage(DEBUG_ERROR, Entry.Format, W[0], W[1], W[2], W[3], W[4], W[5], W[6], W[7], W[8], W[9]);
}

// --- Records built by hand -----------------------------------------------------

// A status-code data record: the 20-byte header and up to 160 data bytes.
struct Record {
  UINT8 Bytes[20 + 160];
};

VOID Put16(UINT8* At, UINT16 Value) {
  At[0] = static_cast<UINT8>(Value);
  At[1] = static_cast<UINT8>(Value >> 8);
}

// Clears the record and writes its header: sizes and data type.
UINT8* StartRecord(Record& R, UINT16 HeaderSize, UINT16 Size, const EFI_GUID& Type) {
  for (UINTN Index = 0; Index < sizeof(R.Bytes); ++Index) R.Bytes[Index] = 0;
  Put16(R.Bytes, HeaderSize);
  Put16(R.Bytes + 2, Size);
  const UINT8* TypeBytes = reinterpret_cast<const UINT8*>(&Type);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) R.Bytes[4 + Index] = TypeBytes[Index];
  return R.Bytes + 20;
}

VOID PutText(UINT8* At, const CHAR8* Text) {
  while (*Text != '\0') *At++ = static_cast<UINT8>(*Text++);
}

VOID Report(const EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
            UINT32 Instance, const EFI_GUID* CallerId, const Record* Data) {
  (*PeiServices)
      ->ReportStatusCode(PeiServices, Type, Value, Instance, CallerId,
                         Data != NULL ? reinterpret_cast<const EFI_STATUS_CODE_DATA*>(Data->Bytes) : NULL);
}

constexpr EFI_STATUS_CODE_VALUE kAssertValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
constexpr EFI_STATUS_CODE_TYPE kAssertType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;

// Codes of other kinds, and records that do not hold together.
VOID SendRecords(const EFI_PEI_SERVICES** PeiServices) {
  Record R;
  Report(PeiServices, EFI_PROGRESS_CODE, 0x03020006, 0, &kSampleGuid, NULL);
  UINT8* Data = StartRecord(R, 20, 12, EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
  Data[0] = 1;
  Report(PeiServices, EFI_ERROR_CODE | 0x80000000u, 0x03058005, 2, NULL, &R);
  Report(PeiServices, 0x000000FF, 0x01020304, 7, &kSampleGuid, NULL);
  StartRecord(R, 20, 4, EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
  Report(PeiServices, EFI_DEBUG_CODE, 0x03050000, 0, &kSampleGuid, &R);

  // A header shorter than itself.
  StartRecord(R, 4, 0, EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
  Report(PeiServices, EFI_PROGRESS_CODE, 0x03020006, 0, &kSampleGuid, &R);
  // Debug records: no room for the format; a format without NUL; a format
  // whose values run past the 96-byte argument area.
  StartRecord(R, 20, 50, EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID);
  Report(PeiServices, EFI_DEBUG_CODE, 0x03050000, 0, &kSampleGuid, &R);
  Data = StartRecord(R, 20, 104, EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID);
  PutText(Data + 100, "abcd");
  Report(PeiServices, EFI_DEBUG_CODE, 0x03050000, 0, &kSampleGuid, &R);
  Data = StartRecord(R, 20, 160, EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID);
  PutText(Data + 100, "%lx%lx%lx%lx%lx%lx%lx%lx%lx%lx%lx%lx%x\n");
  Report(PeiServices, EFI_DEBUG_CODE, 0x03050000, 0, &kSampleGuid, &R);
  // Assertion records: too short; a condition without NUL.
  StartRecord(R, 20, 33, EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
  Report(PeiServices, kAssertType, kAssertValue, 0, &kSampleGuid, &R);
  Data = StartRecord(R, 20, 40, EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
  PutText(Data + 32, "F.c");
  PutText(Data + 36, "cond");
  Report(PeiServices, kAssertType, kAssertValue, 0, &kSampleGuid, &R);
}

}  // namespace

EFI_STATUS EFIAPI ListenerProbeEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  for (const Message& Entry : kMessages) SendMessage(Entry);
  ReportAssertion("Tests/Peims/ListenerProbe.cpp", 42, "Probe != ((void *) 0)");
  SendRecords(PeiServices);
  return EFI_SUCCESS;
}

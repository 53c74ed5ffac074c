// VariableProbePei: holds the read-only variable PPI to its promises. It runs
// a table of GetVariable and NextVariableName calls against the store that
// Tests/Boot/VariableStoreTest.cpp puts into the flash (kProbeStore there),
// and prints on COM1 one line per call whose outcome is not the expected one,
// then a summary:
//   VariableProbe: FAILED <case>: status 0x..., size 0x...
//   VariableProbe: <N> cases, <M> failed
// The store holds, in this order:
//   DebugMessageConfig (config GUID)  deleted,               preset 0
//   DebugMessageConfig (config GUID)  in deleted transition, preset 1
//   PlatformLang (global GUID)        added, NV|BS|RT,       "en\0"
//   DebugMessageConfig (config GUID)  added, NV|BS|RT,       preset 3
//   DebugMessageConfig (config GUID)  added,                 preset 4 (the first added copy wins)
//   ProbeLone (probe GUID)            in deleted transition, NV|BS, 5 bytes (its only copy)
// so the live variables, in store order, are PlatformLang, DebugMessageConfig
// (preset 3) and ProbeLone.
#include <Library/PrintLib.h>
#include <PiPei.h>
#include <Ppi/ReadOnlyVariable2.h>

namespace {

constexpr EFI_GUID kConfigGuid = {0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}};
constexpr EFI_GUID kGlobalGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kProbeGuid = {0x7E5D3C21, 0x9A4B, 0x4F60, {0x8D, 0x17, 0x2C, 0x3B, 0x4A, 0x5E, 0x6F, 0x70}};
// The config GUID with its last byte changed: no variable is stored under it.
constexpr EFI_GUID kNearConfigGuid = {0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC7}};

constexpr CHAR16 kConfig[] = u"DebugMessageConfig";
constexpr CHAR16 kConfigPrefix[] = u"DebugMessageConfi";
constexpr CHAR16 kConfigLonger[] = u"DebugMessageConfigX";
constexpr CHAR16 kLang[] = u"PlatformLang";
constexpr CHAR16 kLone[] = u"ProbeLone";
constexpr CHAR16 kEmpty[] = u"";

constexpr UINT32 kNvBsRt = 0x7;
constexpr UINT32 kNvBs = 0x3;
constexpr UINT8 kUnwritten = 0xCC;  // every output byte before a call
constexpr UINT32 kUnwrittenAttributes = 0xCCCCCCCCu;

// --- GetVariable -------------------------------------------------------------

struct GetCase {
  const char* What;
  const CHAR16* Name;    // null: passed as null
  const EFI_GUID* Guid;  // null: passed as null
  bool PassAttributes;
  bool PassSize;
  bool PassData;
  UINTN SizeIn;
  EFI_STATUS Status;
  UINTN SizeOut;         // *DataSize after the call
  UINT32 AttributesOut;  // kUnwrittenAttributes: left alone
  UINT8 FirstDataByte;   // kUnwritten: no data written
};

constexpr UINTN kConfigSize = 23;
constexpr UINTN kBuffer = 32;

constexpr GetCase kGetCases[] = {
    {"live copy: the first added one", kConfig, &kConfigGuid, true, true, true, kBuffer, EFI_SUCCESS, kConfigSize,
     kNvBsRt, 3},
    {"buffer of exactly the data size", kConfig, &kConfigGuid, true, true, true, kConfigSize, EFI_SUCCESS, kConfigSize,
     kNvBsRt, 3},
    {"the only copy is in deleted transition", kLone, &kProbeGuid, true, true, true, kBuffer, EFI_SUCCESS, 5, kNvBs,
     0xA5},
    {"another variable", kLang, &kGlobalGuid, true, true, true, kBuffer, EFI_SUCCESS, 3, kNvBsRt, 'e'},
    {"buffer one byte short", kConfig, &kConfigGuid, true, true, true, kConfigSize - 1, EFI_BUFFER_TOO_SMALL,
     kConfigSize, kUnwrittenAttributes, kUnwritten},
    {"no data, size 0", kConfig, &kConfigGuid, true, true, false, 0, EFI_BUFFER_TOO_SMALL, kConfigSize,
     kUnwrittenAttributes, kUnwritten},
    {"no attributes pointer", kConfig, &kConfigGuid, false, true, true, kBuffer, EFI_SUCCESS, kConfigSize,
     kUnwrittenAttributes, 3},
    {"no data with a non-zero size", kConfig, &kConfigGuid, true, true, false, kBuffer, EFI_INVALID_PARAMETER, kBuffer,
     kUnwrittenAttributes, kUnwritten},
    {"no name", nullptr, &kConfigGuid, true, true, true, kBuffer, EFI_INVALID_PARAMETER, kBuffer, kUnwrittenAttributes,
     kUnwritten},
    {"no GUID", kConfig, nullptr, true, true, true, kBuffer, EFI_INVALID_PARAMETER, kBuffer, kUnwrittenAttributes,
     kUnwritten},
    {"no size", kConfig, &kConfigGuid, true, false, true, kBuffer, EFI_INVALID_PARAMETER, kBuffer, kUnwrittenAttributes,
     kUnwritten},
    {"a prefix of the name", kConfigPrefix, &kConfigGuid, true, true, true, kBuffer, EFI_NOT_FOUND, kBuffer,
     kUnwrittenAttributes, kUnwritten},
    {"the name and one more character", kConfigLonger, &kConfigGuid, true, true, true, kBuffer, EFI_NOT_FOUND, kBuffer,
     kUnwrittenAttributes, kUnwritten},
    {"another GUID", kConfig, &kNearConfigGuid, true, true, true, kBuffer, EFI_NOT_FOUND, kBuffer, kUnwrittenAttributes,
     kUnwritten},
};

// --- NextVariableName ----------------------------------------------------------

struct NextCase {
  const char* What;
  const CHAR16* NameIn;    // copied into the caller's buffer; null: the buffer passed as null
  const EFI_GUID* GuidIn;  // null: passed as null
  bool PassSize;
  UINTN SizeIn;  // *VariableNameSize
  EFI_STATUS Status;
  UINTN SizeOut;
  const CHAR16* NameOut;  // the name in the buffer after the call (NameIn when left alone)
  const EFI_GUID* GuidOut;
};

constexpr UINTN kNameBuffer = 64;  // bytes

constexpr NextCase kNextCases[] = {
    {"first, in store order", kEmpty, &kGlobalGuid, true, kNameBuffer, EFI_SUCCESS, sizeof(kLang), kLang, &kGlobalGuid},
    {"first, buffer of exactly its size", kEmpty, &kConfigGuid, true, sizeof(kLang), EFI_SUCCESS, sizeof(kLang), kLang,
     &kGlobalGuid},
    {"first, buffer one character short", kEmpty, &kConfigGuid, true, sizeof(kLang) - 2, EFI_BUFFER_TOO_SMALL,
     sizeof(kLang), kEmpty, &kConfigGuid},
    {"after PlatformLang", kLang, &kGlobalGuid, true, kNameBuffer, EFI_SUCCESS, sizeof(kConfig), kConfig, &kConfigGuid},
    {"after DebugMessageConfig", kConfig, &kConfigGuid, true, kNameBuffer, EFI_SUCCESS, sizeof(kLone), kLone,
     &kProbeGuid},
    {"after the last", kLone, &kProbeGuid, true, kNameBuffer, EFI_NOT_FOUND, kNameBuffer, kLone, &kProbeGuid},
    {"after an unknown name", kConfigPrefix, &kConfigGuid, true, kNameBuffer, EFI_INVALID_PARAMETER, kNameBuffer,
     kConfigPrefix, &kConfigGuid},
    {"after a name under another GUID", kConfig, &kNearConfigGuid, true, kNameBuffer, EFI_INVALID_PARAMETER,
     kNameBuffer, kConfig, &kNearConfigGuid},
    {"a name without its NUL in the size", kConfig, &kConfigGuid, true, 6, EFI_INVALID_PARAMETER, 6, kConfig,
     &kConfigGuid},
    {"no size", kEmpty, &kGlobalGuid, false, kNameBuffer, EFI_INVALID_PARAMETER, kNameBuffer, kEmpty, &kGlobalGuid},
    {"no name buffer", nullptr, &kGlobalGuid, true, kNameBuffer, EFI_INVALID_PARAMETER, kNameBuffer, nullptr,
     &kGlobalGuid},
    {"no GUID", kEmpty, nullptr, true, kNameBuffer, EFI_INVALID_PARAMETER, kNameBuffer, kEmpty, nullptr},
};

// --- Checks --------------------------------------------------------------------

BOOLEAN SameName(const CHAR16* A, const CHAR16* B) {
  for (;; ++A, ++B) {
    if (*A != *B) return FALSE;
    if (*A == 0) return TRUE;
  }
}

BOOLEAN SameGuid(const EFI_GUID& A, const EFI_GUID& B) {
  const UINT8* X = reinterpret_cast<const UINT8*>(&A);
  const UINT8* Y = reinterpret_cast<const UINT8*>(&B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (X[Index] != Y[Index]) return FALSE;
  }
  return TRUE;
}

VOID Fill(VOID* Buffer, UINTN Size, UINT8 Value) {
  UINT8* Bytes = static_cast<UINT8*>(Buffer);
  for (UINTN Index = 0; Index < Size; ++Index) Bytes[Index] = Value;
}

// One failed case: its name and what the call did.
VOID ReportFailure(const char* What, EFI_STATUS Status, UINTN Size) {
  SerialPrint("VariableProbe: FAILED %a: status 0x%X, size 0x%X\n", What, Status, Size);
}

// TRUE when the call did what the case expects: its status, *DataSize, the
// attributes and the data; no byte past the data is ever written.
BOOLEAN RunGetCase(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Ppi, const GetCase& Case) {
  UINT8 Data[kBuffer + 1];
  Fill(Data, sizeof Data, kUnwritten);
  UINT32 Attributes = kUnwrittenAttributes;
  UINTN Size = Case.SizeIn;
  const EFI_STATUS Status = Ppi->GetVariable(Ppi, Case.Name, Case.Guid, Case.PassAttributes ? &Attributes : nullptr,
                                             Case.PassSize ? &Size : nullptr, Case.PassData ? Data : nullptr);
  const BOOLEAN Ok = Status == Case.Status && Size == Case.SizeOut && Attributes == Case.AttributesOut &&
                     Data[0] == Case.FirstDataByte &&
                     Data[Case.SizeOut < kBuffer ? Case.SizeOut : kBuffer] == kUnwritten;
  if (!Ok) ReportFailure(Case.What, Status, Size);
  return Ok;
}

BOOLEAN RunNextCase(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Ppi, const NextCase& Case) {
  CHAR16 Name[kNameBuffer / 2];
  Fill(Name, sizeof Name, 0);
  if (Case.NameIn != nullptr) {
    for (UINTN Index = 0; Case.NameIn[Index] != 0; ++Index) Name[Index] = Case.NameIn[Index];
  }
  EFI_GUID Guid;
  Fill(&Guid, sizeof Guid, 0);
  if (Case.GuidIn != nullptr) Guid = *Case.GuidIn;
  UINTN Size = Case.SizeIn;
  const EFI_STATUS Status =
      Ppi->NextVariableName(Ppi, Case.PassSize ? &Size : nullptr, Case.NameIn != nullptr ? Name : nullptr,
                            Case.GuidIn != nullptr ? &Guid : nullptr);
  BOOLEAN Ok = Status == Case.Status && Size == Case.SizeOut;
  if (Case.NameOut != nullptr) Ok = Ok && SameName(Name, Case.NameOut);
  if (Case.GuidOut != nullptr) Ok = Ok && SameGuid(Guid, *Case.GuidOut);
  if (!Ok) ReportFailure(Case.What, Status, Size);
  return Ok;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VariableProbeEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  VOID* Located = nullptr;
  if ((*PeiServices)->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr, &Located) !=
      EFI_SUCCESS) {
    SerialPrint("VariableProbe: no read-only variable PPI\n");
    return EFI_NOT_FOUND;
  }
  const auto* Ppi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Located);
  UINT32 Cases = 0;
  UINT32 Failed = 0;
  for (const GetCase& Case : kGetCases) {
    ++Cases;
    Failed += RunGetCase(Ppi, Case) ? 0 : 1;
  }
  for (const NextCase& Case : kNextCases) {
    ++Cases;
    Failed += RunNextCase(Ppi, Case) ? 0 : 1;
  }
  SerialPrint("VariableProbe: %u cases, %u failed\n", Cases, Failed);
  return EFI_SUCCESS;
}

// Hostile PEIMs: each entry point is one runaway a real PEIM can fall into,
// for tests that the platform ends the run with the right guard in bounded
// time and memory. Each is built as a PEIM of its own (see CMakeLists.txt)
// and uses only const data.
#include <Guid/StatusCodeDataTypeId.h>
#include <PiPei.h>
#include <Ppi/ReadOnlyVariable2.h>

namespace {

// A PPI nobody else installs, for the callback recursion.
constexpr EFI_GUID kRecursionPpiGuid = {0x7C4E52A1, 0x90B3, 0x4D6F, {0xA2, 0x18, 0x5E, 0x3B, 0xC7, 0x04, 0x9D, 0x61}};

// Status-code value of the flood reports.
constexpr EFI_STATUS_CODE_VALUE kFloodValue = 0x03030300u;

// The notifications of the flood: this many registrations, more than any
// bound of a normal run.
constexpr UINT32 kNotificationFloodCount = 100000;

// DEBUG_MESSAGE_RECORD after its EFI_STATUS_CODE_DATA header: error level,
// 96 bytes of packed arguments, then the format.
constexpr UINTN kDebugArgumentWords = 24;
constexpr UINT32 kErrorLevelInfo = 0x00000040;

template <UINTN FormatLength>
struct DEBUG_REPORT {
  EFI_STATUS_CODE_DATA Header;
  UINT32 ErrorLevel;
  UINT32 Arguments[kDebugArgumentWords];
  char Format[FormatLength];
};
static_assert(__builtin_offsetof(DEBUG_REPORT<4>, ErrorLevel) == 20);
static_assert(__builtin_offsetof(DEBUG_REPORT<4>, Format) == 120);

// A UCS-2 string of 4095 characters and its NUL: the longest a %s argument
// may be.
constexpr UINTN kLongTextChars = 4096;
struct LONG_TEXT {
  CHAR16 Chars[kLongTextChars];
};
constexpr LONG_TEXT MakeLongText() {
  LONG_TEXT Text{};
  for (UINTN Index = 0; Index + 1 < kLongTextChars; Index++) {
    Text.Chars[Index] = static_cast<CHAR16>(u'a' + Index % 26);
  }
  return Text;
}
constexpr LONG_TEXT kLongText = MakeLongText();

// A record of the largest size a status code can carry: 64 KiB less a byte.
constexpr UINTN kLargestRecordSize = 0xFFFF;
struct LARGEST_RECORD {
  EFI_STATUS_CODE_DATA Header;
  UINT8 Payload[kLargestRecordSize - sizeof(EFI_STATUS_CODE_DATA)];
};
constexpr LARGEST_RECORD kLargestRecord = {
    {sizeof(EFI_STATUS_CODE_DATA), kLargestRecordSize - sizeof(EFI_STATUS_CODE_DATA), EFI_STATUS_CODE_SPECIFIC_DATA_GUID},
    {0x5A}};

EFI_STATUS EFIAPI RequeueItself(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, VOID*) {
  return (*PeiServices)->NotifyPpi(PeiServices, Descriptor);
}

EFI_STATUS EFIAPI DoNothing(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*) { return EFI_SUCCESS; }

const EFI_PEI_NOTIFY_DESCRIPTOR kRequeueNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, RequeueItself};

const EFI_PEI_NOTIFY_DESCRIPTOR kFloodNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, DoNothing};

const EFI_PEI_NOTIFY_DESCRIPTOR kRecursionNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kRecursionPpiGuid,
    RequeueItself};

const EFI_PEI_PPI_DESCRIPTOR kRecursionPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &kRecursionPpiGuid, nullptr};

// A list of 256 PPIs of one GUID, the longest list the platform takes.
constexpr UINTN kLongListEntries = 256;
struct PPI_LIST {
  EFI_PEI_PPI_DESCRIPTOR Entries[kLongListEntries];
};
constexpr PPI_LIST MakeLongList() {
  PPI_LIST List{};
  for (UINTN Index = 0; Index < kLongListEntries; Index++) {
    List.Entries[Index] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &kRecursionPpiGuid, nullptr};
  }
  List.Entries[kLongListEntries - 1].Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  return List;
}
constexpr PPI_LIST kLongList = MakeLongList();

void Report(const EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE Type, UINT32 Instance,
            const EFI_STATUS_CODE_DATA* Data) {
  (*PeiServices)->ReportStatusCode(PeiServices, Type, kFloodValue, Instance, &gEfiCallerIdGuid, Data);
}

template <UINTN FormatLength>
void FillDebugHeader(DEBUG_REPORT<FormatLength>& Record) {
  Record.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Record.Header.Size = sizeof(Record) - sizeof(EFI_STATUS_CODE_DATA);
  Record.Header.Type = EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID;
  Record.ErrorLevel = kErrorLevelInfo;
}

}  // namespace

extern "C" {

// A dispatch notification on the variable PPI that registers itself again
// each time it runs: it is queued again without end.
EFI_STATUS EFIAPI RequeueEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  return (*PeiServices)->NotifyPpi(PeiServices, &kRequeueNotify);
}

// Small debug messages, one after the other, without end.
EFI_STATUS EFIAPI SmallReportFloodEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  DEBUG_REPORT<12> Record;
  FillDebugHeader(Record);
  const char Format[] = "flood %u\n";
  for (UINTN Index = 0; Index < sizeof(Format); Index++) {
    Record.Format[Index] = Format[Index];
  }
  for (UINT32 Count = 0;; Count++) {
    Record.Arguments[0] = Count;
    Report(PeiServices, EFI_DEBUG_CODE, Count, &Record.Header);
  }
}

// Records of 64 KiB, without end.
EFI_STATUS EFIAPI LargeReportFloodEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  for (UINT32 Count = 0;; Count++) {
    Report(PeiServices, EFI_PROGRESS_CODE, Count, &kLargestRecord.Header);
  }
}

// Debug messages of 24 %s arguments of 4 KiB each, without end.
EFI_STATUS EFIAPI LongTextFloodEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  DEBUG_REPORT<2 * kDebugArgumentWords + 1> Record;
  FillDebugHeader(Record);
  for (UINTN Index = 0; Index < kDebugArgumentWords; Index++) {
    Record.Format[2 * Index] = '%';
    Record.Format[2 * Index + 1] = 's';
    Record.Arguments[Index] = reinterpret_cast<UINT32>(kLongText.Chars);
  }
  Record.Format[2 * kDebugArgumentWords] = '\0';
  for (UINT32 Count = 0;; Count++) {
    Report(PeiServices, EFI_DEBUG_CODE, Count, &Record.Header);
  }
}

// 100,000 registrations of a dispatch notification on the variable PPI,
// each queued to run at once.
EFI_STATUS EFIAPI NotificationFloodEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  for (UINT32 Count = 0; Count < kNotificationFloodCount; Count++) {
    const EFI_STATUS Status = (*PeiServices)->NotifyPpi(PeiServices, &kFloodNotify);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// A callback notification that registers itself again while it runs: its
// PPI is installed, so it runs again at once, nested inside itself.
EFI_STATUS EFIAPI CallbackRecursionEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  const EFI_STATUS Status = (*PeiServices)->NotifyPpi(PeiServices, &kRecursionNotify);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return (*PeiServices)->InstallPpi(PeiServices, &kRecursionPpi);
}

// GetVariable with a name longer than any the platform takes, without end:
// each call makes the host read the longest name it looks at.
EFI_STATUS EFIAPI LongNameLookupEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  VOID* Located = nullptr;
  const EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr, &Located);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto* Variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Located);
  for (;;) {
    UINTN Size = 0;
    Variables->GetVariable(Variables, kLongText.Chars, &kRecursionPpiGuid, nullptr, &Size, nullptr);
  }
}

// Installs PPIs until the platform takes no more, then looks for an instance
// past the last without end: each look-up walks every PPI installed.
EFI_STATUS EFIAPI LocateFloodEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  while (!EFI_ERROR((*PeiServices)->InstallPpi(PeiServices, kLongList.Entries))) {
  }
  for (;;) {
    VOID* Ppi = nullptr;
    (*PeiServices)->LocatePpi(PeiServices, &kRecursionPpiGuid, 0xFFFFFFFF, nullptr, &Ppi);
  }
}

}  // extern "C"

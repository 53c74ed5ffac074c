// Status codes with extended data: the EFI_STATUS_CODE_DATA header put in
// front of the caller's record, and the dispatch to the PEI Foundation.
#include <Guid/StatusCodeDataTypeId.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/ReportStatusCodeLib.h>

namespace {

// Header plus the largest data, in 64-bit units: 520 bytes. The record needs
// no alignment beyond its 16-bit fields (the GUID is copied with unaligned
// access), so the units are 4-byte aligned and the frame needs no realigning.
constexpr UINTN kRecordUnits = 65;
typedef UINT64 __attribute__((aligned(4))) RECORD_UNIT;
static_assert(kRecordUnits * 8 >= sizeof(EFI_STATUS_CODE_DATA) + (kMaxExtendedDataSize + 3) / 4 * 4);

bool IsDispatchedType(EFI_STATUS_CODE_TYPE Type) {
  EFI_STATUS_CODE_TYPE Kind = Type & EFI_STATUS_CODE_TYPE_MASK;
  return Kind == EFI_PROGRESS_CODE || Kind == EFI_ERROR_CODE || Kind == EFI_DEBUG_CODE;
}

// The record to the ReportStatusCode service; its only caller is
// ReportStatusWithData, into which it is built.
EFI_STATUS DispatchStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data) {
  if (!IsDispatchedType(Type)) {
    return EFI_UNSUPPORTED;
  }
  // Read without a report of its own: a missing services pointer is itself
  // reported through here, and that report must not come back. Without the
  // pointer the report cannot be delivered.
  const EFI_PEI_SERVICES** PeiServices = PeekPeiServicesPointer();
  if (PeiServices == NULL) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = (*PeiServices)->ReportStatusCode(PeiServices, Type, Value, Instance, CallerId, Data);
  if (Status == EFI_NOT_AVAILABLE_YET) {
    return EFI_SUCCESS;
  }
  return Status;
}

}  // namespace

EFI_STATUS ReportStatusWithData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                const EFI_GUID* DataTypeGuid, const VOID* ExtendedData, UINTN ExtendedDataSize) {
  // Pointer and size agree; at most one of the two checks can fail.
  if (CHECK_ASSERT(!((ExtendedData == NULL) && (ExtendedDataSize != 0)),
                   "!((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0))")) {
    CHECK_ASSERT(!((ExtendedData != NULL) && (ExtendedDataSize == 0)),
                 "!((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0))");
  }
  if (ExtendedDataSize > kMaxExtendedDataSize) {
    EmitDebugMessage(DEBUG_ERROR, "Status code extended data is too large to be reported!\n");
    return EFI_OUT_OF_RESOURCES;
  }

  RECORD_UNIT Buffer[kRecordUnits];
  UINT8* Bytes = reinterpret_cast<UINT8*>(Buffer);
  EFI_STATUS_CODE_DATA* Header = reinterpret_cast<EFI_STATUS_CODE_DATA*>(Buffer);
  Header->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Header->Size = static_cast<UINT16>(ExtendedDataSize);
  CopyGuidValue(&Header->Type, DataTypeGuid != NULL ? DataTypeGuid : &EFI_STATUS_CODE_SPECIFIC_DATA_GUID);
  if (ExtendedData != NULL && ExtendedDataSize != 0) {
    CopyBytes(Bytes + sizeof(EFI_STATUS_CODE_DATA), ExtendedData, ExtendedDataSize);
  } else {
    // Without data the bytes the size covers are cleared (in whole 32-bit
    // units, within the buffer), so no stale stack content leaves the module.
    ClearDwords(Bytes + sizeof(EFI_STATUS_CODE_DATA), (ExtendedDataSize + 3) / 4);
  }
  return DispatchStatusCode(Type, Value, 0, &gEfiCallerIdGuid, Header);
}

// Status codes with an extended-data record behind an EFI_STATUS_CODE_DATA
// header, reported with instance 0 and the module's file GUID as caller id.
#pragma once
#include <PiPei.h>

// A record is at most 512 bytes, header included.
constexpr UINTN kMaxExtendedDataSize = 512 - sizeof(EFI_STATUS_CODE_DATA);

EFI_STATUS ReportStatusWithData(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                const EFI_GUID* DataTypeGuid, const VOID* ExtendedData, UINTN ExtendedDataSize);

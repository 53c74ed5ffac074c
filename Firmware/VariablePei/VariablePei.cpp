// VariablePei: the read-only variable PPI over the variable store in the
// flash's NV-storage volume. It runs in place from flash and keeps nothing
// writable: the PPI and its descriptor are constant data, and each call
// checks the volume and store headers anew (about a hundred bytes) instead of remembering
// where it is. A volume or store that is not sound still gets the PPI, which
// then finds no variable, as on a board whose store is blank.
#include <FlashLayout.h>
#include <Library/DebugLib.h>
#include <PiPei.h>
#include <Ppi/ReadOnlyVariable2.h>

#include "VariableStoreReader.h"

namespace {

constexpr UINT32 kDebugWarn = 0x00000002u;
constexpr UINT32 kDebugInfo = 0x00000040u;

STORE_CHECK OpenFlashStore(VARIABLE_STORE* Store) {
  const VOID* Volume = reinterpret_cast<const VOID*>(static_cast<UINTN>(flash_layout::kNvStorageBase));
  return OpenVariableStore(Volume, flash_layout::kNvStorageSize, Store);
}

// An address as the 32-bit value the console shows.
UINT32 AddressOf(const VOID* Pointer) { return static_cast<UINT32>(reinterpret_cast<__UINTPTR_TYPE__>(Pointer)); }

VOID CopyBytes(VOID* Destination, const UINT8* Source, UINT32 Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  for (UINT32 Index = 0; Index < Length; ++Index) To[Index] = Source[Index];
}

// The caller's name holds its NUL within its first Size bytes: *Chars is
// the number of characters before it.
BOOLEAN NameFitsBuffer(const CHAR16* Name, UINTN Size, UINTN* Chars) {
  for (UINTN Index = 0; Index < Size / 2; ++Index) {
    if (Name[Index] == 0) {
      *Chars = Index;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16* VariableName,
                              const EFI_GUID* VariableGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  (void)This;
  if (VariableName == NULL || VariableGuid == NULL || DataSize == NULL) return EFI_INVALID_PARAMETER;
  if (Data == NULL && *DataSize != 0) return EFI_INVALID_PARAMETER;
  VARIABLE_STORE Store;
  STORED_VARIABLE Variable;
  if (OpenFlashStore(&Store) != STORE_CHECK::Sound || !FindLiveVariable(&Store, VariableName, VariableGuid, &Variable))
    return EFI_NOT_FOUND;
  if (*DataSize < Variable.DataSize) {
    *DataSize = Variable.DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyBytes(Data, Variable.Data, Variable.DataSize);
  *DataSize = Variable.DataSize;
  if (Attributes != NULL) *Attributes = Variable.Attributes;
  return EFI_SUCCESS;
}

// The live variables in store order: an empty name asks for the first, any
// other name and GUID must be those of a live variable and ask for the one
// after it.
EFI_STATUS EFIAPI NextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, UINTN* VariableNameSize,
                                   CHAR16* VariableName, EFI_GUID* VariableGuid) {
  (void)This;
  if (VariableNameSize == NULL || VariableName == NULL || VariableGuid == NULL) return EFI_INVALID_PARAMETER;
  const UINTN Size = *VariableNameSize;
  UINTN CurrentChars = 0;
  if (!NameFitsBuffer(VariableName, Size, &CurrentChars)) return EFI_INVALID_PARAMETER;

  VARIABLE_STORE Store;
  const BOOLEAN Sound = OpenFlashStore(&Store) == STORE_CHECK::Sound;
  UINT32 Cursor = kVariableWalkStart;
  if (CurrentChars != 0) {
    STORED_VARIABLE Current;
    if (!Sound || !FindLiveVariable(&Store, VariableName, VariableGuid, &Current)) return EFI_INVALID_PARAMETER;
    Cursor = Current.Next;
  }
  if (!Sound) return EFI_NOT_FOUND;

  STORED_VARIABLE Next;
  for (;;) {
    if (NextStoredVariable(&Store, &Cursor, &Next) != EFI_SUCCESS) return EFI_NOT_FOUND;
    if (IsLiveVariable(&Store, &Next)) break;
  }
  const UINT32 Needed = 2 * (Next.NameChars + 1);
  *VariableNameSize = Needed;
  if (Size < Needed) return EFI_BUFFER_TOO_SMALL;
  CopyBytes(VariableName, Next.Name, Needed);  // the name and its NUL
  CopyBytes(VariableGuid, Next.VendorGuid, sizeof(EFI_GUID));
  return EFI_SUCCESS;
}

constexpr EFI_PEI_READ_ONLY_VARIABLE2_PPI kVariablePpi = {GetVariable, NextVariableName};

// A list of one entry. The PPI is constant data; the pointer is not const
// only because the descriptor's field is not.
constexpr EFI_PEI_PPI_DESCRIPTOR kVariablePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID,
    const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(&kVariablePpi),
};

// The console text for a volume or store that is not sound (at most 103
// characters: the debug record's format room).
const CHAR8* UnsoundStoreMessage(STORE_CHECK Check) {
  switch (Check) {
    case STORE_CHECK::NoVolumeSignature:
      return "VariablePei: no variable store at 0x%X (no volume signature): no variables\n";
    case STORE_CHECK::NotNvStorage:
      return "VariablePei: no variable store at 0x%X (not an NV-storage volume): no variables\n";
    case STORE_CHECK::VolumeLength:
      return "VariablePei: no variable store at 0x%X (volume length): no variables\n";
    case STORE_CHECK::VolumeHeaderLength:
      return "VariablePei: no variable store at 0x%X (volume header length): no variables\n";
    case STORE_CHECK::VolumeChecksum:
      return "VariablePei: no variable store at 0x%X (volume header checksum): no variables\n";
    case STORE_CHECK::StoreSignature:
      return "VariablePei: no variable store at 0x%X (store signature): no variables\n";
    case STORE_CHECK::StoreSize:
      return "VariablePei: no variable store at 0x%X (store size): no variables\n";
    case STORE_CHECK::StoreNotFormatted:
      return "VariablePei: no variable store at 0x%X (store not formatted): no variables\n";
    case STORE_CHECK::StoreNotHealthy:
      return "VariablePei: no variable store at 0x%X (store not healthy): no variables\n";
    case STORE_CHECK::Sound:
      break;
  }
  return "VariablePei: no variable store at 0x%X: no variables\n";
}

// One line on the console about the store the PPI serves, or why there is none.
VOID ReportStore() {
  VARIABLE_STORE Store;
  const STORE_CHECK Check = OpenFlashStore(&Store);
  if (Check != STORE_CHECK::Sound) {
    EmitDebugMessage(kDebugWarn, UnsoundStoreMessage(Check), flash_layout::kNvStorageBase);
    return;
  }
  EmitDebugMessage(kDebugInfo,
                   Store.Authenticated ? "VariablePei: authenticated variable store at 0x%X, 0x%X bytes\n"
                                       : "VariablePei: variable store at 0x%X, 0x%X bytes\n",
                   AddressOf(Store.Base), Store.Size);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VariablePeiEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  if (PeiServices == NULL || *PeiServices == NULL) return EFI_INVALID_PARAMETER;
  ReportStore();
  return (*PeiServices)->InstallPpi(PeiServices, &kVariablePpiDescriptor);
}

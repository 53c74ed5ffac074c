// The HOB list as the boot leaves it, printed in the very lines `pei-emu run`
// prints for the emulated platform's list, so the two can be compared:
//   HOB list at 0x00101000:
//     0x00101000 HANDOFF length 0x0038:
//       09 00 00 00 ...                       (16 bytes a line)
//     0x00101038 GUID_EXTENSION length 0x0020 GUID <name>: 4f 00 00 88 ...
//     0x00101058 END_OF_HOB_LIST length 0x0008
// A payload (a GUID HOB's data from offset 0x18, any other HOB's bytes after
// its header) of up to 16 bytes stays on the line. A HOB whose length is
// below its header or runs past free memory ends the list with a note.
#include <Library/PrintLib.h>

#include "PeiCore.h"

namespace {

constexpr UINT32 kInlinePayloadBytes = 16;
constexpr UINT32 kBytesPerLine = 16;
constexpr UINT32 kGuidHobDataOffset = sizeof(EFI_HOB_GUID_TYPE);

const CHAR8* HobTypeName(UINT16 Type) {
  switch (Type) {
    case 0x0001: return "HANDOFF";
    case 0x0002: return "MEMORY_ALLOCATION";
    case 0x0003: return "RESOURCE_DESCRIPTOR";
    case 0x0004: return "GUID_EXTENSION";
    case 0x0005: return "FV";
    case 0x0006: return "CPU";
    case 0x0007: return "MEMORY_POOL";
    case 0x0009: return "FV2";
    case 0x000A: return "LOAD_PEIM_UNUSED";
    case 0x000B: return "UEFI_CAPSULE";
    case 0x000C: return "FV3";
    case 0xFFFE: return "UNUSED";
    case 0xFFFF: return "END_OF_HOB_LIST";
    default: return "unknown";
  }
}

// Count bytes, lower-case hex, one space between them.
VOID PrintBytes(const UINT8* Bytes, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; ++Index) SerialPrint(Index == 0 ? "%02x" : " %02x", Bytes[Index]);
}

VOID PrintPayload(const UINT8* Payload, UINT32 Size) {
  if (Size == 0) return;
  if (Size <= kInlinePayloadBytes) {
    SerialPrint(": ");
    PrintBytes(Payload, Size);
    return;
  }
  SerialPrint(":");
  for (UINT32 At = 0; At < Size; At += kBytesPerLine) {
    SerialPrint("\n    ");
    PrintBytes(Payload + At, Size - At < kBytesPerLine ? Size - At : kBytesPerLine);
  }
}

// One HOB's line(s); FALSE when its length is malformed and the walk ends.
BOOLEAN PrintHob(UINT32 At, UINT32 Top) {
  const EFI_HOB_GENERIC_HEADER* Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(At);
  const UINT8* Bytes = reinterpret_cast<const UINT8*>(At);
  const UINT16 Type = Hob->HobType;
  const UINT16 Length = Hob->HobLength;
  SerialPrint("  0x%08X %a length 0x%04X", At, HobTypeName(Type), Length);
  const BOOLEAN Whole = Length >= sizeof(EFI_HOB_GENERIC_HEADER) && Length <= Top - At;
  if (!Whole) {
    SerialPrint(Type == EFI_HOB_TYPE_END_OF_HOB_LIST ? "\n" : " (malformed length; the list ends here)\n");
    return FALSE;
  }
  if (Type == EFI_HOB_TYPE_GUID_EXTENSION) {
    if (Length >= kGuidHobDataOffset) {
      SerialPrint(" GUID %g", &reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob)->Name);
      PrintPayload(Bytes + kGuidHobDataOffset, Length - kGuidHobDataOffset);
    }
  } else {
    PrintPayload(Bytes + sizeof(EFI_HOB_GENERIC_HEADER), Length - sizeof(EFI_HOB_GENERIC_HEADER));
  }
  SerialPrint("\n");
  return TRUE;
}

}  // namespace

VOID PrintHobList(const PEI_CORE_INSTANCE* Core) {
  const UINT32 First = reinterpret_cast<UINT32>(Core->Phit);
  const UINT32 Top = Core->FreeTop;
  SerialPrint("HOB list at 0x%08X:\n", First);
  for (UINT32 At = First; At <= Top && Top - At >= sizeof(EFI_HOB_GENERIC_HEADER);) {
    if (!PrintHob(At, Top)) return;
    const EFI_HOB_GENERIC_HEADER* Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(At);
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return;
    At += Hob->HobLength;
  }
}

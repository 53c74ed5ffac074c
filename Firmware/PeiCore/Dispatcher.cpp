// The dispatcher: passes over the PEIMs of the boot firmware volume in
// volume order, starting each whose dependency expression holds (a PEIM
// without one at once), until a pass starts none. Before each PEIM a
// progress code goes to the status-code listener; after its entry point
// returns, the dispatch notifications that became due run. PEIMs never
// dispatched get one line each at the end.
#include <Library/FvLib.h>
#include <Library/PrintLib.h>

#include "PeiCore.h"

namespace {

// EFI_SOFTWARE_PEI_CORE (class software 0x03000000, subclass PEI core
// 0x00020000) with the software operation "init begin" (0x0002): the core
// is about to start a PEIM, whose file GUID is the caller id.
constexpr EFI_STATUS_CODE_VALUE kPeimInitBegin = 0x03020000u | 0x0002u;

VOID ReportPeimStart(PEI_CORE_INSTANCE* Core, const EFI_FFS_FILE_HEADER* File) {
  (void)Core->Services.ReportStatusCode(&Core->ServicesCell, EFI_PROGRESS_CODE, kPeimInitBegin, 0, &File->Name, NULL);
}

DEPEX_VALUE CheckDepex(const PEI_CORE_INSTANCE* Core, const EFI_FFS_FILE_HEADER* File) {
  const VOID* Depex = NULL;
  UINT32 Size = 0;
  const EFI_STATUS Status = FvFindSection(File, EFI_SECTION_PEI_DEPEX, &Depex, &Size);
  if (Status == EFI_NOT_FOUND) return DEPEX_VALUE::Holds;  // none: dispatchable at once
  if (EFI_ERROR(Status)) return DEPEX_VALUE::Malformed;
  return EvaluateDepex(Core, static_cast<const UINT8*>(Depex), Size);
}

// The walk over the volume's PEIMs ends at EFI_NOT_FOUND; anything else
// means a file header the volume cannot hold, and the core cannot go on.
VOID CheckWalkEnd(EFI_STATUS Status) {
  if (Status != EFI_NOT_FOUND) PeiCoreFail("the boot firmware volume is corrupted (a file header does not hold)");
}

// One pass; TRUE when it started a PEIM.
BOOLEAN DispatchPass(PEI_CORE_INSTANCE* Core) {
  BOOLEAN Progress = FALSE;
  const EFI_FFS_FILE_HEADER* File = NULL;
  UINT32 Index = 0;
  EFI_STATUS Status;
  for (; (Status = FvFindNextFile(Core->Bfv, EFI_FV_FILETYPE_PEIM, &File)) == EFI_SUCCESS; ++Index) {
    if (Index >= kMaxPeims) PeiCoreFail("the boot firmware volume holds more PEIMs than the core can track (64)");
    if (Core->PeimStates[Index] != PEIM_STATE::NotDispatched) continue;
    const DEPEX_VALUE Depex = CheckDepex(Core, File);
    if (Depex == DEPEX_VALUE::Malformed) Core->PeimStates[Index] = PEIM_STATE::DepexMalformed;
    if (Depex != DEPEX_VALUE::Holds) continue;
    Core->PeimStates[Index] = PEIM_STATE::Started;
    ReportPeimStart(Core, File);
    (void)StartPeim(Core, File);
    RunPendingDispatch(Core);
    Progress = TRUE;
  }
  CheckWalkEnd(Status);
  if (Index > Core->PeimCount) Core->PeimCount = Index;
  return Progress;
}

VOID PrintNotDispatched(const EFI_FFS_FILE_HEADER* File, PEIM_STATE State) {
  PrintPeim("PEIM ", File, " not dispatched: ");
  SerialPrint("%a\n", State == PEIM_STATE::DepexMalformed ? "its dependency expression is malformed"
                                                          : "its dependency expression never held");
}

VOID ReportLeftOver(const PEI_CORE_INSTANCE* Core) {
  const EFI_FFS_FILE_HEADER* File = NULL;
  for (UINT32 Index = 0; Index < Core->PeimCount && FvFindNextFile(Core->Bfv, EFI_FV_FILETYPE_PEIM, &File) ==
                                                         EFI_SUCCESS;
       ++Index)
    if (Core->PeimStates[Index] != PEIM_STATE::Started) PrintNotDispatched(File, Core->PeimStates[Index]);
}

}  // namespace

VOID DispatchPeims(PEI_CORE_INSTANCE* Core) {
  while (DispatchPass(Core)) {
  }
  ReportLeftOver(Core);
}

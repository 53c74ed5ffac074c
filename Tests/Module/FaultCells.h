// The fault matrix's cells: every service the module calls, each kind of
// answer, the word below the IDT, and broken HOB lists.
#pragma once
#include <string>
#include <vector>

#include "Emulator/MemoryMap.h"
#include "Emulator/Platform.h"

namespace pei::test {

// What the service does with its output: no pointer is set in the override, a null one, or a
// usable address.
enum class Pointer { None, Null, Valid };

struct Answer {
  const char* Name;
  uint32_t Status;
  Pointer Out;
};

// Statuses with the top bit set are errors; the warning has it clear. ErrorWithPointer fails and
// still hands back an address.
inline const Answer kAnswers[] = {
    {"Success", 0x00000000, Pointer::None},          {"SuccessWithNull", 0x00000000, Pointer::Null},
    {"Warning", 0x00000004, Pointer::None},          {"NotFound", 0x8000000E, Pointer::None},
    {"BufferTooSmall", 0x80000005, Pointer::None},   {"OutOfResources", 0x80000009, Pointer::None},
    {"DeviceError", 0x80000007, Pointer::None},      {"ErrorWithPointer", 0x80000007, Pointer::Valid},
    {"NotAvailableYet", 0xA0000002, Pointer::None},
};

inline const char* const kServices[] = {"NotifyPpi", "LocatePpi", "GetVariable", "GetHobList", "CreateHob",
                                 "ReportStatusCode"};

// The values index the suffix list in CellName, so keep both in the same order.
enum class HobList { Intact, ZeroLength, NoEndMarker };

struct Cell {
  std::string Service;
  Answer Reply;
  bool ZeroWord;
  HobList List;
};

// Cell names become test names and must differ, for example
// GetHobList_DeviceError_ZeroWord_NoEndMarker. An intact list adds no suffix.
inline std::string CellName(const Cell& C) {
  const char* Lists[] = {"", "_ZeroLengthHob", "_NoEndMarker"};
  return C.Service + "_" + C.Reply.Name + (C.ZeroWord ? "_ZeroWord" : "") + Lists[static_cast<int>(C.List)];
}

// The cell's scenario; PrepareCell finishes it on the loaded platform.
inline Scenario CellScenario(const Cell& C) {
  Scenario S;
  S.ZeroServicesPointer = C.ZeroWord;
  // A HOB's length leads to the next one, so with length 0 a walk that trusts it stays on the same
  // entry.
  if (C.List == HobList::ZeroLength) S.ExtraHobs = {MakeRawHob(0x0003, 0, std::vector<uint8_t>(8, 0))};
  ServiceOverride Override{C.Reply.Status};
  if (C.Reply.Out == Pointer::Null) Override.OutPointer = 0u;
  if (C.Reply.Out == Pointer::Valid)
    Override.OutPointer = C.Service == "LocatePpi" ? memmap::kVariablePpi : memmap::kHobBase;
  S.Overrides[C.Service] = Override;
  return S;
}

// Needs the loaded platform, because it replaces the list already in guest memory; the final false
// leaves out the end marker.
inline void PrepareCell(Platform& P, const Cell& C) {
  if (C.List == HobList::NoEndMarker)
    P.ReplaceHobs(std::vector<std::vector<uint8_t>>{MakeHob(0x0003, std::vector<uint8_t>(24, 0x5A))}, false);
}

// Three services take all 9 answers and three only the 7 without a pointer, 48 pairs. Two word
// states and three lists make that 288 cells.
inline std::vector<Cell> AllCells() {
  std::vector<Cell> Cells;
  for (const char* Service : kServices)
    for (const Answer& Reply : kAnswers)
      for (bool ZeroWord : {false, true})
        for (HobList List : {HobList::Intact, HobList::ZeroLength, HobList::NoEndMarker}) {
          // The pointer answers concern the services that hand one back.
          bool GivesPointer = std::string(Service) == "LocatePpi" || std::string(Service) == "GetHobList" ||
                              std::string(Service) == "CreateHob";
          if (Reply.Out != Pointer::None && !GivesPointer) continue;
          Cells.push_back({Service, Reply, ZeroWord, List});
        }
  return Cells;
}

}  // namespace pei::test

// HOB list access: the list start, the GUID-extension HOB searches the level
// gate needs, and the error-level HOB's creation. The HOB type, the names
// and the data length are those this module uses.
#pragma once
#include <PiPei.h>

VOID* FetchHobList();
// The list start without any report: the pointer GetHobList left, whatever
// its status; null when there is no services pointer or the service left none.
VOID* PeekHobList();
VOID* FindHobOfType(const VOID* HobStart);
VOID* FindGuidHob(const VOID* HobStart);
VOID* CreateHobOfType(UINT16 Length);
VOID* AddGuidDataHob(const VOID* Data);

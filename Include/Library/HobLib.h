// HOB list access: the list start, the GUID-extension HOB searches the level
// gate needs, and the error-level HOB's creation. The HOB type, the names
// and the data length are those this module uses.
#pragma once
#include <PiPei.h>

VOID* FetchHobList();
// The list start without any report; null when the services pointer, the
// service or its answer fails.
VOID* PeekHobList();
VOID* FindHobOfType(const VOID* HobStart);
VOID* FindGuidHob(const VOID* HobStart);
VOID* CreateHobOfType(UINT16 Length);
VOID* AddGuidDataHob(const VOID* Data);

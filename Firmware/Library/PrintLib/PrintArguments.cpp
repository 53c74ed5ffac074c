// The argument sources of PrintLib's engine.
#include <Library/PrintLib.h>

PrintArguments PrintArguments::FromVaList(__builtin_va_list* List) {
  PrintArguments Arguments;
  Arguments.List = List;
  return Arguments;
}

PrintArguments PrintArguments::FromPacked(const VOID* Area, UINTN AreaSize) {
  PrintArguments Arguments;
  Arguments.Area = static_cast<const UINT8*>(Area);
  Arguments.AreaSize = AreaSize;
  return Arguments;
}

bool PrintArguments::Next32(UINT32& Value) {
  Value = 0;
  if (List != NULL) {
    Value = __builtin_va_arg(*List, UINT32);
    return true;
  }
  if (At + 4 > AreaSize) return false;
  for (UINTN Index = 0; Index < 4; ++Index) Value |= static_cast<UINT32>(Area[At + Index]) << (8 * Index);
  At += 4;
  return true;
}

bool PrintArguments::Next64(UINT64& Value) {
  Value = 0;
  if (List != NULL) {
    Value = __builtin_va_arg(*List, UINT64);
    return true;
  }
  if (At + 8 > AreaSize) return false;
  UINT32 Low;
  UINT32 High;
  Next32(Low);
  Next32(High);
  Value = (static_cast<UINT64>(High) << 32) | Low;
  return true;
}

// The guest's call stack where a guard stopped it, unwound with the debug
// companions' call-frame tables (FrameTable.h): the faulting instruction,
// then each return address, up to the first frame outside the images or
// without a table. Source lines come from the LLVM symbolizer. A guard that
// a service call reached (EIP at a thunk) starts at the service's return
// address.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Emulator/Platform.h"

namespace pei::backtrace {

struct GuestFrame {
  uint32_t Address = 0;     // the instruction (frame 0) or the return address
  std::string Function;     // "Symbol+0x12", named as in source
  std::string File;         // repository-relative where it lies inside it; empty: no line known
  uint32_t Line = 0;
};

// Folders: PEIM name -> where its debug companion lies.
std::vector<GuestFrame> GuestBacktrace(const Platform& P, const std::map<std::string, std::string>& Folders);

// "(anonymous namespace)::Foo+0x12 at Library/X.cpp:180", or without " at …".
std::string FrameLocation(const GuestFrame& F);

}  // namespace pei::backtrace

// `run --gdb`: how to attach gdb, and the monitor commands that show the run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/Platform.h"
#include "GdbServer.h"
#include "RunConsole.h"

namespace pei::tool {

// Says on stderr how to attach: each PEIM's symbols (its debug companion
// beside Input, else beside DefaultImage), then one command line that starts
// gdb attached to Port with all of them and no question asked; with Script
// not empty, the same commands in that file for `gdb -x` (InputError when the
// path is refused).
void AnnounceDebugger(const Platform& P, const std::string& Input, const std::string& DefaultImage, uint16_t Port,
                      const std::string& Script);

// `monitor hobs`, `status-codes` and `ppis`, answered from P and the status
// codes the console formatted (Codes, and NotFormatted past its bound) as
// they stand when asked.
void AddMonitorCommands(debug::GdbServer& Gdb, const Platform& P, const std::vector<ReportedCode>& Codes,
                        const uint64_t& NotFormatted);

}  // namespace pei::tool

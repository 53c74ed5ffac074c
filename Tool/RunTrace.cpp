// The trace request's end: its warnings, and its failure as one line.
#include "RunTrace.h"

#include <cstdio>

#include "Commands.h"
#include "ConsoleFormatter.h"
#include "HostFiles.h"

namespace pei::tool::run {

void WarnAll(const TraceRequest& Trace) {
  for (const std::string& Warning : Trace->TakeWarnings()) Warn(Warning);
}

// Finishes the trace. Its failure is one line and changes nothing else:
// after a guard (Guard true) the line is printed here and the guard's exit
// stands; otherwise it is the command's error.
void FinishTrace(const TraceRequest& Trace, const std::optional<std::string>& Fault, bool Guard) {
  if (!Trace) return;
  try {
    Trace->Finish(Fault);
    WarnAll(Trace);
  } catch (const InputError& E) {
    WarnAll(Trace);
    if (!Guard) throw;
    std::fprintf(stderr, "pei-emu: error: %s\n", console::ForTerminal(E.what()).c_str());
  }
}

}  // namespace pei::tool::run

// The trace a run writes with --trace: the recorder while it watches the
// platform, and its end once the run's console is out.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "Emulator/Platform.h"
#include "Trace.h"

namespace pei::tool::run {

// A run's trace, when one was asked for: it streams to its file as the run
// goes, and is put in place once the run has ended and its console is out.
// It watches the platform while it lives.
struct TraceRequest {
  TraceRequest() = default;
  TraceRequest(const TraceRequest&) = delete;
  TraceRequest& operator=(const TraceRequest&) = delete;
  ~TraceRequest() {
    if (On) On->RemoveObserver(*Recorder);
  }
  void Attach(Platform& P) {
    P.AddObserver(*Recorder);
    On = &P;
  }
  coverage::TraceRecorder* operator->() const { return Recorder.get(); }
  explicit operator bool() const { return Recorder != nullptr; }

  std::unique_ptr<coverage::TraceRecorder> Recorder;
  Platform* On = nullptr;
};

void WarnAll(const TraceRequest& Trace);

// Finishes the trace. Its failure is one line and changes nothing else:
// after a guard (Guard true) the line is printed here and the guard's exit
// stands; otherwise it is the command's error.
void FinishTrace(const TraceRequest& Trace, const std::optional<std::string>& Fault, bool Guard);

}  // namespace pei::tool::run

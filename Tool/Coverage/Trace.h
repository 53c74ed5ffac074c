// `run --trace`: the run as the processor went through it, one line per
// instruction (or per block): address, symbol+offset from the map, the
// disassembly and, when the image's debug companion is beside it, the source
// line; between them each service call with its arguments and its answer,
// indented by how deep the calls nest (a notification run from InstallPpi is
// one level in).
//
// The run is recorded compactly and written once it has ended, so that the
// source lines come from one symbolizer run over the addresses that ran.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/Platform.h"

namespace pei::coverage {

class TraceRecorder : public RunObserver {
 public:
  TraceRecorder(const Platform& P, bool Blocks) : P(P), Blocks(Blocks) {}

  void OnBlock(uint32_t Address, uint32_t Size) override;
  bool WantsInstructions() const override { return !Blocks; }
  void OnInstruction(uint32_t Address, uint32_t Size) override;
  void OnServiceCall(const ServiceCallRecord& Call) override;
  void OnServiceReturn(const ServiceCallRecord& Call) override;

  // Writes the trace to Path. Folders: where each PEIM's debug companion is
  // looked for; Fault: the guard that ended the run, as the last line.
  // Returns warnings for the user (a companion that does not match).
  std::vector<std::string> Write(const std::string& Path, const std::map<std::string, std::string>& Folders,
                                 const std::string& SourceRoot, const std::optional<std::string>& Fault) const;

 private:
  struct Step {
    uint32_t Address, Size;
  };
  struct ServiceLine {
    size_t Before;  // index of the step it precedes
    int Depth;      // calls open outside this one
    bool Call;      // the call as made; else its return
    std::string Text;
  };
  std::map<uint32_t, std::string> SourceLines(const std::map<std::string, std::string>& Folders,
                                              const std::string& SourceRoot, std::vector<std::string>& Warnings) const;

  const Platform& P;
  const bool Blocks;
  std::vector<Step> Steps;
  std::vector<ServiceLine> Services;
  int Depth = 0;
};

}  // namespace pei::coverage

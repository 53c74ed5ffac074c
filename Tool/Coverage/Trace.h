// `run --trace`: the run as the processor went through it, one line per
// instruction (or per block): address, symbol+offset from the map, the
// disassembly and, when the image's debug companion is beside it, the source
// line; between them each service call with its arguments and its answer,
// indented by how deep the calls nest (a notification run from InstallPpi is
// one level in); a marker line where each entry point and notification
// begins and where it returns; with Registers, the general registers as they
// stand before each line's code runs.
//
// The trace streams to its file (the tool's output path: a new file beside
// the destination, put in its place once the run has ended) while the run
// goes. What the run did is kept in a bounded window and written out each
// time the window fills, the source lines of the window's new addresses
// looked up in one symbolizer run per image. Its memory is bounded
// (kTraceMemory, which the run takes from --max-memory), its file by
// --max-trace-bytes: past it the trace ends with a line saying how many lines
// were left out.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Emulator/Platform.h"
#include "OutputFile.h"

namespace pei::coverage {

inline constexpr uint64_t kDefaultMaxTraceBytes = uint64_t(256) << 20;
// What a trace may take of the run's memory: its file buffer, its window and
// the caches of symbols, disassembly and source lines.
inline constexpr uint64_t kTraceMemory = uint64_t(8) << 20;

struct TraceSettings {
  std::string Path;          // --trace
  bool Blocks = false;       // a line per block instead of per instruction
  uint64_t MaxBytes = kDefaultMaxTraceBytes;
  std::map<std::string, std::string> Folders;  // PEIM name -> where its debug companion lies
  std::string SourceRoot;
  bool Registers = false;    // the general registers at the end of each code line
};

class TraceRecorder : public RunObserver {
 public:
  // Finds each loaded image's debug companion (read as an input of the run),
  // then creates the trace's file: InputError when the path is refused.
  TraceRecorder(const Platform& P, TraceSettings Settings);

  void OnBlock(uint32_t Address, uint32_t Size) override;
  bool WantsInstructions() const override { return !Settings.Blocks; }
  void OnInstruction(uint32_t Address, uint32_t Size) override;
  void OnServiceCall(const ServiceCallRecord& Call) override;
  void OnServiceReturn(const ServiceCallRecord& Call) override;
  void OnEntryPoint(const std::string& Peim) override;
  void OnEntryReturn(const PeimRun& Run) override;
  void OnNotification(const NotificationRun& Run) override;
  void OnNotificationReturn(const NotificationRun& Run) override;
  // The run starts again from its first instruction (a debugger's reset):
  // Why as a marker line, the nesting begun afresh.
  void Restarted(const std::string& Why);

  // Writes what is pending, the line of what was left out, Fault (the guard
  // that ended the run) as the last line, and puts the file in place.
  // InputError when the trace could not be written (the new file removed,
  // the destination left as it was).
  void Finish(const std::optional<std::string>& Fault);
  // Warnings for the user since the last call (a companion that does not
  // match, a symbolizer that failed).
  std::vector<std::string> TakeWarnings();

 private:
  struct Event {
    uint32_t Address, Size;
    int32_t Service;    // >= 0: the service or marker line of that index, else a step
    int32_t Registers;  // >= 0: the registers of a step, by index
  };
  struct ServiceLine {
    int Depth;    // calls open outside this one
    bool Call;    // the call as made; else its return
    bool Marker;  // an entry point or a notification beginning or returning
    std::string Text;
  };
  static constexpr int kTracedRegisters = 8;
  using RegisterRow = std::array<uint32_t, kTracedRegisters>;
  struct ImageLines {
    std::string Name;
    uint32_t Base = 0, Size = 0;
    std::string Companion;  // empty: no source lines for this image
    uint32_t LinkedBase = 0;
  };
  // Text kept per guest address up to a budget of bytes; emptied when full.
  struct Cache {
    explicit Cache(size_t Budget) : Budget(Budget) {}
    const std::string* Find(uint32_t Address) const;
    const std::string& Keep(uint32_t Address, std::string Text);
    void Clear();
    std::unordered_map<uint32_t, std::string> Texts;
    size_t Bytes = 0;
    size_t Budget;
  };

  void FindCompanions();
  bool Recording();
  void Record(Event E);
  void Drain();
  void DrainSafely();
  std::unordered_map<uint32_t, std::string> LookUpSources();
  std::string StepLine(const Event& E, const std::unordered_map<uint32_t, std::string>& Fresh);
  std::string ServiceText(const Event& E);
  void Emit(std::string Line);
  void Step(uint32_t Address, uint32_t Size);
  void Mark(std::string Text);

  const Platform& P;
  const TraceSettings Settings;
  std::optional<std::string> Symbolizer;
  std::vector<ImageLines> Images;
  std::optional<OutputFile> Out;
  std::vector<Event> Pending;
  std::vector<ServiceLine> Services;  // of the pending events
  std::vector<RegisterRow> Rows;      // of the pending steps, with Registers
  size_t ServiceBytes = 0;
  int Depth = 0;  // calls open as the run goes
  int Level = 0;  // indent of the code lines as written
  bool Ended = false;    // the byte bound was reached
  uint64_t LeftOut = 0;  // lines past it
  std::string Broken;    // why the trace stopped, when it did
  std::vector<std::string> Warnings;
  Cache Symbols, Texts, Sources;
};

}  // namespace pei::coverage

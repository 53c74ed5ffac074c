// Recording the run and writing it as text.
#include "Trace.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "ByteOrder.h"
#include "ConsoleFormatter.h"
#include "HostFiles.h"
#include "Symbolizer.h"

namespace pei::coverage {
namespace {

// What each argument of a service is, to show it the way its prototype reads.
enum class ArgKind { Value, GuidPointer, NamePointer, OutPointer };
struct ArgInfo {
  const char* Name;
  ArgKind Kind;
};
struct ServicePrototype {
  const char* Service;
  std::vector<ArgInfo> Args;
};

// Built on the first call and kept for the life of the program, so the pointers PrototypeOf hands
// out stay valid.
const std::vector<ServicePrototype>& Prototypes() {
  using K = ArgKind;
  static const std::vector<ServicePrototype> List = {
      {"InstallPpi", {{"PeiServices", K::Value}, {"PpiList", K::Value}}},
      {"NotifyPpi", {{"PeiServices", K::Value}, {"NotifyList", K::Value}}},
      {"LocatePpi",
       {{"PeiServices", K::Value}, {"Guid", K::GuidPointer}, {"Instance", K::Value}, {"PpiDescriptor", K::OutPointer},
        {"Ppi", K::OutPointer}}},
      {"GetHobList", {{"PeiServices", K::Value}, {"HobList", K::OutPointer}}},
      {"CreateHob", {{"PeiServices", K::Value}, {"Type", K::Value}, {"Length", K::Value}, {"Hob", K::OutPointer}}},
      {"ReportStatusCode",
       {{"PeiServices", K::Value}, {"Type", K::Value}, {"Value", K::Value}, {"Instance", K::Value},
        {"CallerId", K::GuidPointer}, {"Data", K::Value}}},
      {"GetVariable",
       {{"This", K::Value}, {"VariableName", K::NamePointer}, {"VariableGuid", K::GuidPointer},
        {"Attributes", K::OutPointer}, {"DataSize", K::OutPointer}, {"Data", K::Value}}},
      {"NextVariableName",
       {{"This", K::Value}, {"VariableNameSize", K::OutPointer}, {"VariableName", K::Value},
        {"VariableGuid", K::Value}}},
  };
  return List;
}

// Null for a service not in the list. Its calls are still traced, but without argument names, and
// its return shows the status alone.
const ServicePrototype* PrototypeOf(const std::string& Service) {
  for (const ServicePrototype& S : Prototypes())
    if (Service == S.Service) return &S;
  return nullptr;
}

// Bounds the guest reads when a name has no NUL. 63 characters and their NUL fit; a name of 64 or
// more is shown with "..." after the 64th.
constexpr uint32_t kMaxNameChars = 64;
// The window: events kept before they are written out, and the text of
// their service lines.
constexpr size_t kWindowEvents = 4096;
// A second limit beside the event count, since service lines vary in length. It is tested after a
// line is added, so the window can pass it by that one line.
constexpr size_t kWindowServiceBytes = 512 * 1024;
// Budgets of the caches, and what one entry costs besides its text.
constexpr size_t kSymbolCacheBytes = 1 << 20;
constexpr size_t kTextCacheBytes = 2 << 20;
constexpr size_t kSourceCacheBytes = 1 << 20;
constexpr size_t kCacheEntryBytes = 96;
constexpr int kIndentPerCall = 4;
constexpr size_t kServiceIndent = 12;  // "0xFFF00220  "
constexpr size_t kSymbolColumn = 34;
constexpr size_t kInstructionColumn = 36;

// Never cuts: text wider than the column pushes the rest of the line right, and the added space
// still keeps the two apart. At width 34, 10 characters become 35 and 40 become 41.
std::string Padded(std::string Text, size_t Width) {
  if (Text.size() < Width) Text.resize(Width, ' ');
  return Text + " ";
}

// Empty for a null pointer or unreadable memory, so the call line then shows just the pointer's
// value. The leading space is there because the result is appended straight after that value.
std::string GuidAt(const GuestMemoryReader& Read, uint32_t Address) {
  Guid G;
  if (Address == 0 || !Read(Address, G.Bytes.data(), G.Bytes.size())) return "";
  return " {" + G.ToString() + "}";
}

// A UCS-2 name as L"...", up to its NUL (a name without one is cut short).
std::string NameAt(const GuestMemoryReader& Read, uint32_t Address) {
  if (Address == 0) return "";
  std::u16string Name;
  for (uint32_t I = 0; I < kMaxNameChars; ++I) {
    uint8_t Unit[2];
    // Reading unit by unit lets a name that ends just before unreadable memory be shown whole. A
    // read that fails before the NUL drops the name altogether.
    if (!Read(Address + 2 * I, Unit, 2)) return "";
    // The low byte comes first: 41 00 gives 0x0041, "A".
    const char16_t C = char16_t(Unit[0] | Unit[1] << 8);
    if (C == 0) return " L\"" + config::ToUtf8(Name) + "\"";
    Name.push_back(C);
  }
  return " L\"" + config::ToUtf8(Name) + "...\"";
}

std::string WordAt(const GuestMemoryReader& Read, uint32_t Address) {
  uint8_t Word[4];
  if (Address == 0 || !Read(Address, Word, 4)) return "";
  return Hex32(Get32(Word, 0));
}

}  // namespace

// --- Caches ----------------------------------------------------------------------

const std::string* TraceRecorder::Cache::Find(uint32_t Address) const {
  // The pointer holds only until Keep empties the cache or replaces the entry, so callers copy the
  // text or finish with it before they keep more.
  const auto Found = Texts.find(Address);
  return Found == Texts.end() ? nullptr : &Found->second;
}

// There is no eviction by age: an entry that would pass the budget empties the whole cache and is
// then stored, even if it alone is larger. At 1 MiB, entries with a capacity of 32 cost 128 bytes
// each, so 8192 fit and the next one starts over.
const std::string& TraceRecorder::Cache::Keep(uint32_t Address, std::string Text) {
  const size_t Cost = kCacheEntryBytes + Text.capacity();
  if (Bytes + Cost > Budget) Clear();
  Bytes += Cost;
  return Texts.insert_or_assign(Address, std::move(Text)).first->second;
}

void TraceRecorder::Cache::Clear() {
  Texts = {};
  Bytes = 0;
}

// --- Recording -----------------------------------------------------------------------

TraceRecorder::TraceRecorder(const Platform& P, TraceSettings Given)
    : P(P),
      Settings(std::move(Given)),
      Symbols(kSymbolCacheBytes),
      Texts(kTextCacheBytes),
      Sources(kSourceCacheBytes) {
  FindCompanions();
  // After the companions: they are inputs the trace must not be written over.
  Out.emplace("--trace " + Settings.Path, Settings.Path);
  // Record drains as soon as this many events are pending, and clearing the vector keeps its
  // storage, so recording does not reallocate it.
  Pending.reserve(kWindowEvents);
}

void TraceRecorder::FindCompanions() {
  for (const LoadedImageInfo& Image : P.LoadedImages()) {
    ImageLines I{Image.Name, Image.Base, Image.Size, {}, 0};
    const auto Folder = Settings.Folders.find(Image.Name);
    std::string Why;
    const auto Companion =
        CompanionOf(P, Image, Folder == Settings.Folders.end() ? std::string() : Folder->second, Why);
    // An image without a companion still gets an entry, with an empty path. It is warned about
    // only when CompanionOf gave a reason.
    if (Companion) {
      I.Companion = Companion->Path;
      I.LinkedBase = Companion->ImageBase;
    } else if (!Why.empty()) {
      Warnings.push_back(Why + ": no source lines for " + Image.Name);
    }
    Images.push_back(std::move(I));
  }
  const bool AnyCompanion = std::any_of(Images.begin(), Images.end(), [](auto& I) { return !I.Companion.empty(); });
  // Looked for only when some image could use it, so a run without companions gets no warning
  // about a tool it has no need of.
  if (AnyCompanion) Symbolizer = FindSymbolizer();
  if (AnyCompanion && !Symbolizer) Warnings.push_back("llvm-symbolizer is not on PATH: no source lines");
}

// Each warning is handed over once. Drains add more as the run goes, so a call after Finish picks
// up those of the last window.
std::vector<std::string> TraceRecorder::TakeWarnings() { return std::exchange(Warnings, {}); }

// Once the bound is reached lines are only counted; once a write failed (or
// the trace broke) nothing more is done.
bool TraceRecorder::Recording() {
  if (!Broken.empty() || Out->Failed()) return false;
  // The call itself counts a line, so ask once per event and only for events that would have made
  // a line.
  if (Ended) ++LeftOut;
  return !Ended;
}

// May drain at once, which clears Services and Rows. The text or registers an event refers to must
// therefore be pushed before this call, and their index not used after it.
void TraceRecorder::Record(Event E) {
  Pending.push_back(E);
  if (Pending.size() >= kWindowEvents || ServiceBytes >= kWindowServiceBytes) DrainSafely();
}

void TraceRecorder::Step(uint32_t Address, uint32_t Size) {
  int32_t Row = -1;
  if (Settings.Registers) {
    RegisterRow R;
    // Registers are copied now because the guest changes them before the window is written; symbol
    // and disassembly wait for the drain. GuestRegister's values 0 to 7 must follow the order of
    // kNames in StepLine.
    for (int I = 0; I < kTracedRegisters; ++I) R[I] = P.ReadRegister(static_cast<GuestRegister>(I));
    Rows.push_back(R);
    Row = static_cast<int32_t>(Rows.size() - 1);
  }
  Record({Address, Size, -1, Row});
}

void TraceRecorder::OnBlock(uint32_t Address, uint32_t Size) {
  // The mode is tested first: Recording would otherwise count callbacks that make no line as lines
  // left out.
  if (Settings.Blocks && Recording()) Step(Address, Size);
}

void TraceRecorder::OnInstruction(uint32_t Address, uint32_t Size) {
  if (!Settings.Blocks && Recording()) Step(Address, Size);
}

// A marker stands at the indent of the code it surrounds.
void TraceRecorder::Mark(std::string Text) {
  if (!Recording()) return;
  ServiceBytes += Text.size();
  Services.push_back({Depth, false, true, std::move(Text)});
  Record({0, 0, static_cast<int32_t>(Services.size() - 1), -1});
}

void TraceRecorder::OnEntryPoint(const std::string& Peim) { Mark("== entry point of " + Peim + " begins"); }

void TraceRecorder::OnEntryReturn(const PeimRun& Run) {
  Mark("== entry point of " + Run.Name + " returned " + console::StatusName(Run.EntryStatus) + " (" +
       std::to_string(Run.Entry.Instructions) + " instructions)");
}

void TraceRecorder::OnNotification(const NotificationRun& Run) {
  Mark(std::string("== ") + (Run.Callback ? "callback" : "dispatch") + " notification " + P.SymbolAt(Run.Function) +
       " on " + Run.Ppi.ToString() + " begins");
}

void TraceRecorder::OnNotificationReturn(const NotificationRun& Run) {
  Mark(std::string("== ") + (Run.Callback ? "callback" : "dispatch") + " notification " + P.SymbolAt(Run.Function) +
       " returned " + console::StatusName(Run.Status) + " (" + std::to_string(Run.Figures.Instructions) +
       " instructions)");
}

void TraceRecorder::Restarted(const std::string& Why) {
  // Calls open before the restart will not return. Without this their depth would indent
  // everything after it, the marker included.
  Depth = 0;
  Mark("== " + Why);
}

void TraceRecorder::OnServiceCall(const ServiceCallRecord& Call) {
  // Counted before Recording is asked, as in OnServiceReturn, so calls and returns stay balanced
  // whether or not lines are kept. An outermost call gets At 0 and leaves Depth at 1; its return
  // brings both back to 0.
  const int At = Depth++;
  if (!Recording()) return;
  // Guest memory is read while the call is being made; by the time the window is written, the GUID
  // or name may have been overwritten.
  const GuestMemoryReader Read = P.Reader();
  const ServicePrototype* Proto = PrototypeOf(Call.Service);
  std::string Text = "-> " + Call.Service + "(";
  for (size_t I = 0; I < Call.Arguments.size(); ++I) {
    const uint32_t Value = Call.Arguments[I];
    const bool Known = Proto && I < Proto->Args.size();
    Text += (I ? ", " : "") + std::string(Known ? Proto->Args[I].Name + std::string("=") : "") + Hex32(Value);
    if (Known && Proto->Args[I].Kind == ArgKind::GuidPointer) Text += GuidAt(Read, Value);
    if (Known && Proto->Args[I].Kind == ArgKind::NamePointer) Text += NameAt(Read, Value);
  }
  Text += ") from " + P.SymbolAt(Call.ReturnAddress);
  ServiceBytes += Text.size();
  Services.push_back({At, true, false, std::move(Text)});
  Record({0, 0, static_cast<int32_t>(Services.size() - 1), -1});
}

void TraceRecorder::OnServiceReturn(const ServiceCallRecord& Call) {
  const int At = --Depth;
  if (!Recording()) return;
  const GuestMemoryReader Read = P.Reader();
  std::string Text = "<- " + Call.Service + ": " + console::StatusName(Call.Status) +
                     (Call.Overridden ? " (overridden)" : "");
  // Output words can only be read here, after the service has run. They are read whatever the
  // status, so after a failed call they show what the memory held. Null or unreadable pointers are
  // left out.
  if (const ServicePrototype* Proto = PrototypeOf(Call.Service))
    for (size_t I = 0; I < Call.Arguments.size() && I < Proto->Args.size(); ++I)
      if (Proto->Args[I].Kind == ArgKind::OutPointer)
        if (const std::string Value = WordAt(Read, Call.Arguments[I]); !Value.empty())
          Text += ", *" + std::string(Proto->Args[I].Name) + "=" + Value;
  ServiceBytes += Text.size();
  Services.push_back({At, false, false, std::move(Text)});
  Record({0, 0, static_cast<int32_t>(Services.size() - 1), -1});
}

// --- Writing ---------------------------------------------------------------------------

// The source lines of the window's addresses not known yet: one symbolizer
// run per image. A symbolizer that fails is a warning, and that image has no
// source lines from then on.
std::unordered_map<uint32_t, std::string> TraceRecorder::LookUpSources() {
  std::unordered_map<uint32_t, std::string> Fresh;
  if (!Symbolizer) return Fresh;
  for (ImageLines& Image : Images) {
    if (Image.Companion.empty()) continue;
    std::set<uint32_t> Rvas;
    // The set drops repeats from loops. Comparing the offset with Size, not the address with Base
    // + Size, also works for an image ending at 4 GiB: 0xFFF00000 + 0x100000 would wrap to 0.
    for (const Event& E : Pending)
      if (E.Service < 0 && E.Address >= Image.Base && E.Address - Image.Base < Image.Size &&
          !Sources.Find(E.Address))
        Rvas.insert(E.Address - Image.Base);
    if (Rvas.empty()) continue;
    const std::vector<uint32_t> List(Rvas.begin(), Rvas.end());
    try {
      // An empty entry for each address first: those the symbolizer has no line for are then
      // cached as empty and not asked about again in the next window.
      for (uint32_t Rva : List) Fresh[Image.Base + Rva];
      for (const auto& [Rva, Frames] : Symbolize(*Symbolizer, Image.Companion, Image.LinkedBase, List))
        if (!Frames.empty())
          Fresh[Image.Base + Rva] =
              DisplayPath(Frames.front().File, Settings.SourceRoot) + ":" + std::to_string(Frames.front().Line);
    } catch (const InputError& E) {
      Warnings.push_back(std::string(E.what()) + ": no source lines for " + Image.Name + " from here on");
      // The empty path is what the loop skips on, so a failure costs one warning. Exceptions of
      // other types go on to DrainSafely and stop the whole trace.
      Image.Companion.clear();
    }
  }
  return Fresh;
}

std::string TraceRecorder::StepLine(const Event& E, const std::unordered_map<uint32_t, std::string>& Fresh) {
  const std::string* Symbol = Symbols.Find(E.Address);
  const std::string SymbolText = Symbol ? *Symbol : Symbols.Keep(E.Address, P.SymbolAt(E.Address));
  const std::string* Text = Texts.Find(E.Address);
  std::string Disassembly;
  if (Text) {
    Disassembly = *Text;
  } else {
    if (Settings.Blocks)
      for (const GuestInstruction& G : P.DisassembleBlock(E.Address, E.Size))
        Disassembly += (Disassembly.empty() ? "" : "; ") + G.Text;
    else
      Disassembly = P.Disassemble(E.Address);
    Texts.Keep(E.Address, Disassembly);
  }
  // Lines found for this window are not in Sources yet; Drain moves them there once the window is
  // written.
  const auto New = Fresh.find(E.Address);
  const std::string* Source = New != Fresh.end() ? &New->second : Sources.Find(E.Address);
  // Level is left by the last service or marker line formatted, so events must be formatted in the
  // order they happened.
  std::string Line = std::string(size_t(kIndentPerCall) * Level, ' ') + Hex32(E.Address) + "  " +
                     Padded(SymbolText, kSymbolColumn) +
                     (Settings.Blocks ? "[" + std::to_string(E.Size) + " bytes] " : "");
  // Padded only when a source line follows, so the disassembly gets no trailing blanks otherwise.
  Line += !Source || Source->empty() ? Disassembly : Padded(Disassembly, kInstructionColumn) + *Source;
  if (E.Registers >= 0) {
    static constexpr const char* kNames[kTracedRegisters] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    const RegisterRow& R = Rows[static_cast<size_t>(E.Registers)];
    Line += "  ";
    for (int I = 0; I < kTracedRegisters; ++I) {
      char Text[16];
      // A register takes 13 characters, as in " eax=0000abcd", and the NUL makes 14 of the 16.
      std::snprintf(Text, sizeof Text, " %s=%08x", kNames[I], R[I]);
      Line += Text;
    }
  }
  return Line;
}

// Code a service runs (a notification from InstallPpi) is indented one level
// deeper than the call; calls stand under the symbol column.
std::string TraceRecorder::ServiceText(const Event& E) {
  const ServiceLine& L = Services[static_cast<size_t>(E.Service)];
  // A call at depth 0 sets Level 1, so code run inside it is indented by 4; its return, also at
  // depth 0, sets Level back to 0.
  Level = L.Depth + (L.Call ? 1 : 0);
  if (L.Marker) return std::string(size_t(kIndentPerCall) * L.Depth, ' ') + L.Text;
  // At depth 1 this gives 4 + 12 = 16 blanks, the column where the symbol starts on a code line at
  // level 1.
  return std::string(size_t(kIndentPerCall) * L.Depth + kServiceIndent, ' ') + L.Text;
}

void TraceRecorder::Emit(std::string Line) {
  // The bound can be reached in the middle of a window. The rest of that window is counted here,
  // later events by Recording.
  if (Ended) {
    ++LeftOut;
    return;
  }
  Line += '\n';
  // Only whole lines are written, newline included: with 90 of 100 bytes used, a line of 10 fits
  // and one of 11 ends the trace. Shorter lines after it are not tried, so the file has no gaps.
  if (Out->Size() + Line.size() > Settings.MaxBytes) {
    Ended = true;
    ++LeftOut;
    return;
  }
  Out->Write(Line);
}

void TraceRecorder::Drain() {
  const auto Fresh = LookUpSources();
  for (const Event& E : Pending) Emit(E.Service >= 0 ? ServiceText(E) : StepLine(E, Fresh));
  // Only after the loop: Keep may empty the cache, and LookUpSources left out addresses Sources
  // already held, so their lines would lose their source.
  for (const auto& [Address, Source] : Fresh) Sources.Keep(Address, Source);
  // These are cleared together, because the events hold indexes into Services and Rows.
  Pending.clear();
  Services.clear();
  Rows.clear();
  ServiceBytes = 0;
}

// The engine calls the observer from its own callbacks: nothing may be
// thrown through them. A failure stops the trace (Finish reports it); the
// run goes on.
void TraceRecorder::DrainSafely() {
  try {
    Drain();
  } catch (const std::exception& E) {
    // The prefix keeps Broken from being empty even if what() is, and a non-empty Broken is what
    // makes Recording turn down all later events.
    Broken = std::string("the trace stopped: ") + E.what();
    Pending.clear();
    Services.clear();
    Rows.clear();
    ServiceBytes = 0;
  }
}

void TraceRecorder::Finish(const std::optional<std::string>& Fault) {
  if (Broken.empty() && !Out->Failed()) DrainSafely();
  // Tested after the last drain, since that drain can itself break the trace.
  if (!Broken.empty()) RefuseOutput(Out->Name(), Broken + " (no file written)");
  // The closing lines go to Out directly, not through Emit, which would drop them once the bound
  // is reached. The file may thus end slightly above MaxBytes.
  if (LeftOut != 0)
    Out->Write("trace: " + std::to_string(LeftOut) + " more lines not written (trace bound of " +
               std::to_string(Settings.MaxBytes) + " bytes; --max-trace-bytes)\n");
  if (Fault) Out->Write("guest fault: " + *Fault + "\n");
  Out->Commit();
}

}  // namespace pei::coverage

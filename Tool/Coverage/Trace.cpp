// Recording the run and writing it as text.
#include "Trace.h"

#include <cstdio>
#include <fstream>
#include <set>

#include "ByteOrder.h"
#include "ConsoleFormatter.h"
#include "HostFiles.h"
#include "Symbolizer.h"

namespace pei::coverage {
namespace {

// What each argument of a service is, to show it the way its prototype reads.
enum class ArgKind { Value, GuidPointer, NamePointer, OutPointer };
// The kind decides what is read through the argument and when: GUIDs and names at the call, out
// pointers at the return, once the service has had the chance to fill them in.
struct ArgInfo {
  const char* Name;
  ArgKind Kind;
};
// Args are matched to the recorded arguments by position, so their order has to be that of the
// call.
struct ServicePrototype {
  const char* Service;
  std::vector<ArgInfo> Args;
};

const std::vector<ServicePrototype>& Prototypes() {
  using K = ArgKind;
  // Built once and kept for the rest of the run, so the pointers PrototypeOf hands out stay valid.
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

const ServicePrototype* PrototypeOf(const std::string& Service) {
  for (const ServicePrototype& S : Prototypes())
    if (Service == S.Service) return &S;
  // A service without a prototype is still traced; its arguments then appear as bare numbers.
  return nullptr;
}

// Bounds the read when a pointer leads to memory without a terminating NUL.
constexpr uint32_t kMaxNameChars = 64;
constexpr int kIndentPerCall = 4;
constexpr size_t kServiceIndent = 12;  // "0xFFF00220  "
constexpr size_t kSymbolColumn = 34;
constexpr size_t kInstructionColumn = 36;

// Pads but does not cut: text longer than Width pushes what follows to the right, with one space
// still between them.
std::string Padded(std::string Text, size_t Width) {
  if (Text.size() < Width) Text.resize(Width, ' ');
  return Text + " ";
}

std::string GuidAt(const GuestMemoryReader& Read, uint32_t Address) {
  Guid G;
  // A null or unreadable pointer adds nothing to the line, where the argument's number already
  // stands.
  if (Address == 0 || !Read(Address, G.Bytes.data(), G.Bytes.size())) return "";
  return " {" + G.ToString() + "}";
}

// A UCS-2 name as L"...", up to its NUL (a name without one is cut short).
std::string NameAt(const GuestMemoryReader& Read, uint32_t Address) {
  if (Address == 0) return "";
  std::u16string Name;
  for (uint32_t I = 0; I < kMaxNameChars; ++I) {
    uint8_t Unit[2];
    // Read one unit at a time, so a name that ends just before unreadable memory is still found.
    // If a unit cannot be read before the NUL, the whole name is dropped.
    if (!Read(Address + 2 * I, Unit, 2)) return "";
    // The low byte comes first: the bytes 41 00 give 0x0041, the letter A.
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

void TraceRecorder::OnBlock(uint32_t Address, uint32_t Size) {
  // In instruction mode the steps come from OnInstruction, and recording blocks as well would list
  // their first addresses twice.
  if (Blocks) Steps.push_back({Address, Size});
}

// Has no test of Blocks of its own; it relies on WantsInstructions having answered false in block
// mode.
void TraceRecorder::OnInstruction(uint32_t Address, uint32_t Size) { Steps.push_back({Address, Size}); }

void TraceRecorder::OnServiceCall(const ServiceCallRecord& Call) {
  // The text is made now because the guest may change the memory behind these pointers before
  // Write runs.
  const GuestMemoryReader Read = P.Reader();
  const ServicePrototype* Proto = PrototypeOf(Call.Service);
  std::string Text = "-> " + Call.Service + "(";
  for (size_t I = 0; I < Call.Arguments.size(); ++I) {
    const uint32_t Value = Call.Arguments[I];
    // Arguments past the end of the prototype are shown without a name.
    const bool Known = Proto && I < Proto->Args.size();
    Text += (I ? ", " : "") + std::string(Known ? Proto->Args[I].Name + std::string("=") : "") + Hex32(Value);
    if (Known && Proto->Args[I].Kind == ArgKind::GuidPointer) Text += GuidAt(Read, Value);
    if (Known && Proto->Args[I].Kind == ArgKind::NamePointer) Text += NameAt(Read, Value);
  }
  Text += ") from " + P.SymbolAt(Call.ReturnAddress);
  // Steps.size() is the index the next step will get: after five steps (0 to 4) the line is placed
  // before step 5. The line keeps the depth from before the increment, so an outermost call has
  // depth 0.
  Services.push_back({Steps.size(), Depth++, true, std::move(Text)});
}

void TraceRecorder::OnServiceReturn(const ServiceCallRecord& Call) {
  const GuestMemoryReader Read = P.Reader();
  std::string Text = "<- " + Call.Service + ": " + console::StatusName(Call.Status) +
                     (Call.Overridden ? " (overridden)" : "");
  // Out values are read after the service has run. A null pointer, as for an optional result,
  // gives an empty text and is left out.
  if (const ServicePrototype* Proto = PrototypeOf(Call.Service))
    for (size_t I = 0; I < Call.Arguments.size() && I < Proto->Args.size(); ++I)
      if (Proto->Args[I].Kind == ArgKind::OutPointer)
        if (const std::string Value = WordAt(Read, Call.Arguments[I]); !Value.empty())
          Text += ", *" + std::string(Proto->Args[I].Name) + "=" + Value;
  // Decrementing first gives the return the same depth as its call. This holds as long as calls
  // and returns arrive in nested pairs.
  Services.push_back({Steps.size(), --Depth, false, std::move(Text)});
}

// Gathers the source line of each recorded address, keyed by guest address. The symbolizer is
// started once per image with a matching companion.
std::map<uint32_t, std::string> TraceRecorder::SourceLines(const std::map<std::string, std::string>& Folders,
                                                           const std::string& SourceRoot,
                                                           std::vector<std::string>& Warnings) const {
  std::map<uint32_t, std::string> Lines;
  const auto Symbolizer = FindSymbolizer();
  for (const LoadedImageInfo& Image : P.LoadedImages()) {
    const auto Folder = Folders.find(Image.Name);
    std::string Why;
    const auto Companion =
        CompanionOf(P, Image, Folder == Folders.end() ? std::string() : Folder->second, Why);
    if (!Companion) {
      // An empty Why means that there is no companion, which is normal and passes without a
      // warning.
      if (!Why.empty()) Warnings.push_back(Why + ": no source lines for " + Image.Name);
      continue;
    }
    // Tested after the companion, so a run without companions does not complain about a missing
    // symbolizer. Leaving the loop keeps the warning to one.
    if (!Symbolizer) {
      Warnings.push_back("llvm-symbolizer is not on PATH: no source lines");
      break;
    }
    // Loops record the same address many times; the set asks for each once. The base is compared
    // before subtracting so that the unsigned difference cannot wrap.
    std::set<uint32_t> Rvas;
    for (const Step& S : Steps)
      if (S.Address >= Image.Base && S.Address - Image.Base < Image.Size) Rvas.insert(S.Address - Image.Base);
    const std::vector<uint32_t> List(Rvas.begin(), Rvas.end());
    // The companion is asked by its linked base, and the answer is stored by the running one.
    // Linked at 0x1000 and running at 0x80000, step 0x80234 is RVA 0x234, looked up as 0x1234 and
    // stored under 0x80234.
    for (const auto& [Rva, Frames] : Symbolize(*Symbolizer, Companion->Path, Companion->ImageBase, List))
      if (!Frames.empty())
        Lines[Image.Base + Rva] = DisplayPath(Frames.front().File, SourceRoot) + ":" + std::to_string(Frames.front().Line);
  }
  return Lines;
}

std::vector<std::string> TraceRecorder::Write(const std::string& Path,
                                              const std::map<std::string, std::string>& Folders,
                                              const std::string& SourceRoot,
                                              const std::optional<std::string>& Fault) const {
  std::vector<std::string> Warnings;
  // Done before the file is opened, so a failing symbolizer does not leave an earlier trace
  // truncated.
  const auto Sources = SourceLines(Folders, SourceRoot, Warnings);
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (!Out) throw InputError("--trace " + Path + ": offset 0x0: cannot write the file");
  // Kept by address, since code in a loop would otherwise be looked up and disassembled again for
  // each step.
  std::map<uint32_t, std::string> Symbols, Texts;
  size_t Next = 0;
  int Level = 0;
  // Code a service runs (a notification from InstallPpi) is indented one
  // level deeper than the call; calls stand under the symbol column.
  const auto FlushServices = [&](size_t Before) {
    // Services were recorded with Before never decreasing, so one index moving forward is enough
    // to merge them with the steps.
    for (; Next < Services.size() && Services[Next].Before == Before; ++Next) {
      const ServiceLine& L = Services[Next];
      Out << std::string(size_t(kIndentPerCall) * L.Depth + kServiceIndent, ' ') << L.Text << "\n";
      // Steps after a call stand one level deeper than it; after its return they are back at the
      // call's own level.
      Level = L.Depth + (L.Call ? 1 : 0);
    }
  };
  for (size_t I = 0; I < Steps.size(); ++I) {
    FlushServices(I);
    const Step& S = Steps[I];
    auto Symbol = Symbols.find(S.Address);
    if (Symbol == Symbols.end()) Symbol = Symbols.emplace(S.Address, P.SymbolAt(S.Address)).first;
    auto Text = Texts.find(S.Address);
    if (Text == Texts.end()) {
      std::string Disassembly;
      if (Blocks)
        for (const GuestInstruction& G : P.DisassembleBlock(S.Address, S.Size))
          Disassembly += (Disassembly.empty() ? "" : "; ") + G.Text;
      else
        Disassembly = P.Disassemble(S.Address);
      Text = Texts.emplace(S.Address, std::move(Disassembly)).first;
    }
    const auto Source = Sources.find(S.Address);
    std::string Line = std::string(size_t(kIndentPerCall) * Level, ' ') + Hex32(S.Address) + "  " +
                       Padded(Symbol->second, kSymbolColumn) +
                       (Blocks ? "[" + std::to_string(S.Size) + " bytes] " : "");
    // The text is padded just when a source line follows, so other lines get no trailing blanks
    // from it.
    Line += Source == Sources.end() ? Text->second : Padded(Text->second, kInstructionColumn) + Source->second;
    Out << Line << "\n";
  }
  // Calls and returns recorded after the last step have Before equal to Steps.size(), which the
  // loop does not reach.
  FlushServices(Steps.size());
  if (Fault) Out << "guest fault: " << *Fault << "\n";
  // Output is buffered, so a full disk may not show until the flush.
  if (!Out.flush()) throw InputError("--trace " + Path + ": offset 0x0: cannot write the file");
  return Warnings;
}

}  // namespace pei::coverage

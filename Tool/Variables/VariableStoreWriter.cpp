#include "VariableStoreWriter.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "ByteOrder.h"
#include "Error.h"
#include "HostFiles.h"
#include "NvStores.h"
#include "VariableStore.h"
#include "VariableStoreFormat.h"

namespace pei::vars {

namespace {

using namespace layout;

// Attribute bits no write of this tool may carry: the authenticated writes
// (their data must be signed) and the enhanced authenticated access bit.
constexpr uint32_t kSignedWriteBits = attr::AuthenticatedWriteAccess | attr::TimeBasedAuthenticatedWriteAccess | 0x80;
constexpr uint32_t kKnownBits = 0xFF;
constexpr uint32_t kRuntimeVariable = attr::NonVolatile | attr::BootserviceAccess | attr::RuntimeAccess;
constexpr uint32_t kDefaultAttributes = kRuntimeVariable;

// The place of each instance in the store: its header, and its whole size
// (header, name and data), read from the dump as the parser read them.
struct Instance {
  const ParsedVariable* Parsed;
  uint64_t Size;
};

// A store being written: the input, the output, and where things are.
struct StoreWrite {
  std::span<const uint8_t> In;
  const ParsedVariableStore& Store;
  const Header& H;
  const std::string& Name;
  uint64_t Begin() const { return Store.StoreOffset + StoreHeaderSize; }
  uint64_t End() const { return uint64_t(Store.StoreOffset) + Store.StoreSize; }
  // The next header's place behind Offset + Size, 4-aligned from the store's start.
  uint64_t Next(uint64_t Offset, uint64_t Size) const {
    return Store.StoreOffset + AlignUp(Offset + Size - Store.StoreOffset, Alignment);
  }
};

uint64_t InstanceSize(const StoreWrite& W, const ParsedVariable& V) {
  return W.H.Size + uint64_t(Get32(W.In, V.Offset + W.H.NameSize)) + Get32(W.In, V.Offset + W.H.DataSize);
}

bool Matches(const ParsedVariable& V, const VariableChange& C) { return V.VendorGuid == C.VendorGuid && V.Name == C.Name; }

bool LiveCandidate(const ParsedVariable& V) { return V.State == state::Added || V.State == state::InDeletedTransition; }

// Where the next instance goes: behind the last one.
uint64_t FreeOffset(const StoreWrite& W) {
  if (W.Store.Variables.empty()) return W.Begin();
  const ParsedVariable& Last = W.Store.Variables.back();
  return W.Next(Last.Offset, InstanceSize(W, Last));
}

// Where the next instance goes once the store holds only its live
// variables (the changed one left out).
uint64_t FreeOffsetAfterReclaim(const StoreWrite& W, const VariableChange& C) {
  uint64_t At = W.Begin();
  for (const ParsedVariable& V : W.Store.Variables)
    if (V.Live && !Matches(V, C)) At = W.Next(At, InstanceSize(W, V));
  return At;
}

std::string Describe(const VariableChange& C) { return config::ToUtf8(C.Name) + " " + C.VendorGuid.ToString(); }

// --- Checks ----------------------------------------------------------------------

void CheckAttributes(uint32_t A, const std::string& Name) {
  const std::string Text = "attributes " + AttributeNames(A);
  if (A & kSignedWriteBits)
    Fail(Name, 0, Text + ": authenticated writes need a signed payload, which this tool does not make");
  if (A & attr::AppendWrite)
    Fail(Name, 0, Text + ": APPEND is a way of writing, not an attribute a stored variable keeps; give the whole data");
  if (A & ~kKnownBits) Fail(Name, 0, Text + ": bits no variable driver knows");
  if (!(A & attr::NonVolatile)) Fail(Name, 0, Text + ": without NV a variable is not kept in flash");
  if (!(A & attr::BootserviceAccess)) Fail(Name, 0, Text + ": a variable driver refuses a variable without BS");
  if ((A & attr::HardwareErrorRecord) && (A & kRuntimeVariable) != kRuntimeVariable)
    Fail(Name, 0, Text + ": HW_ERROR needs NV|BS|RT");
}

// A name the store can hold as UCS-2 and a reader finds again: not empty,
// no NUL inside (a reader's name ends there), no surrogate halves.
void CheckName(const std::u16string& Name, const std::string& Origin) {
  if (Name.empty()) Fail(Origin, 0, "the variable name is empty");
  for (size_t I = 0; I < Name.size(); ++I)
    if (Name[I] == 0 || (Name[I] >= 0xD800 && Name[I] <= 0xDFFF))
      Fail(Origin, I, "the variable name holds a character a UCS-2 name cannot (NUL or beyond U+FFFF)");
}

void CheckNewInstance(const StoreWrite& W, const VariableChange& C, uint64_t Size) {
  CheckName(C.Name, W.Name);
  if (C.Data.empty())
    Fail(W.Name, 0, Describe(C) + ": data of 0 bytes (a variable driver deletes the variable then: use vars delete)");
  if (Size > W.End() - W.Begin())
    Fail(W.Name, W.Store.StoreOffset,
         Describe(C) + ": the variable takes " + Hex(Size) + " bytes (header " + Hex(W.H.Size) + ", name " +
             Hex(2 * (C.Name.size() + 1)) + ", data " + Hex(C.Data.size()) + "), more than the store's " +
             Hex(W.End() - W.Begin()) + " bytes for variables");
}

// Refuses a store without Size bytes free at At, saying how much is missing
// and what a reclaim would give.
void CheckRoom(const StoreWrite& W, const VariableChange& C, uint64_t At, uint64_t Size) {
  if (At <= W.End() && Size <= W.End() - At) return;
  const uint64_t Free = At <= W.End() ? W.End() - At : 0;
  std::string Problem = "variable store at " + Hex(W.Store.StoreOffset) + " has " + Hex(Free) + " bytes free, " +
                        Describe(C) + " needs " + Hex(Size) + ": " + Hex(Size - Free) + " bytes missing";
  if (!C.Reclaim) {
    const uint64_t After = FreeOffsetAfterReclaim(W, C);
    Problem += W.End() - After >= Size ? "; --reclaim (the store rewritten with only its live variables) makes room"
                                       : "; even --reclaim leaves " + Hex(Size - (W.End() - After)) + " bytes missing";
  }
  Fail(W.Name, At, Problem);
}

// The free space behind the last instance, where the new one goes and where
// a reader stops, is erased flash.
void CheckErased(const StoreWrite& W, uint64_t At) {
  for (uint64_t I = At; I < W.End(); ++I)
    if (W.In[I] != Erased)
      Fail(W.Name, I, "the store's free space from " + Hex(At) + " is not erased (" + Hex(W.In[I]) +
                          " here); --reclaim rewrites the store");
}

// --- Writing ---------------------------------------------------------------------

void ClearStateBits(std::vector<uint8_t>& Out, uint64_t Header, uint8_t Bits) {
  Out[Header + StateOffset] = static_cast<uint8_t>(Out[Header + StateOffset] & ~Bits);
}

// The new instance at At, as a driver writes it: the header with its state
// "header valid only", then name and data, then the state "added".
void AppendInstance(const StoreWrite& W, std::vector<uint8_t>& Out, uint64_t At, const VariableChange& C,
                    uint32_t Attributes) {
  const uint32_t NameSize = static_cast<uint32_t>(2 * (C.Name.size() + 1));
  std::fill_n(Out.begin() + static_cast<std::ptrdiff_t>(At), W.H.Size, 0);
  Put16(Out, At + StartIdOffset, StartId);
  Out[At + StateOffset] = Erased;
  Put32(Out, At + AttributesOffset, Attributes);
  Put32(Out, At + W.H.NameSize, NameSize);
  Put32(Out, At + W.H.DataSize, static_cast<uint32_t>(C.Data.size()));
  std::copy(C.VendorGuid.Bytes.begin(), C.VendorGuid.Bytes.end(), Out.begin() + static_cast<std::ptrdiff_t>(At + W.H.VendorGuid));
  ClearStateBits(Out, At, HeaderValidBit);
  const uint64_t NameAt = At + W.H.Size;
  for (size_t I = 0; I < C.Name.size(); ++I) Put16(Out, NameAt + 2 * I, C.Name[I]);
  Put16(Out, NameAt + 2 * C.Name.size(), 0);
  std::copy(C.Data.begin(), C.Data.end(), Out.begin() + static_cast<std::ptrdiff_t>(NameAt + NameSize));
  ClearStateBits(Out, At, AddedBit);
}

// Rewrites the store's variable area with only the live variables other
// than the changed one, each as it was stored and in the state "added";
// erased behind them. Returns where the next instance goes.
uint64_t Reclaim(const StoreWrite& W, std::vector<uint8_t>& Out, const VariableChange& C) {
  std::fill(Out.begin() + static_cast<std::ptrdiff_t>(W.Begin()), Out.begin() + static_cast<std::ptrdiff_t>(W.End()), Erased);
  uint64_t At = W.Begin();
  for (const ParsedVariable& V : W.Store.Variables) {
    if (!V.Live || Matches(V, C)) continue;
    const uint64_t Size = InstanceSize(W, V);
    std::copy_n(W.In.begin() + V.Offset, Size, Out.begin() + static_cast<std::ptrdiff_t>(At));
    Out[At + StateOffset] = state::Added;
    At = W.Next(At, Size);
  }
  return At;
}

// The instances a change replaces: every one of the variable that a reader
// could take as live (added, or in deleted transition).
std::vector<const ParsedVariable*> Replaced(const StoreWrite& W, const VariableChange& C) {
  std::vector<const ParsedVariable*> Out;
  for (const ParsedVariable& V : W.Store.Variables)
    if (Matches(V, C) && LiveCandidate(V)) Out.push_back(&V);
  return Out;
}

const ParsedVariable* LiveInstance(const StoreWrite& W, const VariableChange& C) {
  for (const ParsedVariable& V : W.Store.Variables)
    if (V.Live && Matches(V, C)) return &V;
  return nullptr;
}

uint32_t ChosenAttributes(const StoreWrite& W, const VariableChange& C, const ParsedVariable* Live) {
  const uint32_t A = C.Attributes.value_or(Live ? Live->Attributes : kDefaultAttributes);
  CheckAttributes(A, W.Name);
  if (Live && Live->Attributes != A)
    Fail(W.Name, Live->Offset, Describe(C) + " is stored with attributes " + AttributeNames(Live->Attributes) +
                                   "; a variable driver refuses other attributes (" + AttributeNames(A) +
                                   ") for it: delete it first");
  return A;
}

WrittenStore Unchanged(std::span<const uint8_t> Dump, const VariableChange& C, const ParsedVariable& Live) {
  WrittenStore R;
  R.Dump.assign(Dump.begin(), Dump.end());
  R.Changed = false;
  R.Summary = Describe(C) + " at " + Hex(Live.Offset) + " already holds these attributes and data: nothing written";
  return R;
}

WrittenStore Set(const StoreWrite& W, const VariableChange& C) {
  const ParsedVariable* Live = LiveInstance(W, C);
  const uint32_t Attributes = ChosenAttributes(W, C, Live);
  if (Live && Live->Data == C.Data && !C.Reclaim) return Unchanged(W.In, C, *Live);
  const uint64_t Size = W.H.Size + 2 * (C.Name.size() + 1) + C.Data.size();
  CheckNewInstance(W, C, Size);
  WrittenStore R;
  R.Dump.assign(W.In.begin(), W.In.end());
  const auto Old = Replaced(W, C);
  uint64_t At = C.Reclaim ? FreeOffsetAfterReclaim(W, C) : FreeOffset(W);
  CheckRoom(W, C, At, Size);
  if (C.Reclaim) {
    At = Reclaim(W, R.Dump, C);
    R.Reclaimed = true;
  } else {
    CheckErased(W, At);
    for (const ParsedVariable* V : Old) ClearStateBits(R.Dump, V->Offset, InDeletedTransitionBit);
  }
  AppendInstance(W, R.Dump, At, C, Attributes);
  if (!C.Reclaim)
    for (const ParsedVariable* V : Old) ClearStateBits(R.Dump, V->Offset, DeletedBit);
  R.Written = static_cast<uint32_t>(At);
  for (const ParsedVariable* V : Old) R.Retired.push_back(V->Offset);
  R.Summary = "set " + Describe(C) + ": " + std::to_string(C.Data.size()) + " bytes, attributes " + AttributeNames(Attributes) +
              ", new instance at " + Hex(At);
  return R;
}

WrittenStore Delete(const StoreWrite& W, const VariableChange& C) {
  const auto Old = Replaced(W, C);
  if (Old.empty())
    Fail(W.Name, W.Store.StoreOffset, "no live " + Describe(C) + " in the variable store at " + Hex(W.Store.StoreOffset));
  WrittenStore R;
  R.Dump.assign(W.In.begin(), W.In.end());
  if (C.Reclaim) {
    Reclaim(W, R.Dump, C);
    R.Reclaimed = true;
  } else {
    for (const ParsedVariable* V : Old) ClearStateBits(R.Dump, V->Offset, DeletedBit);
  }
  for (const ParsedVariable* V : Old) R.Retired.push_back(V->Offset);
  R.Summary = "deleted " + Describe(C);
  return R;
}

std::string RetiredText(const WrittenStore& R) {
  if (R.Retired.empty()) return "";
  std::string Text = R.Reclaimed ? "; left out: the instance at " : "; marked deleted: the instance at ";
  for (size_t I = 0; I < R.Retired.size(); ++I) Text += (I ? ", " : "") + Hex(R.Retired[I]);
  return Text;
}

}  // namespace

WrittenStore WriteVariable(std::span<const uint8_t> Dump, const ParsedVariableStore& Store, const VariableChange& Change,
                           const std::string& Name) {
  const StoreWrite W{Dump, Store, HeaderOf(Store.Authenticated), Name};
  WrittenStore R = Change.Kind == ChangeKind::Set ? Set(W, Change) : Delete(W, Change);
  if (!R.Changed) return R;
  R.Summary += RetiredText(R);
  if (R.Reclaimed) R.Summary += "; the store was rewritten with only its live variables first";
  return R;
}

std::vector<std::string> WriteVariableFile(const std::string& In, const VariableChange& Change, const std::string& Out) {
  const StoreArgument Arg = SplitStoreArgument(In);
  std::error_code Ec;
  if (std::filesystem::equivalent(Arg.Path, Out, Ec))
    Fail(Out, 0, "--out names the input " + Arg.Path + ", which is never written over; give a new file");
  const ChosenStore Chosen = ReadChosenStore(In);
  const WrittenStore Written = WriteVariable(Chosen.Bytes, Chosen.Store, Change, Arg.Path);
  config::WriteFileBytes(Out, Written.Dump);
  std::string Place = "store: " + DescribeStorePlace(Chosen.Store);
  if (!Arg.Offset && Chosen.Count > 1)
    Place += ", the first of " + std::to_string(Chosen.Count) + " NV-storage volumes (" + Arg.Path + "@OFFSET picks another)";
  return {Place, Written.Summary,
          "wrote " + std::to_string(Written.Dump.size()) + " bytes to " + Out +
              (Written.Changed ? "" : " (the input's bytes, unchanged)")};
}

uint32_t ParseAttributes(const std::string& Text, const std::string& Origin) {
  static constexpr std::array<std::pair<const char*, uint32_t>, 7> Names{{{"NV", attr::NonVolatile},
                                                                         {"BS", attr::BootserviceAccess},
                                                                         {"RT", attr::RuntimeAccess},
                                                                         {"HW_ERROR", attr::HardwareErrorRecord},
                                                                         {"AUTH_WRITE", attr::AuthenticatedWriteAccess},
                                                                         {"TIME_AUTH", attr::TimeBasedAuthenticatedWriteAccess},
                                                                         {"APPEND", attr::AppendWrite}}};
  if (!Text.empty() && Text[0] >= '0' && Text[0] <= '9') {
    size_t Used = 0;
    unsigned long long Value = 0;
    try {
      Value = std::stoull(Text, &Used, 0);
    } catch (const std::exception&) {
      Used = 0;
    }
    if (Used != Text.size() || Value > UINT32_MAX) Fail(Origin, 0, "'" + Text + "' is not a 32-bit attributes value");
    return static_cast<uint32_t>(Value);
  }
  uint32_t Attributes = 0;
  size_t Start = 0;
  while (Start <= Text.size()) {
    const size_t End = std::min(Text.find_first_of(",|", Start), Text.size());
    const std::string Word = Text.substr(Start, End - Start);
    const auto Found = std::find_if(Names.begin(), Names.end(), [&](const auto& N) { return Word == N.first; });
    if (Found == Names.end())
      Fail(Origin, Start, "'" + Word + "' is not an attribute (NV, BS, RT, HW_ERROR, AUTH_WRITE, TIME_AUTH, APPEND)");
    Attributes |= Found->second;
    Start = End + 1;
  }
  return Attributes;
}

std::u16string ParseVariableName(const std::string& Text, const std::string& Origin) {
  const std::u16string Name = config::FromUtf8(Text);
  CheckName(Name, Origin);
  if (config::ToUtf8(Name) != Text)
    Fail(Origin, 0, "the variable name is not UTF-8 text of UCS-2 characters (none beyond U+FFFF)");
  return Name;
}

}  // namespace pei::vars

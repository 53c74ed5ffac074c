#include "VariableStoreDump.h"

#include <algorithm>
#include <array>
#include <map>

#include "ByteOrder.h"
#include "Firmware/FfsFormat.h"
#include "Firmware/FirmwareVolume.h"

namespace pei::vars {

namespace {

// Smallest HeaderLength of an NV-storage volume the reader accepts: the fixed
// header and the {0,0} block-map terminator.
constexpr size_t FvMinimumHeaderLength = ffs::kFvBlockMap + ffs::kFvBlockMapEntrySize;
constexpr uint32_t FvEraseAndAccessAttributes = 0x0004FEFF;  // erase polarity 1 (0x800) among them

// Variable store header.
constexpr size_t StoreSizeOffset = 0x10;
constexpr size_t StoreFormatOffset = 0x14;
constexpr size_t StoreStateOffset = 0x15;
constexpr size_t StoreHeaderSize = 0x1C;
constexpr uint8_t StoreFormatted = 0x5A;
constexpr uint8_t StoreHealthy = 0xFE;
// Erased space behind the last variable of a store the writer builds.
constexpr size_t WriterFreeSpace = 0x100;

// Variable header.
constexpr uint16_t VariableStartId = 0x55AA;
// Erased flash reads as all ones, so this value where a StartId is due marks the start of the free
// space.
constexpr uint16_t ErasedStartId = 0xFFFF;
constexpr size_t VariableAlignment = 4;
constexpr uint8_t Erased = 0xFF;

// Field offsets from the start of a variable header, for the fields whose place depends on the
// store's kind. Size is also where the name begins, with the data right behind it. In both layouts
// the GUID comes last: 0x10 + 16 = 0x20 and 0x2C + 16 = 0x3C. State and attributes sit at the same
// offset in both, so they are plain constants.
struct HeaderLayout {
  size_t Size;
  size_t NameSize;
  size_t DataSize;
  size_t VendorGuid;
};
constexpr HeaderLayout NormalHeader{0x20, 0x08, 0x0C, 0x10};
constexpr HeaderLayout AuthenticatedHeader{0x3C, 0x24, 0x28, 0x2C};
constexpr size_t StateOffset = 2;
constexpr size_t AttributesOffset = 4;

// Bounds-checked little-endian reads of a dump; errors name the file offset.
class Dump {
 public:
  // Keeps a view and a reference, so the bytes and the file name must outlive the Dump.
  Dump(std::span<const uint8_t> Bytes, const std::string& FileName) : Bytes(Bytes), FileName(FileName) {}

  [[noreturn]] void Fail(uint64_t Offset, const std::string& Problem) const { pei::Fail(FileName, Offset, Problem); }
  size_t Size() const { return Bytes.size(); }
  // Compares Length with what is left instead of adding it to Offset, since a sum of two values
  // from the file could wrap. With 0x100 bytes, offset 0xF8 and length 0x10 fail because only 8
  // bytes remain.
  bool Holds(uint64_t Offset, uint64_t Length) const { return Offset <= Bytes.size() && Length <= Bytes.size() - Offset; }
  uint8_t U8(size_t Offset) const { return Checked(Offset, 1)[Offset]; }
  uint16_t U16(size_t Offset) const { return Get16(Checked(Offset, 2), Offset); }
  uint32_t U32(size_t Offset) const { return Get32(Checked(Offset, 4), Offset); }
  uint64_t U64(size_t Offset) const { return Get64(Checked(Offset, 8), Offset); }
  Guid GuidAt(size_t Offset) const {
    if (!Holds(Offset, 16)) Fail(Offset, "GUID runs past the end of the file");
    Guid G;
    std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(Offset), 16, G.Bytes.begin());
    return G;
  }
  // Does no bounds check, unlike the reads above: callers must first prove that the range lies in
  // the file.
  std::span<const uint8_t> Range(size_t Offset, size_t Length) const { return Bytes.subspan(Offset, Length); }

 private:
  // The bytes, once Width bytes at Offset are known to lie in them.
  std::span<const uint8_t> Checked(size_t Offset, size_t Width) const {
    if (!Holds(Offset, Width)) Fail(Offset, "read of " + std::to_string(Width) + " bytes runs past the end of the file");
    return Bytes;
  }
  std::span<const uint8_t> Bytes;
  const std::string& FileName;
};

struct StoreLocation {
  size_t Offset;
  size_t Limit;  // end of the enclosing volume, or of the file
  bool InNvFv;
  size_t FvOffset;
};

// Tries every byte offset, so a volume need not be aligned within the dump. The search starts at
// the signature's own offset in the header, which keeps the subtraction for Fv from going below 0.
// Volumes with another file system GUID are passed over. The first match is final: if CheckNvFv
// then rejects it, parsing fails and no later volume is tried.
std::optional<size_t> FindNvFv(const Dump& D, std::span<const uint8_t> Bytes) {
  for (size_t At = ffs::kFvSignature; At + 4 <= Bytes.size(); ++At) {
    if (Get32(Bytes, At) != ffs::kFvSignatureValue) continue;
    size_t Fv = At - ffs::kFvSignature;
    if (D.Holds(Fv + ffs::kFvFileSystemGuid, 16) && D.GuidAt(Fv + ffs::kFvFileSystemGuid) == guids::NvStorageFv)
      return Fv;
  }
  return std::nullopt;
}

StoreLocation CheckNvFv(const Dump& D, size_t Fv) {
  uint64_t Length = D.U64(Fv + ffs::kFvLength);
  uint16_t HeaderLength = D.U16(Fv + ffs::kFvHeaderLength);
  // The length must be even because the checksum below adds 16-bit words.
  if (HeaderLength < FvMinimumHeaderLength || HeaderLength % 2 != 0)
    D.Fail(Fv + ffs::kFvHeaderLength,
           "NV-storage volume HeaderLength " + Hex(HeaderLength) + " is not an even size of at least 0x40");
  if (Length < HeaderLength + StoreHeaderSize)
    D.Fail(Fv + ffs::kFvLength, "NV-storage volume FvLength " + Hex(Length) + " leaves no room for a variable store");
  // Has to come before the checksum: with the test above it shows that the whole header lies in
  // the file, as Range needs.
  if (!D.Holds(Fv, Length))
    D.Fail(Fv + ffs::kFvLength, "NV-storage volume FvLength " + Hex(Length) + " runs past the end of the file (" +
                                    Hex(D.Size()) + " bytes)");
  // The stored checksum is chosen so that all header words, itself included, sum to 0 modulo
  // 0x10000.
  if (uint16_t Sum = ffs::Sum16(D.Range(Fv, HeaderLength)); Sum != 0)
    D.Fail(Fv + ffs::kFvChecksum, "NV-storage volume header checksum is wrong (words sum to " + Hex(Sum) + ")");
  return {Fv + HeaderLength, Fv + static_cast<size_t>(Length), true, Fv};
}

// Compares only the signature GUID, at offsets that are multiples of 4; the rest of the header is
// checked in ParseVariableStoreImage. A file under 16 bytes gives no match.
std::optional<size_t> FindBareStore(const Dump& D) {
  for (size_t At = 0; D.Holds(At, 16); At += VariableAlignment) {
    Guid G = D.GuidAt(At);
    if (G == guids::VariableStoreNormal || G == guids::VariableStoreAuthenticated) return At;
  }
  return std::nullopt;
}

// The volume goes first, so a store GUID elsewhere in a flash image cannot win over it, and its
// end gives a tighter limit than the end of the file.
StoreLocation LocateStore(const Dump& D, std::span<const uint8_t> Bytes) {
  if (auto Fv = FindNvFv(D, Bytes)) return CheckNvFv(D, *Fv);
  if (auto Store = FindBareStore(D)) return {*Store, D.Size(), false, 0};
  D.Fail(0, "neither an NV-storage volume (\"_FVH\" with FFF12B8D-7696-4C8B-A985-2747075B4F50) nor a variable store "
            "header found");
}

// The NV-storage volume or the bare store whose header is at Offset.
StoreLocation LocateStoreAt(const Dump& D, std::span<const uint8_t> Bytes, size_t Offset) {
  if (D.Holds(Offset, ffs::kFvSignature + 4) && Get32(Bytes, Offset + ffs::kFvSignature) == ffs::kFvSignatureValue &&
      D.GuidAt(Offset + ffs::kFvFileSystemGuid) == guids::NvStorageFv)
    return CheckNvFv(D, Offset);
  if (D.Holds(Offset, 16) && (D.GuidAt(Offset) == guids::VariableStoreNormal || D.GuidAt(Offset) == guids::VariableStoreAuthenticated))
    return {Offset, D.Size(), false, 0};
  D.Fail(Offset, "neither an NV-storage volume (\"_FVH\" with FFF12B8D-7696-4C8B-A985-2747075B4F50) nor a variable "
                 "store header starts there");
}

// NameSize counts bytes, the NUL included: 6 bytes holding A, B, NUL give "AB". Anything behind
// the first NUL is ignored. Without RequireNul, a name that has none is returned at full length.
std::u16string ReadName(const Dump& D, size_t Offset, size_t NameSize, bool RequireNul) {
  std::u16string Name;
  for (size_t I = 0; I + 1 < NameSize; I += 2) {
    auto C = static_cast<char16_t>(D.U16(Offset + I));
    if (C == 0) return Name;
    Name += C;
  }
  if (RequireNul) D.Fail(Offset, "variable name of " + std::to_string(NameSize) + " bytes has no NUL");
  return Name;
}

// True for an empty range. From must not exceed To, or the length would wrap.
bool AllErased(const Dump& D, size_t From, size_t To) {
  auto R = D.Range(From, To - From);
  return std::all_of(R.begin(), R.end(), [](uint8_t B) { return B == Erased; });
}

// Parses the variable headers from the store's first variable to its end.
std::vector<ParsedVariable> ParseVariables(const Dump& D, size_t Store, size_t End, const HeaderLayout& H) {
  std::vector<ParsedVariable> Out;
  size_t At = Store + StoreHeaderSize;
  while (At < End) {
    // Too few bytes are left for another header. That is normal free space if all are 0xFF, and an
    // error otherwise.
    if (At + H.Size > End) {
      if (AllErased(D, At, End)) break;
      D.Fail(At, "variable header runs past the end of the store at " + Hex(End));
    }
    uint16_t StartId = D.U16(At);
    if (StartId == ErasedStartId) break;
    if (StartId != VariableStartId) D.Fail(At, "variable StartId " + Hex(StartId) + " is not 0x55AA");
    ParsedVariable V;
    V.Offset = static_cast<uint32_t>(At);
    V.State = D.U8(At + StateOffset);
    V.Attributes = D.U32(At + AttributesOffset);
    uint32_t NameSize = D.U32(At + H.NameSize);
    uint32_t DataSize = D.U32(At + H.DataSize);
    V.VendorGuid = D.GuidAt(At + H.VendorGuid);
    // Summed in 64 bits, because two 32-bit sizes from the file could wrap a narrower sum and pass
    // the test below. The name and data reads further down rely on this bound.
    uint64_t VariableEnd = uint64_t{At} + H.Size + NameSize + DataSize;
    if (VariableEnd > End)
      D.Fail(At + H.NameSize, "variable of NameSize " + Hex(NameSize) + " and DataSize " + Hex(DataSize) +
                                  " runs past the end of the store at " + Hex(End));
    if (NameSize < 2 || NameSize % 2 != 0)
      D.Fail(At + H.NameSize, "variable NameSize " + Hex(NameSize) + " is not an even size of at least 2");
    // In these two states the write stopped before the name and data were known to be complete, so
    // a missing NUL is accepted. The entry is still kept, and its sizes still lead to the next
    // header.
    bool Complete = V.State != state::HeaderValidOnly && V.State != Erased;
    V.Name = ReadName(D, At + H.Size, NameSize, Complete);
    auto Data = D.Range(At + H.Size + NameSize, DataSize);
    V.Data.assign(Data.begin(), Data.end());
    Out.push_back(std::move(V));
    // Aligns relative to the store, not to the file, as the store may start anywhere. A first
    // variable with a normal header, name "AB" and 1 data byte ends at 0x1C + 0x20 + 6 + 1 = 0x43,
    // so the next header is at 0x44. If this passes End, the loop stops.
    At = Store + ffs::AlignUp(VariableEnd - Store, VariableAlignment);
  }
  return Out;
}

// The live instance of each variable: the first added one, else the first
// one in deleted transition (an update cut short before its new copy).
void MarkLive(std::vector<ParsedVariable>& Vars) {
  // Holds pointers into Vars, which must not grow or shrink until the last loop is done.
  std::map<std::pair<Guid, std::u16string>, ParsedVariable*> Chosen;
  for (auto& V : Vars) {
    if (V.State != state::Added && V.State != state::InDeletedTransition) continue;
    auto& Slot = Chosen[{V.VendorGuid, V.Name}];
    // A new key starts with a null Slot and takes the first candidate. After that only an added
    // instance can replace one in deleted transition, whichever comes first in the store; a second
    // added instance changes nothing.
    if (!Slot || (Slot->State != state::Added && V.State == state::Added)) Slot = &V;
  }
  for (auto& [Key, V] : Chosen) V->Live = true;
}

void PutGuid(std::vector<uint8_t>& Out, size_t At, const Guid& G) { std::copy(G.Bytes.begin(), G.Bytes.end(), Out.begin() + static_cast<std::ptrdiff_t>(At)); }

std::vector<uint8_t> BuildStore(const std::vector<StoredVariable>& Vars, bool Authenticated) {
  const HeaderLayout& H = Authenticated ? AuthenticatedHeader : NormalHeader;
  // This first pass must step just as the write loop below does, or the variables would not fit
  // the buffer. For name "AB" and 1 data byte with a normal header, Used becomes 0x44; with the
  // free space that is 0x144, rounded up to 0x150.
  size_t Used = StoreHeaderSize;
  for (const auto& S : Vars)
    Used = ffs::AlignUp(Used + H.Size + (S.Var.Name.size() + 1) * 2 + S.Var.Data.size(), VariableAlignment);
  // Filling with 0xFF makes padding and tail look like erased flash, which is where ParseVariables
  // stops.
  std::vector<uint8_t> Out(ffs::AlignUp(Used + WriterFreeSpace, 16), Erased);
  PutGuid(Out, 0, Authenticated ? guids::VariableStoreAuthenticated : guids::VariableStoreNormal);
  Put32(Out, StoreSizeOffset, static_cast<uint32_t>(Out.size()));
  Out[StoreFormatOffset] = StoreFormatted;
  Out[StoreStateOffset] = StoreHealthy;
  std::fill(Out.begin() + StoreStateOffset + 1, Out.begin() + StoreHeaderSize, 0);
  size_t At = StoreHeaderSize;
  for (const auto& S : Vars) {
    uint32_t NameSize = static_cast<uint32_t>((S.Var.Name.size() + 1) * 2);
    // Clears the whole header first, so that fields not set below, such as those between
    // attributes and NameSize in the authenticated layout, read 0 and not 0xFF.
    std::fill(Out.begin() + static_cast<std::ptrdiff_t>(At), Out.begin() + static_cast<std::ptrdiff_t>(At + H.Size), 0);
    Put16(Out, At, VariableStartId);
    // Written as given, so stores with deleted or half-written variables can be built too.
    Out[At + StateOffset] = S.State;
    Put32(Out, At + AttributesOffset, S.Var.Attributes);
    Put32(Out, At + H.NameSize, NameSize);
    Put32(Out, At + H.DataSize, static_cast<uint32_t>(S.Var.Data.size()));
    PutGuid(Out, At + H.VendorGuid, S.Var.VendorGuid);
    size_t Name = At + H.Size;
    // Runs one step past the last character to write the NUL that NameSize counts.
    for (size_t I = 0; I <= S.Var.Name.size(); ++I) Put16(Out, Name + 2 * I, I < S.Var.Name.size() ? S.Var.Name[I] : 0);
    std::copy(S.Var.Data.begin(), S.Var.Data.end(), Out.begin() + static_cast<std::ptrdiff_t>(Name + NameSize));
    At = ffs::AlignUp(Name + NameSize + S.Var.Data.size(), VariableAlignment);
  }
  return Out;
}

std::vector<uint8_t> WrapInFv(std::vector<uint8_t> Store, size_t VolumeLength) {
  constexpr size_t HeaderLength = ffs::kFvMinHeaderLength;  // one block-map entry and the terminator
  const size_t Needed = ffs::AlignUp(HeaderLength + Store.size(), kFvBlockSize);
  if (VolumeLength != 0 && (VolumeLength < Needed || VolumeLength % kFvBlockSize != 0))
    throw InputError("variable store: offset 0: its variables need a volume of " + Hex(Needed) + " bytes, the region has " +
                     Hex(VolumeLength));
  const size_t Length = VolumeLength != 0 ? VolumeLength : Needed;
  Store.resize(Length - HeaderLength, Erased);
  Put32(Store, StoreSizeOffset, static_cast<uint32_t>(Store.size()));
  std::vector<uint8_t> Fv(HeaderLength, 0);
  PutGuid(Fv, ffs::kFvFileSystemGuid, guids::NvStorageFv);
  Put64(Fv, ffs::kFvLength, Length);
  Put32(Fv, ffs::kFvSignature, ffs::kFvSignatureValue);
  Put32(Fv, ffs::kFvAttributes, FvEraseAndAccessAttributes);
  Put16(Fv, ffs::kFvHeaderLength, static_cast<uint16_t>(HeaderLength));
  Fv[ffs::kFvRevision] = ffs::kFvRevisionValue;
  Put32(Fv, ffs::kFvBlockMap, static_cast<uint32_t>(Length / kFvBlockSize));
  Put32(Fv, ffs::kFvBlockMap + 4, kFvBlockSize);
  Put16(Fv, ffs::kFvChecksum, static_cast<uint16_t>(0x10000 - ffs::Sum16(Fv)));
  AppendBytes(Fv, Store);
  return Fv;
}

// The store at Where, every size checked against its region.
ParsedVariableStore ParseLocatedStore(const Dump& D, const StoreLocation& Where) {
  if (!D.Holds(Where.Offset, StoreHeaderSize) || Where.Offset + StoreHeaderSize > Where.Limit)
    D.Fail(Where.Offset, "variable store header runs past the end of its region");
  Guid Signature = D.GuidAt(Where.Offset);
  ParsedVariableStore Store;
  Store.Authenticated = Signature == guids::VariableStoreAuthenticated;
  if (!Store.Authenticated && Signature != guids::VariableStoreNormal)
    D.Fail(Where.Offset, "variable store signature " + Signature.ToString() + " is neither the normal nor the authenticated one");
  Store.InNvFv = Where.InNvFv;
  Store.FvOffset = static_cast<uint32_t>(Where.FvOffset);
  Store.StoreOffset = static_cast<uint32_t>(Where.Offset);
  Store.StoreSize = D.U32(Where.Offset + StoreSizeOffset);
  if (Store.StoreSize < StoreHeaderSize || Store.StoreSize > Where.Limit - Where.Offset)
    D.Fail(Where.Offset + StoreSizeOffset, "variable store Size " + Hex(Store.StoreSize) + " runs past the end of its region at " +
                                              Hex(Where.Limit));
  if (uint8_t Format = D.U8(Where.Offset + StoreFormatOffset); Format != StoreFormatted)
    D.Fail(Where.Offset + StoreFormatOffset, "variable store Format " + Hex(Format) + " is not 0x5A (formatted)");
  if (uint8_t State = D.U8(Where.Offset + StoreStateOffset); State != StoreHealthy)
    D.Fail(Where.Offset + StoreStateOffset, "variable store State " + Hex(State) + " is not 0xFE (healthy)");
  Store.Variables = ParseVariables(D, Where.Offset, Where.Offset + Store.StoreSize,
                                   Store.Authenticated ? AuthenticatedHeader : NormalHeader);
  MarkLive(Store.Variables);
  return Store;
}

}  // namespace

ParsedVariableStore ParseVariableStoreImage(std::span<const uint8_t> Bytes, const std::string& FileName) {
  Dump D(Bytes, FileName);
  return ParseLocatedStore(D, LocateStore(D, Bytes));
}

ParsedVariableStore ParseVariableStoreAt(std::span<const uint8_t> Bytes, const std::string& FileName, uint64_t Offset) {
  Dump D(Bytes, FileName);
  if (Offset >= Bytes.size()) D.Fail(Offset, "no variable store there: the file has " + Hex(Bytes.size()) + " bytes");
  return ParseLocatedStore(D, LocateStoreAt(D, Bytes, static_cast<size_t>(Offset)));
}

// Returns deleted and unfinished variables as well; Live tells which ones count.
std::vector<ParsedVariable> ParseVariableStoreDump(std::span<const uint8_t> Bytes, const std::string& FileName) {
  return ParseVariableStoreImage(Bytes, FileName).Variables;
}

// Relies on the Live marks that ParseVariableStoreImage sets, at most one for each GUID and name.
VariableStore LiveVariables(const ParsedVariableStore& Store) {
  VariableStore Out;
  for (const auto& V : Store.Variables)
    if (V.Live) Out.Set({V.VendorGuid, V.Name, V.Attributes, V.Data});
  return Out;
}

std::string StateName(uint8_t State) {
  switch (State) {
    case state::Added:
      return "added";
    case state::InDeletedTransition:
      return "in deleted transition";
    case state::Deleted:
    case state::DeletedInTransition:
      return "deleted";
    case state::HeaderValidOnly:
      return "header valid only";
    default:
      return Hex(State);
  }
}

// Joins names in table order, then adds the hex of whatever bits have no name, so no set bit is
// lost. Attributes 7 give "NV|BS|RT", and 0 gives "0".
std::string AttributeNames(uint32_t Attributes) {
  static constexpr std::array<std::pair<uint32_t, const char*>, 7> Names{{{attr::NonVolatile, "NV"},
                                                                          {attr::BootserviceAccess, "BS"},
                                                                          {attr::RuntimeAccess, "RT"},
                                                                          {attr::HardwareErrorRecord, "HW_ERROR"},
                                                                          {attr::AuthenticatedWriteAccess, "AUTH_WRITE"},
                                                                          {attr::TimeBasedAuthenticatedWriteAccess, "TIME_AUTH"},
                                                                          {attr::AppendWrite, "APPEND"}}};
  std::string Out;
  uint32_t Rest = Attributes;
  for (const auto& [Bit, Name] : Names) {
    if (!(Attributes & Bit)) continue;
    Out += (Out.empty() ? "" : "|") + std::string(Name);
    Rest &= ~Bit;
  }
  if (Rest) Out += (Out.empty() ? "" : "|") + Hex(Rest);
  return Out.empty() ? "0" : Out;
}

std::vector<uint8_t> BuildVariableStoreImage(const std::vector<StoredVariable>& Vars, bool Authenticated, bool WrapInNvFv,
                                             size_t VolumeLength) {
  auto Store = BuildStore(Vars, Authenticated);
  return WrapInNvFv ? WrapInFv(std::move(Store), VolumeLength) : Store;
}

}  // namespace pei::vars

// Flash images and variable stores made by hand in the tests, byte by byte
// at the offsets of the formats (never by the tool's own writers), and an
// independent reader of variable stores, to check what the tool writes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Guid.h"

namespace pei::testing::hand {

using Bytes = std::vector<uint8_t>;

// --- The formats, as the tests know them --------------------------------------------

inline constexpr Guid kNvStorageFv = MakeGuid("FFF12B8D-7696-4C8B-A985-2747075B4F50");
inline constexpr Guid kNormalStore = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
inline constexpr Guid kAuthenticatedStore = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
inline constexpr Guid kConfigGuid = MakeGuid("091AAE73-6D75-479E-8D16-8E38D8C858C6");
inline constexpr Guid kGlobalGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

inline constexpr size_t kNvHeaderLength = 0x48;  // the volume header with one block run
inline constexpr size_t kStoreHeaderSize = 0x1C;
inline constexpr uint8_t kHeaderValidOnly = 0x7F, kAdded = 0x3F, kInDeletedTransition = 0x3E, kDeleted = 0x3D,
                         kDeletedInTransition = 0x3C;
inline constexpr uint32_t kNvBsRt = 0x7;

struct Shape {
  size_t Size, NameSizeAt, DataSizeAt, VendorAt;
};
inline constexpr Shape kNormal{0x20, 0x08, 0x0C, 0x10};
inline constexpr Shape kAuthenticated{0x3C, 0x24, 0x28, 0x2C};
inline const Shape& ShapeOf(bool Authenticated) { return Authenticated ? kAuthenticated : kNormal; }

inline void Le(Bytes& B, size_t At, uint64_t Value, size_t Width) {
  for (size_t I = 0; I < Width; ++I) B.at(At + I) = static_cast<uint8_t>(Value >> (8 * I));
}
inline uint64_t Le(std::span<const uint8_t> B, size_t At, size_t Width) {
  uint64_t Value = 0;
  for (size_t I = 0; I < Width; ++I) Value |= uint64_t(B[At + I]) << (8 * I);
  return Value;
}
inline void Put(Bytes& B, size_t At, std::span<const uint8_t> What) {
  std::copy(What.begin(), What.end(), B.begin() + static_cast<std::ptrdiff_t>(At));
}

// DebugMessageConfig with preset N: 23 bytes, the preset first.
inline Bytes Preset(uint8_t N) {
  Bytes R(23, 0);
  R[0] = N;
  return R;
}

// --- Writing by hand -----------------------------------------------------------------

struct HandVariable {
  std::u16string Name;
  Guid Vendor;
  uint32_t Attributes = kNvBsRt;
  Bytes Data;
  uint8_t State = kAdded;
};

inline HandVariable Config(uint8_t N, uint8_t State = kAdded) { return {u"DebugMessageConfig", kConfigGuid, kNvBsRt, Preset(N), State}; }
inline HandVariable Lang(uint8_t State = kAdded) { return {u"PlatformLang", kGlobalGuid, kNvBsRt, {'e', 'n', 0}, State}; }

// A variable store of Size bytes holding Vars, erased behind them; Offsets
// (if given) gets each header's offset in the store. Authenticated headers
// carry non-zero counter, time stamp and key index, which a rewrite must keep.
inline Bytes Store(bool Authenticated, size_t Size, const std::vector<HandVariable>& Vars,
                   std::vector<size_t>* Offsets = nullptr) {
  const Shape& H = ShapeOf(Authenticated);
  Bytes B(Size, 0xFF);
  Put(B, 0, (Authenticated ? kAuthenticatedStore : kNormalStore).Bytes);
  Le(B, 0x10, Size, 4);
  B[0x14] = 0x5A;
  B[0x15] = 0xFE;
  Le(B, 0x16, 0, 6);
  size_t At = kStoreHeaderSize;
  for (const HandVariable& V : Vars) {
    if (Offsets) Offsets->push_back(At);
    std::fill_n(B.begin() + static_cast<std::ptrdiff_t>(At), H.Size, 0);
    Le(B, At, 0x55AA, 2);
    B[At + 2] = V.State;
    Le(B, At + 4, V.Attributes, 4);
    if (Authenticated) {
      Le(B, At + 0x08, 0x0102030405060708, 8);
      std::fill_n(B.begin() + static_cast<std::ptrdiff_t>(At + 0x10), 16, 0x5C);
      Le(B, At + 0x20, 2, 4);
    }
    const size_t NameSize = 2 * (V.Name.size() + 1);
    Le(B, At + H.NameSizeAt, NameSize, 4);
    Le(B, At + H.DataSizeAt, V.Data.size(), 4);
    Put(B, At + H.VendorAt, V.Vendor.Bytes);
    for (size_t I = 0; I <= V.Name.size(); ++I) Le(B, At + H.Size + 2 * I, I < V.Name.size() ? V.Name[I] : 0, 2);
    Put(B, At + H.Size + NameSize, V.Data);
    At = (At + H.Size + NameSize + V.Data.size() + 3) & ~size_t{3};
  }
  return B;
}

// An NV-storage volume of Length bytes (4 KiB blocks, erase polarity 1,
// header checksum valid) whose store fills it; Offsets as Store's, from the
// volume's start.
inline Bytes NvVolume(bool Authenticated, size_t Length, const std::vector<HandVariable>& Vars,
                      std::vector<size_t>* Offsets = nullptr) {
  Bytes B(kNvHeaderLength, 0);
  Put(B, 0x10, kNvStorageFv.Bytes);
  Le(B, 0x20, Length, 8);
  Put(B, 0x28, Bytes{'_', 'F', 'V', 'H'});
  Le(B, 0x2C, 0x0004FEFF, 4);
  Le(B, 0x30, kNvHeaderLength, 2);
  B[0x37] = 2;
  Le(B, 0x38, Length / 0x1000, 4);
  Le(B, 0x3C, 0x1000, 4);
  uint16_t Sum = 0;
  for (size_t I = 0; I < kNvHeaderLength; I += 2) Sum = static_cast<uint16_t>(Sum + Le(B, I, 2));
  Le(B, 0x32, static_cast<uint16_t>(0x10000 - Sum), 2);
  std::vector<size_t> At;
  const Bytes S = Store(Authenticated, Length - kNvHeaderLength, Vars, &At);
  B.insert(B.end(), S.begin(), S.end());
  if (Offsets)
    for (size_t O : At) Offsets->push_back(O + kNvHeaderLength);
  return B;
}

// An Intel flash descriptor for a dump of DumpSize bytes: signature at 0x10,
// FLMAP0 with the region table at 0x40, FLREG0 the descriptor's 4 KiB, FLREG1
// BIOS [BiosBase, BiosEnd), FLREG2 the management engine between them,
// FLREG4 platform data above the BIOS region when it does not reach the end,
// the others unused (base above limit). The rest of the first 4 KiB erased.
inline uint32_t RegionEntry(uint64_t Base, uint64_t End) {
  return static_cast<uint32_t>(((End - 1) >> 12) << 16 | Base >> 12);
}
inline constexpr uint32_t kUnusedRegion = 0x00007FFF;
inline Bytes Descriptor(uint64_t DumpSize, uint64_t BiosBase, uint64_t BiosEnd) {
  Bytes B(0x1000, 0xFF);
  Le(B, 0x10, 0x0FF0A55A, 4);
  Le(B, 0x14, 0x00040003, 4);  // FLMAP0: FRBA 0x04 (table at 0x40), FCBA 0x03
  Le(B, 0x18, 0x10100206, 4);  // FLMAP1
  Le(B, 0x1C, 0x00000021, 4);  // FLMAP2
  Le(B, 0x30, 0x00000025, 4);  // the component section at 0x30: one part
  Le(B, 0xEFC, 0, 4);          // FLUMAP1: no flash-part table
  for (size_t I = 0; I < 8; ++I) Le(B, 0x40 + 4 * I, kUnusedRegion, 4);
  Le(B, 0x40, RegionEntry(0, 0x1000), 4);
  Le(B, 0x44, RegionEntry(BiosBase, BiosEnd), 4);
  if (BiosBase > 0x1000) Le(B, 0x48, RegionEntry(0x1000, BiosBase), 4);
  if (BiosEnd < DumpSize) Le(B, 0x50, RegionEntry(BiosEnd, DumpSize), 4);
  return B;
}

// --- Reading by hand ---------------------------------------------------------------

struct ReadVariable {
  size_t Offset;
  uint8_t State;
  uint32_t Attributes;
  std::u16string Name;
  Guid Vendor;
  Bytes Data;
  Bytes Header;  // as stored, the state byte set to 0
};

struct ReadStore {
  bool Authenticated = false;
  size_t Offset = 0, Size = 0;
  std::vector<ReadVariable> Variables;
  size_t FreeOffset = 0;  // where the erased space behind the last variable starts
};

// The store whose header is at Offset: every variable up to the first erased
// StartId; a malformed one fails the test and gives nullopt.
inline std::optional<ReadStore> ReadStoreAt(std::span<const uint8_t> B, size_t Offset) {
  ReadStore S;
  S.Offset = Offset;
  Guid Signature;
  std::copy_n(B.begin() + static_cast<std::ptrdiff_t>(Offset), 16, Signature.Bytes.begin());
  S.Authenticated = Signature == kAuthenticatedStore;
  if (!S.Authenticated && Signature != kNormalStore) {
    ADD_FAILURE() << "no store signature at " << Offset;
    return std::nullopt;
  }
  S.Size = Le(B, Offset + 0x10, 4);
  if (B[Offset + 0x14] != 0x5A || B[Offset + 0x15] != 0xFE) {
    ADD_FAILURE() << "store header not formatted and healthy";
    return std::nullopt;
  }
  const Shape& H = ShapeOf(S.Authenticated);
  const size_t End = Offset + S.Size;
  size_t At = Offset + kStoreHeaderSize;
  while (At + H.Size <= End && Le(B, At, 2) == 0x55AA) {
    ReadVariable V;
    V.Offset = At;
    V.State = B[At + 2];
    V.Attributes = static_cast<uint32_t>(Le(B, At + 4, 4));
    const size_t NameSize = Le(B, At + H.NameSizeAt, 4), DataSize = Le(B, At + H.DataSizeAt, 4);
    if (At + H.Size + NameSize + DataSize > End || NameSize < 2 || NameSize % 2) {
      ADD_FAILURE() << "variable at " << At << " does not fit its store";
      return std::nullopt;
    }
    std::copy_n(B.begin() + static_cast<std::ptrdiff_t>(At + H.VendorAt), 16, V.Vendor.Bytes.begin());
    for (size_t I = 0; I + 2 < NameSize; I += 2) V.Name += static_cast<char16_t>(Le(B, At + H.Size + I, 2));
    V.Data.assign(B.begin() + static_cast<std::ptrdiff_t>(At + H.Size + NameSize),
                  B.begin() + static_cast<std::ptrdiff_t>(At + H.Size + NameSize + DataSize));
    V.Header.assign(B.begin() + static_cast<std::ptrdiff_t>(At), B.begin() + static_cast<std::ptrdiff_t>(At + H.Size));
    V.Header[2] = 0;
    S.Variables.push_back(std::move(V));
    At = Offset + ((At - Offset + H.Size + NameSize + DataSize + 3) & ~size_t{3});
  }
  S.FreeOffset = At;
  for (size_t I = At; I < End; ++I)
    if (B[I] != 0xFF) {
      ADD_FAILURE() << "free space not erased at " << I;
      return std::nullopt;
    }
  return S;
}

// The live instance of a variable: the one in state 0x3F, else the one in
// 0x3E; two of either kind is a store no driver leaves, and fails the test.
inline const ReadVariable* Live(const ReadStore& S, const std::u16string& Name, const Guid& Vendor) {
  const ReadVariable* Added = nullptr;
  const ReadVariable* InTransition = nullptr;
  for (const ReadVariable& V : S.Variables) {
    if (V.Name != Name || V.Vendor != Vendor || (V.State != kAdded && V.State != kInDeletedTransition)) continue;
    const ReadVariable*& Slot = V.State == kAdded ? Added : InTransition;
    if (Slot) ADD_FAILURE() << "two instances in state " << int(V.State) << " at " << Slot->Offset << " and " << V.Offset;
    Slot = &V;
  }
  return Added ? Added : InTransition;
}

// What Linux's efivarfs shows of a variable: its attributes as 4 bytes, then
// its data; nothing (no such file) when it has no live instance.
inline std::optional<Bytes> EfivarfsFile(const ReadStore& S, const std::u16string& Name, const Guid& Vendor) {
  const ReadVariable* V = Live(S, Name, Vendor);
  if (!V) return std::nullopt;
  Bytes File(4);
  Le(File, 0, V->Attributes, 4);
  File.insert(File.end(), V->Data.begin(), V->Data.end());
  return File;
}

// Every live variable's efivarfs file name and content, in store order.
inline std::vector<std::pair<std::string, Bytes>> EfivarfsListing(const ReadStore& S) {
  std::vector<std::pair<std::string, Bytes>> Files;
  for (const ReadVariable& V : S.Variables) {
    if (Live(S, V.Name, V.Vendor) != &V) continue;
    std::string Name(V.Name.begin(), V.Name.end());
    Files.push_back({Name + "-" + V.Vendor.ToLowerString(), *EfivarfsFile(S, V.Name, V.Vendor)});
  }
  return Files;
}

}  // namespace pei::testing::hand

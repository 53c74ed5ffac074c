// The HOB list of the emulated PEI phase: the PHIT first, HOBs created back
// to back behind it, the end-of-list HOB last.
#include <algorithm>

#include "ByteOrder.h"
#include "PlatformImpl.h"

namespace pei {
namespace {

// Each HOB opens with this header: a 16-bit type at 0, a 16-bit length at 2, four reserved bytes.
// The length counts the header too, so the next HOB starts at address + length.
constexpr uint32_t kHobHeaderSize = 8;
// A GUID HOB carries its 16-byte name right behind the header, at 0x08..0x17, so its data begins
// at 0x18.
constexpr uint32_t kGuidHobDataOffset = 0x18;
constexpr uint32_t kHobAlignment = 8;
constexpr uint32_t kMaxHobLength = 0xFFF8;  // largest multiple of 8 a u16 length holds

// PHIT (EFI_HOB_HANDOFF_INFO_TABLE) layout.
constexpr uint32_t kPhitSize = 0x38;
// Version and boot mode are 32-bit fields, the addresses from 0x10 on are 64-bit. CreateHob
// updates free memory bottom and end of list with a single 16-byte write, which works only because
// the two are adjacent.
constexpr uint32_t kPhitVersion = 0x08;
constexpr uint32_t kPhitBootMode = 0x0C;
constexpr uint32_t kPhitMemoryTop = 0x10;
constexpr uint32_t kPhitMemoryBottom = 0x18;
constexpr uint32_t kPhitFreeMemoryTop = 0x20;
constexpr uint32_t kPhitFreeMemoryBottom = 0x28;
constexpr uint32_t kPhitEndOfHobList = 0x30;
constexpr uint32_t kPhitVersionValue = 0x0009;
constexpr uint32_t kBootWithFullConfiguration = 0;

std::vector<uint8_t> Header(uint16_t Type, uint16_t Length) {
  std::vector<uint8_t> H(kHobHeaderSize, 0);
  Put16(H, 0, Type);
  Put16(H, 2, Length);
  return H;
}

// Multiples of 8 stay as they are: 0x18 gives 0x18, 0x19 gives 0x20.
uint32_t RoundUp8(uint32_t V) { return (V + kHobAlignment - 1) & ~(kHobAlignment - 1); }

}  // namespace

// The size check keeps the 16-byte copy inside Bytes. It also covers a HOB that DecodeHob left
// without bytes, which has no name whatever its type.
std::optional<Guid> Hob::Name() const {
  if (Type != hobtype::GuidExtension || Bytes.size() < kGuidHobDataOffset) return std::nullopt;
  Guid G;
  std::copy_n(Bytes.begin() + kHobHeaderSize, kGuidSize, G.Bytes.begin());
  return G;
}

// The span points into Bytes, so it is valid only while this Hob lives and Bytes is unchanged. It
// includes the padding up to the HOB's rounded length.
std::span<const uint8_t> Hob::Payload() const {
  const size_t From = Type == hobtype::GuidExtension ? kGuidHobDataOffset : kHobHeaderSize;
  if (Bytes.size() < From) return {};
  return std::span<const uint8_t>(Bytes).subspan(From);
}

std::vector<uint8_t> MakeRawHob(uint16_t Type, uint16_t Length, std::span<const uint8_t> Body) {
  std::vector<uint8_t> H = Header(Type, Length);
  AppendBytes(H, Body);
  return H;
}

// The stored length is the padded one: a 5-byte body gives 8 + 5 = 13, rounded to 16, with three
// zero bytes at the end. A reader cannot tell padding from body.
std::vector<uint8_t> MakeHob(uint16_t Type, std::span<const uint8_t> Body) {
  const uint32_t Length = RoundUp8(kHobHeaderSize + static_cast<uint32_t>(Body.size()));
  if (Length > kMaxHobLength) throw InputError("HOB of " + std::to_string(Length) + " bytes exceeds a HOB's 16-bit length");
  std::vector<uint8_t> H = MakeRawHob(Type, static_cast<uint16_t>(Length), Body);
  H.resize(Length, 0);
  return H;
}

std::vector<uint8_t> MakeGuidHob(const Guid& Name, std::span<const uint8_t> Payload) {
  std::vector<uint8_t> Body(Name.Bytes.begin(), Name.Bytes.end());
  Body.insert(Body.end(), Payload.begin(), Payload.end());
  return MakeHob(hobtype::GuidExtension, Body);
}

// HobTop has to be set before WriteHobTail, which stores it in the PHIT as memory top and free
// memory top.
void Platform::Impl::SetUpHobList() {
  HobTop = memmap::kHobBase + S.HobRegionSize;
  WriteHobTail(S.ExtraHobs, true);
}

// After a reset the region is the snapshot's: only the bytes of the new list
// and those the former one held past its end change, not the whole region.
void Platform::Impl::ReplaceHobTail(std::span<const std::vector<uint8_t>> Hobs, bool EndMarker) {
  if (MemoryTouched) HobWritten = S.HobRegionSize;
  WriteHobTail(Hobs, EndMarker);
}

// Writes the PHIT, then Hobs verbatim, then (optionally) the end marker, and
// points the PHIT's end of list and free memory bottom behind them; zeros
// over what the platform wrote before past them.
void Platform::Impl::WriteHobTail(std::span<const std::vector<uint8_t>> Hobs, bool EndMarker) {
  std::vector<uint8_t> List(kPhitSize, 0);
  for (const auto& H : Hobs) List.insert(List.end(), H.begin(), H.end());
  const uint32_t End = memmap::kHobBase + static_cast<uint32_t>(List.size());
  if (EndMarker) {
    const auto Marker = Header(hobtype::EndOfHobList, kHobHeaderSize);
    List.insert(List.end(), Marker.begin(), Marker.end());
  }
  if (List.size() > S.HobRegionSize)
    throw InputError("HOB list of " + std::to_string(List.size()) + " bytes does not fit the HOB region of " +
                     std::to_string(S.HobRegionSize) + " bytes");
  const auto Phit = Header(hobtype::Handoff, kPhitSize);
  std::copy(Phit.begin(), Phit.end(), List.begin());
  Put32(List, kPhitVersion, kPhitVersionValue);
  Put32(List, kPhitBootMode, kBootWithFullConfiguration);
  Put64(List, kPhitMemoryTop, HobTop);
  Put64(List, kPhitMemoryBottom, memmap::kHobBase);
  Put64(List, kPhitFreeMemoryTop, HobTop);
  Put64(List, kPhitFreeMemoryBottom, End + kHobHeaderSize);
  Put64(List, kPhitEndOfHobList, End);
  const uint32_t Written = static_cast<uint32_t>(List.size());
  List.resize(std::max<size_t>(List.size(), HobWritten), 0);
  Cpu.WriteOrFault(memmap::kHobBase, List.data(), List.size(), "HOB list");
  HobEnd = End;
  HobWritten = Written;
}

uint32_t Platform::Impl::CreateHob(const ServiceCall& C) {
  const uint16_t Type = static_cast<uint16_t>(Arg(C, 1, "CreateHob"));
  const uint16_t Length = static_cast<uint16_t>(Arg(C, 2, "CreateHob"));
  const uint32_t Out = Arg(C, 3, "CreateHob");
  // The upper bound is tested before rounding: 0xFFF9 would round to 0x10000, which the 16-bit
  // length field cannot hold.
  if (Out == 0 || Length < kHobHeaderSize || Length > kMaxHobLength) return status::InvalidParameter;
  const uint32_t Rounded = RoundUp8(Length);
  // The extra header size reserves room for the end-of-list HOB, which moves up behind the new
  // one.
  if (uint64_t(HobEnd) + Rounded + kHobHeaderSize > HobTop) return status::OutOfResources;

  // The new HOB's header (reserved word cleared), its body as fresh memory
  // holds it, then the new end-of-list HOB.
  std::vector<uint8_t> Bytes(Rounded + kHobHeaderSize, 0);
  std::fill(Bytes.begin() + kHobHeaderSize, Bytes.begin() + Rounded, S.MemoryFill);
  Put16(Bytes, 0, Type);
  Put16(Bytes, 2, static_cast<uint16_t>(Rounded));
  Put16(Bytes, Rounded, hobtype::EndOfHobList);
  Put16(Bytes, Rounded + 2, kHobHeaderSize);
  // The new HOB starts where the old end-of-list HOB was and overwrites it.
  const uint32_t NewHob = HobEnd;
  Cpu.WriteOrFault(NewHob, Bytes.data(), Bytes.size(), "CreateHob");
  HobEnd = NewHob + Rounded;
  std::vector<uint8_t> Phit(16, 0);
  Put64(Phit, 0, HobEnd + kHobHeaderSize);  // EfiFreeMemoryBottom
  Put64(Phit, 8, HobEnd);                   // EfiEndOfHobList
  Cpu.WriteOrFault(memmap::kHobBase + kPhitFreeMemoryBottom, Phit.data(), Phit.size(), "CreateHob");
  Cpu.Write32(Out, NewHob, "CreateHob: *Hob");
  // Only the address is kept. Platform::CreatedHobs decodes it when asked, so it shows what the
  // guest has written into the body since.
  Created.push_back(NewHob);
  return status::Success;
}

// The HOB at At; no bytes when its length is below the header or runs past
// the region.
Hob Platform::Impl::DecodeHob(uint32_t At) const {
  Hob H;
  H.Address = At;
  uint8_t Head[4];
  Cpu.ReadOrFault(At, Head, 4, "HOB list");
  H.Type = Get16(Head, 0);
  H.Length = Get16(Head, 2);
  if (H.Length >= kHobHeaderSize && uint64_t(At) + H.Length <= HobTop) {
    H.Bytes.resize(H.Length);
    Cpu.ReadOrFault(At, H.Bytes.data(), H.Length, "HOB list");
  }
  return H;
}

// The result includes the HOB that ended the walk, be it the end marker or one with an unusable
// length. A length below 8 leaves Bytes empty and breaks the loop, so At moves on by at least 8
// each round and the walk ends.
std::vector<Hob> Platform::Impl::DecodeHobs() const {
  std::vector<Hob> Result;
  for (uint32_t At = memmap::kHobBase; uint64_t(At) + kHobHeaderSize <= HobTop;) {
    Result.push_back(DecodeHob(At));
    if (Result.back().Bytes.empty() || Result.back().Type == hobtype::EndOfHobList) break;
    At += Result.back().Length;
  }
  return Result;
}

}  // namespace pei

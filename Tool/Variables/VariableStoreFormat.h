// The byte layout of a variable store, as the store writer places its fields:
// the store header, and the variable header of the normal and the
// authenticated format.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pei::vars::layout {

// Store header: signature GUID, Size u32, Format u8, State u8, reserved.
inline constexpr size_t StoreSizeOffset = 0x10;
inline constexpr size_t StoreFormatOffset = 0x14;
inline constexpr size_t StoreStateOffset = 0x15;
inline constexpr size_t StoreHeaderSize = 0x1C;

// Variable header: StartId u16, State u8, Reserved u8, Attributes u32, then
// (authenticated format) MonotonicCount u64, TimeStamp (16), PubKeyIndex u32,
// then NameSize u32, DataSize u32, VendorGuid; the UCS-2 name with its NUL
// and the data follow, the next header 4-aligned from the store's start.
inline constexpr uint16_t StartId = 0x55AA;
inline constexpr size_t StartIdOffset = 0;
inline constexpr size_t StateOffset = 2;
inline constexpr size_t AttributesOffset = 4;
inline constexpr size_t Alignment = 4;
inline constexpr uint8_t Erased = 0xFF;

struct Header {
  size_t Size;
  size_t NameSize;
  size_t DataSize;
  size_t VendorGuid;
};
inline constexpr Header Normal{0x20, 0x08, 0x0C, 0x10};
inline constexpr Header Authenticated{0x3C, 0x24, 0x28, 0x2C};

inline const Header& HeaderOf(bool IsAuthenticated) { return IsAuthenticated ? Authenticated : Normal; }

// State bits a variable clears as it goes through its life.
inline constexpr uint8_t HeaderValidBit = 0x80;      // cleared: the header is written
inline constexpr uint8_t AddedBit = 0x40;            // cleared: name and data are written
inline constexpr uint8_t InDeletedTransitionBit = 0x01;
inline constexpr uint8_t DeletedBit = 0x02;

}  // namespace pei::vars::layout

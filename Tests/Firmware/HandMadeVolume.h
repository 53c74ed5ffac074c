// A firmware volume written byte by byte from the format's offsets, never
// by the tool's writer (which shares its layout with the reader), for the
// tests of the reader and of the tool's listing.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace pei::hand {

using Bytes = std::vector<uint8_t>;

// GUIDs as stored: Data1, Data2 and Data3 little-endian, Data4 as written.
inline constexpr std::array<uint8_t, 16> kFfs2FileSystem{0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                                         0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
inline constexpr std::array<uint8_t, 16> kFileA{0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                                0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
inline constexpr std::array<uint8_t, 16> kFileB{0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                                                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
inline constexpr const char* kFileAText = "11223344-5566-7788-99AA-BBCCDDEEFF01";
inline constexpr const char* kFileBText = "01020304-0506-0708-090A-0B0C0D0E0F10";
inline constexpr const char* kPpiText = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4";
inline constexpr std::array<uint8_t, 16> kPpi{0xF5, 0x6E, 0xB8, 0x2A, 0xB5, 0xEC, 0x34, 0x41,
                                              0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4};

inline void PutLe(Bytes& B, size_t At, uint64_t Value, size_t Width) {
  for (size_t I = 0; I < Width; ++I) B[At + I] = static_cast<uint8_t>(Value >> (8 * I));
}
template <typename Range>
void Put(Bytes& B, size_t At, const Range& R) {
  std::copy(std::begin(R), std::end(R), B.begin() + static_cast<std::ptrdiff_t>(At));
}
inline uint8_t Sum(const Bytes& B, size_t From, size_t Length) {
  uint8_t S = 0;
  for (size_t I = From; I < From + Length; ++I) S = static_cast<uint8_t>(S + B[I]);
  return S;
}
inline uint32_t Le(const Bytes& B, size_t At, size_t Width) {
  uint32_t V = 0;
  for (size_t I = Width; I-- > 0;) V = V << 8 | B[At + I];
  return V;
}

// A file header at At (0x18 bytes): its name, type, attributes, size and
// stored state; the header checksum (0x10) makes the header sum to 0 with the
// file checksum (0x11) and the state (0x17) taken as 0; the file checksum
// covers the data when attribute 0x40 is set, else it is 0xAA.
inline void FileHeader(Bytes& B, size_t At, const std::array<uint8_t, 16>& Name, uint8_t Type, uint8_t Attributes,
                       uint32_t Size, uint8_t State) {
  Put(B, At, Name);
  B[At + 0x12] = Type;
  B[At + 0x13] = Attributes;
  PutLe(B, At + 0x14, Size, 3);
  B[At + 0x10] = 0;
  B[At + 0x11] = 0;
  B[At + 0x17] = 0;
  B[At + 0x10] = static_cast<uint8_t>(-Sum(B, At, 0x18));
  B[At + 0x11] = (Attributes & 0x40) ? static_cast<uint8_t>(-Sum(B, At + 0x18, Size - 0x18)) : 0xAA;
  B[At + 0x17] = State;
}

// A section header at At: 24-bit size (header included), then the type.
inline void SectionHeader(Bytes& B, size_t At, uint8_t Type, uint32_t Size) {
  PutLe(B, At, Size, 3);
  B[At + 3] = Type;
}

inline constexpr size_t kVolumeLength = 0x1000;
inline constexpr size_t kHeaderLength = 0x48;

// An FFS2 volume of one 4 KiB block, erase polarity 1:
//  0x48 FREEFORM file A (data checksum) with RAW "hello", USER_INTERFACE "Hi"
//       and PEI_DEPEX "PUSH <PPI> END" sections, 4-aligned;
//  0x90 RAW file B, deleted (an old copy);
//  0xB0 RAW file B (fixed checksum), 7 bytes of data;
//  then erased space.
inline Bytes HandMadeVolume() {
  Bytes B(kVolumeLength, 0xFF);
  std::fill_n(B.begin(), kHeaderLength, 0);
  Put(B, 0x10, kFfs2FileSystem);
  PutLe(B, 0x20, kVolumeLength, 8);
  Put(B, 0x28, std::string("_FVH"));
  PutLe(B, 0x2C, 0x800, 4);  // erase polarity 1
  PutLe(B, 0x30, kHeaderLength, 2);
  B[0x37] = 2;  // revision
  PutLe(B, 0x38, 1, 4);
  PutLe(B, 0x3C, 0x1000, 4);  // then the {0, 0} terminator
  uint16_t Words = 0;
  for (size_t I = 0; I < kHeaderLength; I += 2) Words = static_cast<uint16_t>(Words + Le(B, I, 2));
  PutLe(B, 0x32, static_cast<uint16_t>(-Words), 2);

  // File A's data: three sections from 0x60, the gaps between them zero.
  std::fill(B.begin() + 0x60, B.begin() + 0x8E, 0);
  SectionHeader(B, 0x60, 0x19, 4 + 5);
  Put(B, 0x64, std::string("hello"));
  SectionHeader(B, 0x6C, 0x15, 4 + 6);
  Put(B, 0x70, Bytes{'H', 0, 'i', 0, 0, 0});
  SectionHeader(B, 0x78, 0x1B, 4 + 18);
  B[0x7C] = 0x02;  // PUSH
  Put(B, 0x7D, kPpi);
  B[0x8D] = 0x08;  // END
  FileHeader(B, 0x48, kFileA, 0x02, 0x40, 0x8E - 0x48, 0xF8);

  std::fill(B.begin() + 0xA8, B.begin() + 0xAC, 0x11);
  FileHeader(B, 0x90, kFileB, 0x01, 0x00, 0x1C, 0xE8);  // valid, then deleted: ~0x17
  Put(B, 0xC8, std::string("payload"));
  FileHeader(B, 0xB0, kFileB, 0x01, 0x00, 0x1F, 0xF8);
  return B;
}

}  // namespace pei::hand

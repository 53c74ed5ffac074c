// PE32 and TE images for IA32: parsed and checked from untrusted bytes, laid
// out at the address they run at, and converted between the two forms.
// Every problem is an InputError naming the file, the offset and the problem.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../Error.h"

namespace pei {

enum class ImageFormat { Pe32, Te };

// The first two bytes of each form: "MZ", the DOS header a PE32 image starts
// with, and "VZ", the TE header.
inline constexpr uint16_t kDosSignature = 0x5A4D;
inline constexpr uint16_t kTeSignature = 0x5A56;

// Section characteristics that mark code.
inline constexpr uint32_t kScnCntCode = 0x00000020;     // IMAGE_SCN_CNT_CODE
inline constexpr uint32_t kScnMemExecute = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE

struct ImageSection {
  std::string Name;
  uint32_t VirtualAddress = 0;  // RVA
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;  // offset in the file as given
  uint32_t RawSize = 0;
  uint32_t Characteristics = 0;
  bool HoldsCode() const { return (Characteristics & (kScnCntCode | kScnMemExecute)) != 0; }
};

struct PeImage {
  ImageFormat Format = ImageFormat::Pe32;
  uint16_t Machine = 0;    // 0x14C
  uint16_t Subsystem = 0;  // 0xB: EFI boot-service driver
  uint32_t ImageBase = 0;  // address the image is linked (or rebased) for
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t EntryPointRva = 0;
  uint32_t SectionAlignment = 0;
  uint32_t TeStrippedSize = 0;  // TE only: bytes of PE headers removed
  std::vector<ImageSection> Sections;
  std::vector<uint32_t> HighLowFixups;  // RVAs patched by HIGHLOW relocations
  std::vector<uint8_t> File;            // the bytes as given

  // Offset that maps an RVA to a file offset: for PE32 0, for TE
  // StrippedSize - 0x28 (RVA 0 lies at file offset 0x28 - StrippedSize).
  int64_t RvaToFileDelta() const;
};

// Parses a PE32 (IA32) or TE image. Name is used in error lines.
PeImage ParseImage(std::span<const uint8_t> Bytes, const std::string& Name);

// Parses a TE image ('VZ'); ParseImage hands TE input to it.
PeImage ParseTeImage(std::span<const uint8_t> Bytes, const std::string& Name);

// The image as it lies in memory when its RVA 0 is at address Base: headers
// and sections placed at their RVAs, zero fill, relocations applied for Base.
// Its headers describe the laid-out form (ImageBase = Base; for PE32 each
// section's raw data at its RVA), so it parses as an image that runs in place.
std::vector<uint8_t> LayoutImage(const PeImage& Image, uint32_t Base);

// True when the file bytes can execute in place (each section's file offset
// maps to its RVA), so the file itself is the memory image.
bool RunsInPlace(const PeImage& Image);

// The file with its relocations applied so that it runs in place when its
// first byte lies at address FileAddress; ImageBase is updated in the headers.
std::vector<uint8_t> RebaseInPlace(const PeImage& Image, uint32_t FileAddress);

// The TE form of a PE32 image (PE headers stripped, relocations kept).
std::vector<uint8_t> ConvertToTe(const PeImage& Image);

// Name of a symbol in an lld-link map file mapped to its RVA.
struct MapSymbol {
  std::string Name;     // as in the map (decorated)
  uint32_t Rva = 0;
};
std::vector<MapSymbol> ParseMapFile(const std::string& Text, const std::string& Name);

}  // namespace pei

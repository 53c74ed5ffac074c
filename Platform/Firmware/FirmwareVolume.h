// PI firmware volumes: the FFS2 volume builder (files placed so that their
// images run in place, each image rebased to its flash address) and the
// checked readers of one volume and of a whole flash image holding volumes.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Ffs.h"
#include "Guid.h"

namespace pei {

struct FvBlock {
  uint32_t NumBlocks = 0;
  uint32_t Length = 0;
};

struct FirmwareVolume {
  uint64_t Offset = 0;  // of the volume header in the parsed bytes
  Guid FileSystem;
  uint64_t Length = 0;  // FvLength
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  bool ErasePolarity = false;
  bool KnownFileSystem = false;  // FFS2 or FFS3; files are read only then
  std::vector<FvBlock> Blocks;
  std::vector<FfsFile> Files;  // in volume order, deleted ones included (marked)
};

// Reads the volume whose header is at Offset of Bytes. Checks: signature,
// revision, header length, header checksum, FvLength within Bytes, block map
// (adds up to FvLength), extended header, every file inside the volume and
// not overlapping another, file checksums and states, sections, depexes,
// unique file names, free space erased.
FirmwareVolume ParseFirmwareVolume(std::span<const uint8_t> Bytes, uint64_t Offset, const std::string& Name);

// Finds and reads every volume of a flash image: headers at 8-aligned
// offsets, found by their "_FVH" signature; none at all is an error.
std::vector<FirmwareVolume> ScanFlashImage(std::span<const uint8_t> Bytes, const std::string& Name);

// True when Bytes start with a volume header signature.
bool StartsWithVolume(std::span<const uint8_t> Bytes);

struct FfsInput {
  std::string Name;  // for messages
  std::vector<uint8_t> Bytes;
  // False: the file goes into the volume byte for byte, its image (if any)
  // left as linked; the PEI core then loads that image into RAM.
  bool Rebase = true;
};

// Volume block size of the volumes built here.
inline constexpr uint32_t kFvBlockSize = 0x1000;

// An FFS2 volume (erase polarity 1) to be mapped at Base (4 KiB aligned)
// holding Files in order, each 8-aligned. A file holding a TE or PE32 image
// is placed so that the image's RVA 0 is aligned to its section alignment
// (with a PAD file in front when needed), and its image is rebased to the
// address where it runs in place. The length is a whole number of blocks;
// free space is erased (0xFF). The same input gives the same bytes.
std::vector<uint8_t> BuildFirmwareVolume(const std::vector<FfsInput>& Files, uint32_t Base);

// The shape of a boot firmware volume: a fixed length, and the volume top
// file, which ends exactly at the volume's end (a PAD file fills the gap in
// front of it). The top file's image must already be aligned for that place
// (its RVA 0 on its section alignment when the file ends on a 4 KiB
// boundary); it is rebased like the others.
struct VolumeShape {
  uint32_t Base = 0;
  uint64_t Length = 0;  // a whole number of blocks
  FfsInput TopFile;
};
std::vector<uint8_t> BuildFirmwareVolume(const std::vector<FfsInput>& Files, const VolumeShape& Shape);

}  // namespace pei

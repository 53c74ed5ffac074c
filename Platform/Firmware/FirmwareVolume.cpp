// Firmware volumes: builder and checked readers.
#include "FirmwareVolume.h"

#include <algorithm>
#include <map>
#include <optional>

#include "FfsFormat.h"

namespace pei {

using namespace ffs;

namespace {

// --- Reading -------------------------------------------------------------------

struct VolumeHeader {
  // Both values come from CheckVolumeHeader, which guarantees HeaderLength <= Length and Length no
  // greater than the input left after the volume's start. The block map and file readers index
  // with them on that basis.
  uint64_t Length = 0;
  uint16_t HeaderLength = 0;
};

// Checks run from the outside in: the fixed part must be present before its fields are read, and
// HeaderLength must fit the input before the checksum is taken over it. V must not exceed
// B.size(), or the subtraction that yields Available wraps around.
VolumeHeader CheckVolumeHeader(std::span<const uint8_t> B, uint64_t V, const std::string& Name) {
  const uint64_t Available = B.size() - V;
  // The fixed part is 0x38 bytes, which takes in the signature, lengths, checksum, extended header
  // offset and revision read below and by the callers.
  if (Available < kFvBlockMap)
    Fail(Name, V, "volume header runs past the end of the input (" + Hex(Available) + " bytes left)");
  if (Get32(B, V + kFvSignature) != kFvSignatureValue)
    Fail(Name, V + kFvSignature, "no volume signature \"_FVH\"");
  if (B[V + kFvRevision] != kFvRevisionValue)
    Fail(Name, V + kFvRevision, "volume revision " + std::to_string(B[V + kFvRevision]) + " is not 2");
  VolumeHeader H;
  H.HeaderLength = Get16(B, V + kFvHeaderLength);
  H.Length = Get64(B, V + kFvLength);
  // The minimum is 0x38 + 2 * 8 = 0x48. The length must be even because Sum16 adds whole 16-bit
  // words and would leave out an odd last byte.
  if (H.HeaderLength < kFvMinHeaderLength || H.HeaderLength % 2 != 0)
    Fail(Name, V + kFvHeaderLength, "volume header length " + Hex(H.HeaderLength) + " is not an even size of at least " +
                                        Hex(kFvMinHeaderLength));
  if (H.HeaderLength > Available)
    Fail(Name, V + kFvHeaderLength, "volume header of " + Hex(H.HeaderLength) + " bytes runs past the end of the input");
  if (H.Length < H.HeaderLength || H.Length > Available)
    Fail(Name, V + kFvLength, "FvLength " + Hex(H.Length) + " is not within the header length " +
                                  Hex(H.HeaderLength) + " and the input left (" + Hex(Available) + " bytes)");
  // The stored checksum is part of the summed range, so a correct header comes out as 0 and needs
  // no separate comparison with the field.
  const uint16_t Sum = Sum16(B.subspan(V, H.HeaderLength));
  if (Sum != 0)
    Fail(Name, V + kFvChecksum, "volume header checksum " + Hex(Get16(B, V + kFvChecksum)) +
                                    " is wrong (header words sum to " + Hex(Sum) + ", not 0)");
  return H;
}

// Walks the {NumBlocks, Length} pairs up to the {0,0} terminator, which must be the last entry of
// the header. The blocks must add up to exactly FvLength: {3, 0x1000} covers 0x3000 and fits only
// a volume of that length.
std::vector<FvBlock> ReadBlockMap(std::span<const uint8_t> B, uint64_t V, const VolumeHeader& H,
                                  const std::string& Name) {
  std::vector<FvBlock> Blocks;
  uint64_t Covered = 0;
  for (uint64_t At = V + kFvBlockMap;; At += kFvBlockMapEntrySize) {
    // Tested before the entry is read, so a map without a terminator ends in an error rather than
    // in reading file data as block entries.
    if (At + kFvBlockMapEntrySize > V + H.HeaderLength)
      Fail(Name, At, "block map runs past the volume header (no {0,0} entry)");
    const FvBlock Block{Get32(B, At), Get32(B, At + 4)};
    if (Block.NumBlocks == 0 && Block.Length == 0) {
      if (At + kFvBlockMapEntrySize != V + H.HeaderLength)
        Fail(Name, At, "block map ends before the header length " + Hex(H.HeaderLength));
      break;
    }
    // The {0,0} pair was handled above, so what is caught here has just one of the two fields
    // zero.
    if (Block.NumBlocks == 0 || Block.Length == 0)
      Fail(Name, At, "block map entry {" + Hex(Block.NumBlocks) + ", " + Hex(Block.Length) + "} is empty");
    // Widened before multiplying, since the product of two 32-bit counts can need more than 32
    // bits.
    Covered += uint64_t(Block.NumBlocks) * Block.Length;
    if (Covered > H.Length)
      Fail(Name, At, "block map covers more than FvLength " + Hex(H.Length));
    Blocks.push_back(Block);
  }
  if (Blocks.empty()) Fail(Name, V + kFvBlockMap, "block map has no blocks");
  if (Covered != H.Length)
    Fail(Name, V + kFvBlockMap, "block map covers " + Hex(Covered) + " bytes, FvLength is " + Hex(H.Length));
  return Blocks;
}

// Volume offset where the files begin: behind the header or the extended header.
uint64_t FirstFileOffset(std::span<const uint8_t> B, uint64_t V, const VolumeHeader& H, const std::string& Name) {
  // An offset of 0 means there is no extended header. Otherwise its size field follows the 16-byte
  // GUID, and the files start behind it: offset 0x48 with size 0x14 ends at 0x5C, so the first
  // file is at 0x60.
  const uint16_t Ext = Get16(B, V + kFvExtHeaderOffset);
  if (Ext == 0) return AlignUp(H.HeaderLength, kFileAlignment);
  if (Ext < H.HeaderLength || uint64_t(Ext) + kFvExtHeaderMinSize > H.Length)
    Fail(Name, V + kFvExtHeaderOffset, "extended header offset " + Hex(Ext) + " is not within the volume behind its header");
  const uint32_t ExtSize = Get32(B, V + Ext + kGuidSize);
  if (ExtSize < kFvExtHeaderMinSize || uint64_t(Ext) + ExtSize > H.Length)
    Fail(Name, V + Ext + kGuidSize, "extended header size " + Hex(ExtSize) + " does not fit the volume");
  return AlignUp(uint64_t(Ext) + ExtSize, kFileAlignment);
}

bool AllErased(std::span<const uint8_t> B, uint8_t Erased) {
  return std::all_of(B.begin(), B.end(), [Erased](uint8_t V) { return V == Erased; });
}

// An intact file header at an 8-aligned place inside the file at Start (itself
// 8-aligned in the volume): the sign that the file's size runs over the next
// file.
std::optional<uint64_t> EmbeddedFileHeader(std::span<const uint8_t> B, uint64_t Start, uint64_t Limit,
                                           bool ErasePolarity) {
  // Reads the size field directly, so a complete 0x18-byte header must be present at Start;
  // ReadFiles makes sure of that before it calls ReadFile. The claimed end is capped at Limit to
  // keep the search inside the volume.
  const uint64_t Claimed = std::min<uint64_t>(Start + Get24(B, Start + kFileSize), Limit);
  for (uint64_t P = Start + kFileAlignment; P + kFileHeaderSize <= Claimed; P += kFileAlignment) {
    const auto H = B.subspan(P, kFileHeaderSize);
    const uint8_t State = ErasePolarity ? static_cast<uint8_t>(~H[kFileState]) : H[kFileState];
    const uint32_t Size = Get24(B, P + kFileSize);
    // The header checksum leaves out the file checksum and state bytes, so both are subtracted
    // from the sum. The state and size conditions cut down chance matches in ordinary file data.
    if (State == kStateValidFile && static_cast<uint8_t>(Sum8(H) - H[kFileDataChecksum] - H[kFileState]) == 0 &&
        Size >= kFileHeaderSize && P + Size <= Limit)
      return P;
  }
  return std::nullopt;
}

// The search for an embedded header runs only after parsing has failed, so it never rejects a file
// that parses. It replaces the error with one that points at the overlapped file; without such a
// header the original error goes on unchanged.
FfsFile ReadFile(std::span<const uint8_t> B, uint64_t At, uint64_t Limit, const FirmwareVolume& Fv,
                 const std::string& Name) {
  const bool LargeAllowed = Fv.FileSystem == guids::Ffs3;
  try {
    return ParseFfsFile(B, At, Limit, Fv.ErasePolarity, LargeAllowed, Name);
  } catch (const InputError&) {
    if (auto P = EmbeddedFileHeader(B, At, Limit, Fv.ErasePolarity))
      Fail(Name, *P, "the file at " + Hex(At) + " overlaps the file whose header is here");
    throw;
  }
}

// Walks the files one after another until free space or the end of the volume. Fv must already
// hold its Length, ErasePolarity and FileSystem, as they set the limit, the erased byte value and
// whether large headers are accepted.
void ReadFiles(std::span<const uint8_t> B, uint64_t V, uint64_t First, FirmwareVolume& Fv, const std::string& Name) {
  const uint8_t Erased = Fv.ErasePolarity ? 0xFF : 0x00;
  const uint64_t Limit = V + Fv.Length;
  std::map<Guid, uint64_t> Seen;
  for (uint64_t At = V + First; At < Limit;) {
    const uint64_t Left = Limit - At;
    // A whole header's worth of erased bytes marks the start of free space. A remainder too short
    // for a header can hold no file, so it is held to the same rule and must be erased.
    if (Left < kFileHeaderSize || AllErased(B.subspan(At, kFileHeaderSize), Erased)) {
      // Free space runs to the end of the volume.
      const auto Free = B.subspan(At, Left);
      const auto Bad = std::find_if(Free.begin(), Free.end(), [Erased](uint8_t X) { return X != Erased; });
      if (Bad != Free.end())
        Fail(Name, At + (Bad - Free.begin()), "data in the free space of the volume (not erased to " + Hex(Erased) + ")");
      break;
    }
    FfsFile F = ReadFile(B, At, Limit, Fv, Name);
    // Deleted files and pad files may repeat a name; the remaining files must be unique within the
    // volume.
    if (!F.Deleted && F.Type != kTypePad) {
      auto [It, New] = Seen.emplace(F.Name, F.Offset);
      if (!New) Fail(Name, F.Offset, "file " + F.Name.ToString() + " appears twice (first at " + Hex(It->second) + ")");
    }
    // Alignment counts from the volume's start, not from the start of the input, hence V is taken
    // off before rounding and added again.
    At = V + AlignUp(F.End() - V, kFileAlignment);
    Fv.Files.push_back(std::move(F));
  }
}

// --- Writing -------------------------------------------------------------------

// A PAD file of Size bytes, at least its header (the caller's gap check):
// the header made first at its own size, then the erased body behind it.
std::vector<uint8_t> MakePadFile(uint32_t Size) {
  std::vector<uint8_t> File(kFileHeaderSize, 0);
  std::fill_n(File.begin(), kFileHeaderChecksum, 0xFF);
  File[kFileType] = kTypePad;
  PutLe(File, kFileSize, Size, 3);
  File[kFileHeaderChecksum] = static_cast<uint8_t>(-Sum8(std::span(File).first(kFileHeaderSize)));
  File[kFileDataChecksum] = kFixedFileChecksum;
  File[kFileState] = static_cast<uint8_t>(~kStateValidFile);
  File.resize(Size, 0xFF);
  return File;
}

// Where the image of a file lies relative to the file's first byte, and the
// alignment its RVA 0 needs.
struct ImagePlacement {
  PeImage Image;
  uint64_t ImageOffset = 0;  // of the image's first byte in the file
  // Signed, because RVA 0 can lie before the file's first byte.
  int64_t RvaZero = 0;       // of the image's RVA 0 in the file
  uint32_t Alignment = 0;
};

// Returns nothing for a file without a TE or PE32 section; BuildFirmwareVolume then puts that file
// at the cursor without rebasing it.
std::optional<ImagePlacement> PlaceImage(const std::vector<uint8_t>& File, const FfsFile& F, const std::string& Name) {
  const FfsSection* S = F.ImageSection();
  if (S == nullptr) return std::nullopt;
  ImagePlacement P;
  const auto Data = std::span(File).subspan(S->DataOffset(), S->DataSize());
  P.Image = ParseImage(Data, Name + " (" + SectionTypeName(S->Type) + " section at " + Hex(S->Offset) + ")");
  if (!RunsInPlace(P.Image))
    Fail(Name, S->DataOffset(), "image does not run in place (its sections' file offsets differ from their RVAs)");
  P.ImageOffset = S->DataOffset();
  // The delta is RVA minus file offset, so RVA 0 lies that many bytes before the image's first
  // byte.
  P.RvaZero = int64_t(P.ImageOffset) - P.Image.RvaToFileDelta();
  P.Alignment = std::max<uint32_t>(P.Image.SectionAlignment, kFileAlignment);
  return P;
}

// Smallest 8-aligned volume offset at or after Cursor where the file's image
// is aligned and its whole address range, from RVA 0 on (before the image's
// first byte for TE), lies in the volume; a gap must be large enough for a
// PAD file.
uint64_t FileOffsetFor(const ImagePlacement& P, uint32_t Base, uint64_t Cursor, const std::string& Name) {
  // Starting no lower than -RvaZero keeps Offset + RvaZero from going negative, so RVA 0 never
  // falls before the volume.
  const uint64_t Start = std::max<int64_t>(int64_t(Cursor), -P.RvaZero);
  // The range goes a file header beyond one alignment step because the first aligned place may
  // leave too small a gap. With Cursor 0x48, RvaZero 0x28, Alignment 0x20 and a 4 KiB aligned
  // Base, 0x58 is aligned but leaves only 0x10 bytes; 0x78 leaves 0x30 and is taken.
  for (uint64_t Offset = AlignUp(Start, kFileAlignment); Offset <= Start + P.Alignment + kFileHeaderSize;
       Offset += kFileAlignment) {
    const uint64_t Gap = Offset - Cursor;
    if ((Gap == 0 || Gap >= kFileHeaderSize) && (int64_t(Base) + int64_t(Offset) + P.RvaZero) % P.Alignment == 0)
      return Offset;
  }
  Fail(Name, P.ImageOffset,
       "the image cannot be aligned to " + Hex(P.Alignment) + " at an 8-aligned place in the volume");
}

// Length must be a multiple of kFvBlockSize, as the single block map entry has to cover it
// exactly. Fields not set here stay 0, which supplies the {0,0} terminator and says that there is
// no extended header.
std::vector<uint8_t> VolumeHeaderFor(uint64_t Length) {
  std::vector<uint8_t> H(kFvMinHeaderLength, 0);
  std::copy(guids::Ffs2.Bytes.begin(), guids::Ffs2.Bytes.end(), H.begin() + kFvFileSystemGuid);
  PutLe(H, kFvLength, Length, 8);
  PutLe(H, kFvSignature, kFvSignatureValue, 4);
  PutLe(H, kFvAttributes, kFvAttrErasePolarity, 4);
  PutLe(H, kFvHeaderLength, kFvMinHeaderLength, 2);
  H[kFvRevision] = kFvRevisionValue;
  PutLe(H, kFvBlockMap, Length / kFvBlockSize, 4);
  PutLe(H, kFvBlockMap + 4, kFvBlockSize, 4);
  // Must come last: the sum covers the finished header while the checksum field itself is still 0.
  PutLe(H, kFvChecksum, static_cast<uint16_t>(-Sum16(H)), 2);
  return H;
}

}  // namespace

FirmwareVolume ParseFirmwareVolume(std::span<const uint8_t> B, uint64_t V, const std::string& Name) {
  const VolumeHeader H = CheckVolumeHeader(B, V, Name);
  FirmwareVolume Fv;
  Fv.Offset = V;
  std::copy_n(B.begin() + V + kFvFileSystemGuid, kGuidSize, Fv.FileSystem.Bytes.begin());
  Fv.Length = H.Length;
  Fv.HeaderLength = H.HeaderLength;
  Fv.Attributes = Get32(B, V + kFvAttributes);
  Fv.ErasePolarity = (Fv.Attributes & kFvAttrErasePolarity) != 0;
  Fv.Blocks = ReadBlockMap(B, V, H, Name);
  Fv.KnownFileSystem = Fv.FileSystem == guids::Ffs2 || Fv.FileSystem == guids::Ffs3;
  // A volume with another file system is still returned, with its header and block map checked but
  // Files left empty.
  if (Fv.KnownFileSystem) ReadFiles(B, V, FirstFileOffset(B, V, H, Name), Fv, Name);
  return Fv;
}

bool StartsWithVolume(std::span<const uint8_t> B) {
  // The size test comes first so that the signature can be read. This is only a quick probe;
  // ParseFirmwareVolume does the real checking.
  return B.size() >= kFvBlockMap && Get32(B, kFvSignature) == kFvSignatureValue;
}

std::vector<FirmwareVolume> ScanFlashImage(std::span<const uint8_t> B, const std::string& Name) {
  std::vector<FirmwareVolume> Volumes;
  for (uint64_t At = 0; At + kFvBlockMap <= B.size();) {
    if (Get32(B, At + kFvSignature) != kFvSignatureValue) {
      At += kFileAlignment;
      continue;
    }
    Volumes.push_back(ParseFirmwareVolume(B, At, Name));
    At += AlignUp(Volumes.back().Length, kFileAlignment);
  }
  if (Volumes.empty()) Fail(Name, "no firmware volume (\"_FVH\" signature) in " + Hex(B.size()) + " bytes");
  return Volumes;
}

// Builds the volume's files from offset kFvMinHeaderLength on; the header is
// written by the caller once the length is known.
class VolumeWriter {
 public:
  explicit VolumeWriter(uint32_t Base) : Base(Base), Body(kFvMinHeaderLength, 0) {
    if (Base % kFvBlockSize != 0) Fail("volume", "base " + Hex(Base) + " is not 4 KiB aligned");
  }

  // Appends In at the first offset (at or after the cursor, or exactly At)
  // where its image is aligned, with a PAD file in any gap.
  void Add(const FfsInput& In, std::optional<uint64_t> At = std::nullopt) {
    if (In.Bytes.size() >= 2 && (Get16(In.Bytes, 0) == kDosSignature || Get16(In.Bytes, 0) == kTeSignature))
      Fail(In.Name, "is an image (\"MZ\" or \"VZ\"), not an FFS file; pack it into an FFS file first");
    const FfsFile F = ParseLoneFfsFile(In.Bytes, In.Name);
    if (F.Type != kTypePad) {
      auto [It, New] = Seen.emplace(F.Name, In.Name);
      if (!New) Fail(In.Name, kFileName, "file " + F.Name.ToString() + " is already in " + It->second);
    }
    std::vector<uint8_t> File(In.Bytes.begin(), In.Bytes.begin() + F.Size);
    // The state as an erase-polarity-1 volume stores it.
    if (!(F.State & 0x80)) File[kFileState] = static_cast<uint8_t>(~F.State);
    const uint64_t Cursor = Body.size();
    uint64_t Offset = At.value_or(Cursor);
    if (auto P = In.Rebase ? PlaceImage(File, F, In.Name) : std::nullopt) {
      if (!At) Offset = FileOffsetFor(*P, Base, Cursor, In.Name);
      if ((int64_t(Base) + int64_t(Offset) + P->RvaZero) % P->Alignment != 0)
        Fail(In.Name, P->ImageOffset, "the image is not aligned to " + Hex(P->Alignment) + " at volume offset " + Hex(Offset));
      const uint64_t Address = uint64_t(Base) + Offset + P->ImageOffset;
      const auto Rebased = RebaseInPlace(P->Image, static_cast<uint32_t>(Address));
      std::copy(Rebased.begin(), Rebased.end(), File.begin() + P->ImageOffset);
      RefreshFileChecksum(File, F);
      ImagesEnd = std::max<uint64_t>(ImagesEnd, Offset + P->RvaZero + P->Image.SizeOfImage);
    }
    if (Offset < Cursor || (Offset > Cursor && Offset - Cursor < kFileHeaderSize) || Offset % kFileAlignment != 0)
      Fail(In.Name, 0, "file of " + Hex(File.size()) + " bytes does not fit at volume offset " + Hex(Offset) +
                           " (the files before it end at " + Hex(Cursor) + ")");
    if (Offset > Cursor) {
      const auto Pad = MakePadFile(static_cast<uint32_t>(Offset - Cursor));
      AppendBytes(Body, Pad);
    }
    AppendBytes(Body, File);
    Body.resize(AlignUp(Body.size(), kFileAlignment), 0xFF);
  }

  // The volume of Length bytes (0: the smallest whole number of blocks).
  std::vector<uint8_t> Finish(uint64_t Length) {
    const uint64_t Needed = AlignUp(std::max<uint64_t>({Body.size(), ImagesEnd, 1}), kFvBlockSize);
    if (Length == 0) Length = Needed;
    if (Needed > Length)
      Fail("volume", kFvLength, "the files need " + Hex(Needed) + " bytes, the volume has " + Hex(Length));
    if (uint64_t(Base) + Length > (uint64_t(1) << 32))
      Fail("volume", kFvLength, "volume of " + Hex(Length) + " bytes at " + Hex(Base) + " runs past 4 GiB");
    Body.resize(Length, 0xFF);
    const auto Header = VolumeHeaderFor(Length);
    std::copy(Header.begin(), Header.end(), Body.begin());
    return std::move(Body);
  }

  uint64_t Size() const { return Body.size(); }

 private:
  uint32_t Base;
  std::vector<uint8_t> Body;
  std::map<Guid, std::string> Seen;
  uint64_t ImagesEnd = 0;  // the volume covers every image's address range
};

std::vector<uint8_t> BuildFirmwareVolume(const std::vector<FfsInput>& Files, uint32_t Base) {
  VolumeWriter Writer(Base);
  for (const FfsInput& In : Files) Writer.Add(In);
  return Writer.Finish(0);
}

std::vector<uint8_t> BuildFirmwareVolume(const std::vector<FfsInput>& Files, const VolumeShape& Shape) {
  if (Shape.Length == 0 || Shape.Length % kFvBlockSize != 0)
    Fail("volume", kFvLength, "length " + Hex(Shape.Length) + " is not a whole number of " + Hex(kFvBlockSize) + "-byte blocks");
  VolumeWriter Writer(Shape.Base);
  for (const FfsInput& In : Files) Writer.Add(In);
  const uint64_t TopSize = ParseLoneFfsFile(Shape.TopFile.Bytes, Shape.TopFile.Name).Size;
  if (TopSize % kFileAlignment != 0)
    Fail(Shape.TopFile.Name, kFileSize, "volume top file of " + Hex(TopSize) + " bytes is not a multiple of 8");
  if (TopSize + Writer.Size() > Shape.Length)
    Fail(Shape.TopFile.Name, 0, "volume top file of " + Hex(TopSize) + " bytes does not fit behind the files (" +
                                    Hex(Writer.Size()) + " of " + Hex(Shape.Length) + " bytes used)");
  Writer.Add(Shape.TopFile, Shape.Length - TopSize);
  return Writer.Finish(Shape.Length);
}

}  // namespace pei

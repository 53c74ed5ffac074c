// FFS files: the writer of a PEIM file (image, user-interface and version
// sections, optional PEI dependency expression) and the checked readers of
// files, sections and PEI dependency expressions. Offsets in the parsed
// forms are offsets in the bytes handed to the parser, so that a caller can
// address the data and every error line names the place of the problem.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"
#include "Image/PeImage.h"

namespace pei {

struct FfsSection {
  uint64_t Offset = 0;      // of the section header
  uint8_t Type = 0;
  uint32_t HeaderSize = 0;  // 4, or 8 with the extended size field
  uint32_t Size = 0;        // header included
  uint64_t DataOffset() const { return Offset + HeaderSize; }
  uint32_t DataSize() const { return Size - HeaderSize; }
};

struct FfsFile {
  uint64_t Offset = 0;  // of the file header
  Guid Name;
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;        // as stored (inverted on erase-polarity-1 volumes)
  bool Deleted = false;     // the file is there but no longer counts
  uint32_t HeaderSize = 0;  // 0x18, or 0x20 for a large file
  uint64_t Size = 0;        // header included
  std::vector<FfsSection> Sections;  // empty for files without sections

  uint64_t DataOffset() const { return Offset + HeaderSize; }
  uint64_t End() const { return Offset + Size; }
  const FfsSection* FindSection(uint8_t Type) const;
  // The TE or PE32 image section, when there is one.
  const FfsSection* ImageSection() const;
};

// Reads the file whose header is at Offset of Bytes. The file must end by
// Limit (the end of its volume). ErasePolarity: state bits are inverted.
// LargeFilesAllowed: whether the 0x20-byte large header may appear (FFS3).
// Checks: header fits, size, header checksum, file checksum, state, sections.
FfsFile ParseFfsFile(std::span<const uint8_t> Bytes, uint64_t Offset, uint64_t Limit, bool ErasePolarity,
                     bool LargeFilesAllowed, const std::string& Name);

// Reads a lone FFS file (the whole of Bytes, up to 7 bytes of padding after
// it); the erase polarity is taken from its state byte.
FfsFile ParseLoneFfsFile(std::span<const uint8_t> Bytes, const std::string& Name);

// Reads the sections in [Begin, End) of Bytes: 4-aligned, known types, sizes
// within the range; each PEI depex is validated.
std::vector<FfsSection> ParseSections(std::span<const uint8_t> Bytes, uint64_t Begin, uint64_t End,
                                      const std::string& Name);

// Checks a PEI dependency expression at Offset of Bytes (Size bytes): known
// opcodes, complete GUIDs, a well-formed stack, exactly one END at the end,
// BEFORE and AFTER only as the whole expression "BEFORE|AFTER <GUID> END".
// InputError names the offset in Bytes.
void ValidatePeiDepex(std::span<const uint8_t> Bytes, uint64_t Offset, uint64_t Size, const std::string& Name);
// The value of the expression Depex (the whole span), checked by the same
// rules (InputError names the offset in Depex): PUSH asks Installed whether
// its PPI is there; an ordering hint (BEFORE or AFTER) counts as TRUE.
bool EvaluatePeiDepex(std::span<const uint8_t> Depex, const std::string& Name,
                      const std::function<bool(const Guid&)>& Installed);
// The expression "PUSH p1 PUSH p2 AND ... END": all the PPIs installed.
std::vector<uint8_t> MakePeiDepex(const std::vector<Guid>& Ppis);
// Readable form, e.g. "PUSH 2AB86EF5-... END". Expects a validated expression.
std::string DescribeDepex(std::span<const uint8_t> Depex);

// A user-interface or version section's UCS-2 text (ASCII shown, others '?').
std::string SectionText(std::span<const uint8_t> Bytes, const FfsSection& Section);

struct FfsBuildOptions {
  Guid FileName;              // the module's file GUID
  std::string UiName;         // text of the user-interface section
  bool Pe32 = false;          // image section PE32 instead of TE
  std::vector<Guid> DepexPpis;  // empty: no dependency expression
  uint16_t BuildNumber = 0;   // of the version section
  std::string Version = "1.0";
  uint8_t Type = 0x06;        // the file type: PEIM; PEI_CORE (4) for a PEI core
};

// A PEIM file for Image (a parsed PE32; a TE image when TE is wanted). The
// image section is placed (behind a RAW pad section when needed) so that the
// image's RVA 0 is aligned to its SectionAlignment when the file starts on
// such a boundary; the volume builder places the file accordingly. The file
// checksum covers the data; the state is that of a valid file on an
// erase-polarity-1 volume.
std::vector<uint8_t> BuildFfsFile(const PeImage& Image, const FfsBuildOptions& Options);

// An FFS file assembled from ready sections (whole sections, each padded to 4
// by this function): header, checksums and state as above.
std::vector<uint8_t> AssembleFfsFile(const Guid& FileName, uint8_t Type,
                                     const std::vector<std::vector<uint8_t>>& Sections);

// A section of the given type around Data.
std::vector<uint8_t> MakeSection(uint8_t Type, std::span<const uint8_t> Data);
// A user-interface section holding Text as NUL-ended UCS-2.
std::vector<uint8_t> MakeUserInterfaceSection(const std::string& Text);

// Recomputes the file checksum (after the data changed) of a file at Offset.
void RefreshFileChecksum(std::vector<uint8_t>& Bytes, const FfsFile& File);

}  // namespace pei

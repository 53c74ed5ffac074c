// FFS files and their sections: writer and checked readers.
#include "Ffs.h"

#include <algorithm>

#include "FfsFormat.h"

namespace pei {

using namespace ffs;

// --- Type names ----------------------------------------------------------------

namespace ffs {

std::string FileTypeName(uint8_t Type) {
  switch (Type) {
    case kTypeRaw: return "RAW";
    case kTypeFreeform: return "FREEFORM";
    case kTypeSecCore: return "SEC_CORE";
    case kTypePeiCore: return "PEI_CORE";
    case kTypeDxeCore: return "DXE_CORE";
    case kTypePeim: return "PEIM";
    case kTypeDriver: return "DRIVER";
    case kTypeCombinedPeimDriver: return "COMBINED_PEIM_DRIVER";
    case kTypeApplication: return "APPLICATION";
    case kTypeMm: return "MM";
    case kTypeFvImage: return "FIRMWARE_VOLUME_IMAGE";
    case kTypeCombinedMmDxe: return "COMBINED_MM_DXE";
    case kTypeMmCore: return "MM_CORE";
    case kTypeMmStandalone: return "MM_STANDALONE";
    case kTypeMmCoreStandalone: return "MM_CORE_STANDALONE";
    case kTypePad: return "PAD";
    default: return Hex(Type);
  }
}

// The hex fallback does double duty: IsKnownSectionType takes it to mean an undefined type. Adding
// a case here therefore also makes ParseSections accept that section type.
std::string SectionTypeName(uint8_t Type) {
  switch (Type) {
    case kSectionCompression: return "COMPRESSION";
    case kSectionGuidDefined: return "GUID_DEFINED";
    case kSectionDisposable: return "DISPOSABLE";
    case kSectionPe32: return "PE32";
    case kSectionPic: return "PIC";
    case kSectionTe: return "TE";
    case kSectionDxeDepex: return "DXE_DEPEX";
    case kSectionVersion: return "VERSION";
    case kSectionUserInterface: return "USER_INTERFACE";
    case kSectionCompatibility16: return "COMPATIBILITY16";
    case kSectionFvImage: return "FIRMWARE_VOLUME_IMAGE";
    case kSectionFreeformSubtypeGuid: return "FREEFORM_SUBTYPE_GUID";
    case kSectionRaw: return "RAW";
    case kSectionPeiDepex: return "PEI_DEPEX";
    case kSectionMmDepex: return "MM_DEPEX";
    default: return Hex(Type);
  }
}

bool IsKnownSectionType(uint8_t Type) { return SectionTypeName(Type) != Hex(Type); }

// RAW and PAD files, and types outside the FREEFORM to MM_CORE_STANDALONE range, hold no section
// stream; ParseFfsFile leaves their Sections empty instead of reading arbitrary bytes as section
// headers.
bool FileHasSections(uint8_t Type) {
  switch (Type) {
    case kTypeRaw:
    case kTypePad: return false;
    default: return Type >= kTypeFreeform && Type <= kTypeMmCoreStandalone;
  }
}

}  // namespace ffs

// --- Reading -------------------------------------------------------------------

namespace {

// The highest state bit set decides what a file is.
uint8_t HighestBit(uint8_t Bits) {
  uint8_t High = 0;
  // The cast back to 8 bits turns B into 0 after 0x80, and the B != 0 test then ends the loop;
  // without it a Bits of 0x80 or more would loop forever. Bits 0x07 gives 0x04, and 0 gives 0.
  for (uint8_t B = 1; B != 0 && B <= Bits; B = static_cast<uint8_t>(B << 1))
    if (Bits & B) High = B;
  return High;
}

// Reads the state byte; returns true when the file is deleted (skipped).
bool CheckState(uint8_t Stored, bool ErasePolarity, uint64_t At, const std::string& Name) {
  // With erase polarity 1 a set state bit is stored as 0, so the byte is inverted first: 0xF8
  // becomes 0x07. The cast drops the upper bits that integer promotion sets under ~, which would
  // otherwise look like undefined state bits.
  const uint8_t State = ErasePolarity ? static_cast<uint8_t>(~Stored) : Stored;
  const std::string Shown = "file state " + Hex(Stored);
  if (State & ~kStateKnownBits) Fail(Name, At, Shown + " has undefined bits set");
  // State bits are added as a file moves through its life and earlier ones stay set, so the
  // highest one alone gives the current state. The failing cases have no break and rely on Fail
  // not returning.
  switch (HighestBit(State)) {
    case kStateDataValid:
    case kStateMarkedForUpdate: return false;
    case kStateDeleted: return true;
    case kStateHeaderInvalid: Fail(Name, At, Shown + ": the header is marked invalid");
    case 0: Fail(Name, At, Shown + " marks no file");
    default: Fail(Name, At, Shown + ": the file was never completed");
  }
}

// Expects Offset, HeaderSize and Size to be checked against the volume already, since the subspans
// here are taken without further bounds checks.
void CheckFileChecksums(std::span<const uint8_t> B, const FfsFile& F, const std::string& Name) {
  const std::span<const uint8_t> Header = B.subspan(F.Offset, F.HeaderSize);
  // The header sum counts the data checksum and the state as 0, so both are taken out again. The
  // state can then change later without making the header checksum wrong.
  const uint8_t HeaderSum = static_cast<uint8_t>(Sum8(Header) - Header[kFileDataChecksum] - Header[kFileState]);
  if (HeaderSum != 0)
    Fail(Name, F.Offset + kFileHeaderChecksum,
         "file header checksum " + Hex(Header[kFileHeaderChecksum]) + " is wrong (header sums to " + Hex(HeaderSum) +
             ", not 0)");
  const uint8_t Stored = Header[kFileDataChecksum];
  if (F.Attributes & kAttrChecksum) {
    // The stored byte is the two's complement of the data sum, so the two add up to 0 modulo 256:
    // data summing to 0x30 needs 0xD0. The header is not part of this sum.
    const uint8_t Sum = static_cast<uint8_t>(Sum8(B.subspan(F.DataOffset(), F.Size - F.HeaderSize)) + Stored);
    if (Sum != 0)
      Fail(Name, F.Offset + kFileDataChecksum,
           "file checksum " + Hex(Stored) + " is wrong (data and checksum sum to " + Hex(Sum) + ", not 0)");
  } else if (Stored != kFixedFileChecksum) {
    Fail(Name, F.Offset + kFileDataChecksum,
         "file checksum " + Hex(Stored) + " of a file without checksum attribute is not 0xAA");
  }
}

}  // namespace

// Returns the first match in file order, or null. The pointer refers into Sections, so it is valid
// only while this file and its vector stay unchanged. Sections nested inside an encapsulating
// section are not searched.
const FfsSection* FfsFile::FindSection(uint8_t Type) const {
  for (const FfsSection& S : Sections)
    if (S.Type == Type) return &S;
  return nullptr;
}

// TE wins over PE32 whatever their order in the file; null when the file has neither.
const FfsSection* FfsFile::ImageSection() const {
  if (const FfsSection* Te = FindSection(kSectionTe)) return Te;
  return FindSection(kSectionPe32);
}

FfsFile ParseFfsFile(std::span<const uint8_t> B, uint64_t Offset, uint64_t Limit, bool ErasePolarity,
                     bool LargeFilesAllowed, const std::string& Name) {
  // Limit < Offset is tested first because the unsigned difference would wrap. Reads below are
  // bounded by Limit, not by B, so the caller must pass a Limit within B.
  if (Limit < Offset || Limit - Offset < kFileHeaderSize)
    Fail(Name, Offset, "file header runs past the end of the volume at " + Hex(Limit));
  FfsFile F;
  F.Offset = Offset;
  std::copy_n(B.begin() + Offset + kFileName, kGuidSize, F.Name.Bytes.begin());
  F.Type = B[Offset + kFileType];
  F.Attributes = B[Offset + kFileAttributes];
  F.State = B[Offset + kFileState];
  F.Deleted = CheckState(F.State, ErasePolarity, Offset + kFileState, Name);
  F.HeaderSize = kFileHeaderSize;
  F.Size = Get24(B, Offset + kFileSize);
  // The 64-bit extended size replaces the 24-bit one, and the header grows with it. The longer
  // header needs its own bounds check before the extended field is read.
  if (F.Attributes & kAttrLargeFile) {
    if (!LargeFilesAllowed) Fail(Name, Offset + kFileAttributes, "large file attribute outside an FFS3 volume");
    if (Limit - Offset < kLargeFileHeaderSize)
      Fail(Name, Offset, "large file header runs past the end of the volume at " + Hex(Limit));
    F.HeaderSize = kLargeFileHeaderSize;
    F.Size = Get64(B, Offset + kFileExtendedSize);
  }
  if (F.Size < F.HeaderSize)
    Fail(Name, Offset + kFileSize,
         "file size " + Hex(F.Size) + " is smaller than its header (" + Hex(F.HeaderSize) + ")");
  // Compared as a remaining length instead of as Offset + Size, because a 64-bit extended size
  // could overflow that addition.
  if (F.Size > Limit - Offset)
    Fail(Name, Offset + kFileSize,
         "file of size " + Hex(F.Size) + " runs past the end of the volume at " + Hex(Limit));
  // A deleted file comes back with a bounds-checked Size, enough to step over it, but its
  // checksums and sections are not examined and Sections stays empty.
  if (F.Deleted) return F;
  CheckFileChecksums(B, F, Name);
  // Sections are parsed after the checksums pass, so damaged data is reported as a checksum error
  // and not as some odd section error.
  if (FileHasSections(F.Type)) F.Sections = ParseSections(B, F.DataOffset(), F.End(), Name);
  return F;
}

FfsFile ParseLoneFfsFile(std::span<const uint8_t> Bytes, const std::string& Name) {
  if (Bytes.size() < kFileHeaderSize)
    Fail(Name, 0, "file of " + std::to_string(Bytes.size()) + " bytes is smaller than an FFS file header");
  // A valid file reads 0xF8 when written for an erase-polarity-1 volume.
  const bool ErasePolarity = (Bytes[kFileState] & 0x80) != 0;
  // Large files are allowed here because there is no volume whose format could rule them out.
  FfsFile F = ParseFfsFile(Bytes, 0, Bytes.size(), ErasePolarity, true, Name);
  if (F.Deleted) Fail(Name, kFileState, "the FFS file is marked deleted");
  // ParseFfsFile has already bounded F.Size by the buffer, so the difference cannot wrap. A tail
  // shorter than the file alignment is accepted as padding, whatever its bytes.
  if (Bytes.size() - F.Size >= kFileAlignment)
    Fail(Name, F.Size, std::to_string(Bytes.size() - F.Size) + " bytes follow the FFS file of size " + Hex(F.Size));
  return F;
}

namespace {

// The image of a TE or PE32 section parses, in its own format; its errors
// name the image's place and the offset inside the image.
void CheckImageSection(std::span<const uint8_t> B, const FfsSection& S, const std::string& Name) {
  const auto Data = B.subspan(S.DataOffset(), S.DataSize());
  const std::string Where = Name + " (" + SectionTypeName(S.Type) + " image at " + Hex(S.DataOffset()) + ")";
  // Data too short for a signature reads as 0, which matches neither format and so fails just
  // below.
  const uint16_t Magic = Data.size() >= 2 ? Get16(Data, 0) : 0;
  const uint16_t Expected = S.Type == kSectionTe ? kTeSignature : kDosSignature;
  if (Magic != Expected)
    Fail(Name, S.DataOffset(), SectionTypeName(S.Type) + " section does not hold a " + SectionTypeName(S.Type) +
                                   " image (signature " + Hex(Magic) + ")");
  // The parsed image is dropped; the call is made for the errors it raises.
  ParseImage(Data, Where);
}

}  // namespace

std::vector<FfsSection> ParseSections(std::span<const uint8_t> B, uint64_t Begin, uint64_t End,
                                      const std::string& Name) {
  std::vector<FfsSection> Sections;
  for (uint64_t At = Begin;;) {
    // Sections are aligned relative to Begin, not to the start of B. With Begin 0x58 and a first
    // section of 0x1D bytes, At is 0x75 and moves up to 0x78.
    At = Begin + AlignUp(At - Begin, kSectionAlignment);
    // Aligning can carry At past End when the last section ends just short of it. This test must
    // come before End - At is computed, which would wrap.
    if (At >= End) break;
    if (End - At < kSectionHeaderSize) Fail(Name, At, "section header runs past the end of the file at " + Hex(End));
    FfsSection S;
    S.Offset = At;
    S.Type = B[At + 3];
    S.HeaderSize = kSectionHeaderSize;
    S.Size = Get24(B, At);
    // The largest 24-bit value is a marker, not a size: the real size is then a 32-bit field right
    // after the common header.
    if (S.Size == kSectionSizeInExtendedField) {
      if (End - At < kSectionExtendedHeaderSize)
        Fail(Name, At, "extended section header runs past the end of the file at " + Hex(End));
      S.HeaderSize = kSectionExtendedHeaderSize;
      S.Size = Get32(B, At + kSectionHeaderSize);
    }
    if (!IsKnownSectionType(S.Type)) Fail(Name, At + 3, "unknown section type " + Hex(S.Type));
    // Also keeps the walk moving: a size of 0 would leave At in place forever, and DataSize would
    // wrap below the header size.
    if (S.Size < S.HeaderSize)
      Fail(Name, At, "section size " + Hex(S.Size) + " is smaller than its header (" + Hex(S.HeaderSize) + ")");
    if (S.Size > End - At)
      Fail(Name, At, SectionTypeName(S.Type) + " section of size " + Hex(S.Size) +
                         " runs past the end of the file at " + Hex(End));
    // The payload checks come after the size checks, since they read the section's data without
    // testing it against End.
    if (S.Type == kSectionPeiDepex) ValidatePeiDepex(B, S.DataOffset(), S.DataSize(), Name);
    if (S.Type == kSectionTe || S.Type == kSectionPe32) CheckImageSection(B, S, Name);
    Sections.push_back(S);
    At += S.Size;
  }
  return Sections;
}

// --- Dependency expressions -------------------------------------------------

namespace {

// The one walk of a PEI dependency expression, for the checker and the
// evaluator alike: a stack program of PUSH <GUID>, AND, OR, NOT, TRUE and
// FALSE, ended by END as its last byte with exactly one value on the stack.
// BEFORE <GUID> and AFTER <GUID> order a file relative to another one rather
// than test for a PPI, so they stand only as the whole expression, "BEFORE|
// AFTER <GUID> END", and then count as TRUE (PEIMs are dispatched in volume
// order, no ordering hint is kept); anywhere else they make the expression
// malformed. Errors name Offset + the position of the fault. With Installed,
// PUSH asks it whether the PPI is there; without, every PUSH counts as TRUE.
bool WalkPeiDepex(std::span<const uint8_t> B, uint64_t Offset, uint64_t Size, const std::string& Name,
                  const std::function<bool(const Guid&)>* Installed) {
  std::vector<bool> Stack;  // the values of the evaluation stack
  const auto Pop = [&Stack] {
    const bool Top = Stack.back();
    Stack.pop_back();
    return Top;
  };
  for (uint64_t Pos = 0; Pos < Size;) {
    const uint64_t At = Offset + Pos;
    const uint8_t Op = B[At];
    switch (Op) {
      case kDepexBefore:
      case kDepexAfter:
        if (Pos != 0) Fail(Name, At, "BEFORE/AFTER must be the first opcode of the expression");
        [[fallthrough]];
      case kDepexPush: {
        if (Size - Pos - 1 < kGuidSize)
          Fail(Name, At, "dependency opcode " + Hex(Op) + " has an incomplete GUID (" +
                             std::to_string(Size - Pos - 1) + " of 16 bytes)");
        Guid Ppi;
        std::copy_n(B.begin() + static_cast<std::ptrdiff_t>(At + 1), kGuidSize, Ppi.Bytes.begin());
        Stack.push_back(Op != kDepexPush || Installed == nullptr || (*Installed)(Ppi));
        Pos += 1 + kGuidSize;
        if (Op != kDepexPush && (Pos >= Size || B[Offset + Pos] != kDepexEnd))
          Fail(Name, Offset + Pos, "BEFORE/AFTER must be followed by END");
        continue;
      }
      case kDepexAnd:
      case kDepexOr: {
        if (Stack.size() < 2) Fail(Name, At, std::string(Op == kDepexAnd ? "AND" : "OR") + " needs two operands");
        const bool Top = Pop(), Under = Pop();
        Stack.push_back(Op == kDepexAnd ? (Top && Under) : (Top || Under));
        break;
      }
      case kDepexNot:
        if (Stack.empty()) Fail(Name, At, "NOT needs an operand");
        Stack.push_back(!Pop());
        break;
      case kDepexTrue:
      case kDepexFalse: Stack.push_back(Op == kDepexTrue); break;
      case kDepexEnd:
        if (Stack.size() != 1)
          Fail(Name, At, "END with " + std::to_string(Stack.size()) + " values on the stack, not 1");
        if (Pos + 1 != Size)
          Fail(Name, At + 1, std::to_string(Size - Pos - 1) + " bytes follow END in the dependency expression");
        return Stack.back();
      default: Fail(Name, At, "unknown dependency opcode " + Hex(Op));
    }
    ++Pos;
  }
  Fail(Name, Offset + Size, "dependency expression does not end with END");
}

}  // namespace

void ValidatePeiDepex(std::span<const uint8_t> B, uint64_t Offset, uint64_t Size, const std::string& Name) {
  WalkPeiDepex(B, Offset, Size, Name, nullptr);
}

bool EvaluatePeiDepex(std::span<const uint8_t> Depex, const std::string& Name,
                      const std::function<bool(const Guid&)>& Installed) {
  return WalkPeiDepex(Depex, 0, Depex.size(), Name, &Installed);
}

// Builds the conjunction in postfix form, with an AND after each GUID but the first: a, b, AND, c,
// AND, END. The stack thus stays at two values at most, and two PPIs take 17 + 17 + 1 + 1 = 36
// bytes.
std::vector<uint8_t> MakePeiDepex(const std::vector<Guid>& Ppis) {
  std::vector<uint8_t> Depex;
  for (size_t I = 0; I < Ppis.size(); ++I) {
    Depex.push_back(kDepexPush);
    Depex.insert(Depex.end(), Ppis[I].Bytes.begin(), Ppis[I].Bytes.end());
    if (I > 0) Depex.push_back(kDepexAnd);
  }
  // END needs one value on the stack, so an empty list becomes TRUE END.
  if (Ppis.empty()) Depex.push_back(kDepexTrue);
  Depex.push_back(kDepexEnd);
  return Depex;
}

std::string DescribeDepex(std::span<const uint8_t> Depex) {
  // Indexed by opcode, so the order must match the kDepex values from BEFORE to END.
  static const char* const kNames[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END"};
  std::string Text;
  for (size_t Pos = 0; Pos < Depex.size(); ++Pos) {
    const uint8_t Op = Depex[Pos];
    if (!Text.empty()) Text += ' ';
    Text += Op <= kDepexEnd ? kNames[Op] : Hex(Op);
    // This text is also for expressions that were not validated: an opcode with fewer than 16
    // bytes left gets no GUID, and the remaining bytes are shown as opcodes of their own.
    if (Op <= kDepexPush && Depex.size() - Pos > kGuidSize) {
      Guid G;
      std::copy_n(Depex.begin() + Pos + 1, kGuidSize, G.Bytes.begin());
      Text += ' ' + G.ToString();
      // Skips the GUID; the loop's own increment skips the opcode, 17 bytes together.
      Pos += kGuidSize;
    }
  }
  return Text;
}

std::string SectionText(std::span<const uint8_t> B, const FfsSection& S) {
  uint64_t At = S.DataOffset();
  const uint64_t End = S.Offset + S.Size;
  std::string Text;
  // A version section starts with a 16-bit build number before its string; one too short to hold
  // it yields an empty text.
  if (S.Type == kSectionVersion) {
    if (End - At < 2) return Text;
    Text = "build " + std::to_string(Get16(B, At)) + ", ";
    At += 2;
  }
  Text += '"';
  // Stops at the NUL or at the section's end, so a missing NUL is harmless and an odd last byte is
  // ignored.
  for (; At + 1 < End; At += 2) {
    const uint16_t C = Get16(B, At);
    if (C == 0) break;
    Text += C >= 0x20 && C < 0x7F ? static_cast<char>(C) : '?';
  }
  return Text + '"';
}

// --- Writing -------------------------------------------------------------------

namespace {

// Each byte of Text becomes one 16-bit little-endian unit with a high byte of 0, and a NUL unit
// follows: "AB" gives 41 00 42 00 00 00.
std::vector<uint8_t> Ucs2(const std::string& Text) {
  std::vector<uint8_t> Out;
  for (unsigned char C : Text) {
    Out.push_back(C);
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

// The test is >= because a total equal to the marker value cannot be stored as a plain size. Data
// of 0xFFFFFA bytes still fits the short header (0xFFFFFE in all); 0xFFFFFB needs the extended
// one.
uint32_t SectionHeaderSizeFor(uint64_t DataSize) {
  return DataSize + kSectionHeaderSize >= kSectionSizeInExtendedField ? kSectionExtendedHeaderSize
                                                                      : kSectionHeaderSize;
}

}  // namespace

// The size covers header and data but no trailing padding; AssembleFfsFile pads between sections.
std::vector<uint8_t> MakeSection(uint8_t Type, std::span<const uint8_t> Data) {
  const uint32_t HeaderSize = SectionHeaderSizeFor(Data.size());
  const uint64_t Size = HeaderSize + uint64_t(Data.size());
  if (Size > UINT32_MAX) Fail("section", 0, "section of " + Hex(Size) + " bytes is too large");
  std::vector<uint8_t> S(HeaderSize, 0);
  PutLe(S, 0, HeaderSize == kSectionHeaderSize ? Size : kSectionSizeInExtendedField, 3);
  S[3] = Type;
  if (HeaderSize == kSectionExtendedHeaderSize) PutLe(S, kSectionHeaderSize, Size, 4);
  S.insert(S.end(), Data.begin(), Data.end());
  return S;
}

std::vector<uint8_t> AssembleFfsFile(const Guid& FileName, uint8_t Type,
                                     const std::vector<std::vector<uint8_t>>& Sections) {
  std::vector<uint8_t> File(kFileHeaderSize, 0);
  for (const auto& S : Sections) {
    // Aligns from the start of the file while ParseSections aligns from the end of the header. The
    // two agree because the 24-byte header is itself a multiple of 4.
    File.resize(AlignUp(File.size(), kSectionAlignment), 0);
    File.insert(File.end(), S.begin(), S.end());
  }
  // No large-file header is written here, so the 24-bit field sets the limit.
  if (File.size() > 0xFFFFFF)
    Fail("FFS file", kFileSize, "file of " + Hex(File.size()) + " bytes does not fit the 24-bit size field");
  std::copy(FileName.Bytes.begin(), FileName.Bytes.end(), File.begin() + kFileName);
  File[kFileType] = Type;
  File[kFileAttributes] = kAttrChecksum;
  PutLe(File, kFileSize, File.size(), 3);
  // Checksums are taken with both checksum bytes and the state at 0.
  File[kFileHeaderChecksum] = static_cast<uint8_t>(-Sum8(std::span(File).first(kFileHeaderSize)));
  File[kFileDataChecksum] = static_cast<uint8_t>(-Sum8(std::span(File).subspan(kFileHeaderSize)));
  // Must follow the header checksum, which was computed with this byte at 0. The value is
  // inverted, as a volume with erase polarity 1 stores it.
  File[kFileState] = static_cast<uint8_t>(~kStateValidFile);
  return File;
}

std::vector<uint8_t> BuildFfsFile(const PeImage& Image, const FfsBuildOptions& Options) {
  if (Options.Pe32 && Image.Format != ImageFormat::Pe32)
    Fail("image", 0, "a TE image cannot be packed as a PE32 section");
  std::vector<uint8_t> ImageBytes = Options.Pe32 || Image.Format == ImageFormat::Te ? Image.File : ConvertToTe(Image);
  const PeImage Packed = Options.Pe32 ? Image : ParseTeImage(ImageBytes, "TE form of the image");
  // Alignment of the image's RVA 0: the section alignment of the PE image.
  const uint32_t Alignment = std::max<uint32_t>(Image.SectionAlignment, kSectionAlignment);
  const int64_t RvaZeroInImage = -Packed.RvaToFileDelta();
  if (RvaZeroInImage % kSectionAlignment != 0)
    Fail("TE form of the image", 6,
         "StrippedSize " + Hex(Packed.TeStrippedSize) + " is not a multiple of 4: the image cannot be aligned in its section");

  std::vector<std::vector<uint8_t>> Sections;
  uint64_t Used = kFileHeaderSize;
  if (!Options.DepexPpis.empty()) {
    Sections.push_back(MakeSection(kSectionPeiDepex, MakePeiDepex(Options.DepexPpis)));
    Used = AlignUp(Used + Sections.back().size(), kSectionAlignment);
  }
  const int64_t RvaZero = int64_t(Used) + SectionHeaderSizeFor(ImageBytes.size()) + RvaZeroInImage;
  const uint32_t Pad = static_cast<uint32_t>(((-RvaZero) % Alignment + Alignment) % Alignment);
  if (Pad != 0) Sections.push_back(MakeSection(kSectionRaw, std::vector<uint8_t>(Pad - kSectionHeaderSize, 0)));
  Sections.push_back(MakeSection(Options.Pe32 ? kSectionPe32 : kSectionTe, ImageBytes));
  Sections.push_back(MakeUserInterfaceSection(Options.UiName));
  std::vector<uint8_t> Version = {static_cast<uint8_t>(Options.BuildNumber),
                                  static_cast<uint8_t>(Options.BuildNumber >> 8)};
  const auto VersionText = Ucs2(Options.Version);
  Version.insert(Version.end(), VersionText.begin(), VersionText.end());
  Sections.push_back(MakeSection(kSectionVersion, Version));
  return AssembleFfsFile(Options.FileName, Options.Type, Sections);
}

std::vector<uint8_t> MakeUserInterfaceSection(const std::string& Text) {
  return MakeSection(kSectionUserInterface, Ucs2(Text));
}

// For use after file data was changed in place; File must still describe the offsets and size in
// Bytes. A file without the checksum attribute keeps its fixed byte, and the header checksum needs
// no update because it does not count this one.
void RefreshFileChecksum(std::vector<uint8_t>& Bytes, const FfsFile& File) {
  if (!(File.Attributes & kAttrChecksum)) return;
  Bytes[File.Offset + kFileDataChecksum] = 0;
  const auto Data = std::span(Bytes).subspan(File.DataOffset(), File.Size - File.HeaderSize);
  Bytes[File.Offset + kFileDataChecksum] = static_cast<uint8_t>(-Sum8(Data));
}

}  // namespace pei

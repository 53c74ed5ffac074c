// Counting blocks by image, the collected-file reader and the drcov writer.
#include "Coverage.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <string_view>

#include "ByteOrder.h"
#include "ConsoleFormatter.h"
#include "Image/PeImage.h"
#include "InputFile.h"
#include "SuiteCoverage.h"
#include "Symbolizer.h"

namespace pei::coverage {
namespace {

// A drcov bb_entry_t: start u32, size u16, module id u16.
constexpr size_t kBlockRecordSize = 8;
// drcov keeps a block's size in 16 bits.
constexpr uint32_t kMaxDrcovBlock = 0xFFFF;

// Folder/Name.efi as an absolute path; a name that is no plain file name
// stays as it is, naming no file.
std::string ImagePathIn(const std::string& Folder, const std::string& Name) {
  if (!IsPlainFileName(Name)) return Name;
  const auto Path = std::filesystem::path(Folder.empty() ? "." : Folder) / (Name + ".efi");
  std::error_code Ec;
  const auto Absolute = std::filesystem::absolute(Path, Ec);
  return (Ec ? Path : Absolute).lexically_normal().string();
}

// Finds the image's entry or creates it. An empty Name marks one that operator[] has just made, so
// only the first caller's Folder and the Path built from it are kept, and later calls for the same
// name leave them alone. The reference stays valid while other images are added, since std::map
// doesn't move its elements.
ImageCoverage& Entry(CoverageSet& Into, const std::string& Name, const std::string& Folder) {
  ImageCoverage& I = Into[Name];
  if (I.Name.empty()) {
    I.Name = Name;
    I.Folder = Folder;
    I.Path = ImagePathIn(Folder, Name);
  }
  return I;
}

// "0x000002A0 12 7 ErrorLevelPei"
bool ParseCollectedLine(const std::string& Line, uint32_t& Rva, uint32_t& Size, uint64_t& Count, std::string& Name) {
  unsigned long long R = 0, Z = 0, C = 0;
  int Used = 0;
  // %n isn't counted in sscanf's result, so three conversions mean success, and Used then holds
  // where the name begins. For "0x000002A0 12 7 ErrorLevelPei" that gives R = 0x2A0, Z = 12, C = 7
  // and Used = 16.
  if (std::sscanf(Line.c_str(), "0x%llx %llu %llu %n", &R, &Z, &C, &Used) != 3 || Used <= 0) return false;
  if (R > UINT32_MAX || Z == 0 || Z > UINT32_MAX || C == 0) return false;
  const std::string Encoded = Line.substr(static_cast<size_t>(Used));
  if (Encoded.empty() || Encoded.find_first_of(" \t\r") != std::string::npos) return false;
  const auto Decoded = DecodeCoverageName(Encoded);
  if (!Decoded || Decoded->empty()) return false;
  // The outputs are written only once every check has passed, so a refused line leaves the
  // caller's variables untouched.
  Name = *Decoded;
  Rva = static_cast<uint32_t>(R);
  Size = static_cast<uint32_t>(Z);
  Count = C;
  return true;
}

// The image file beside the collected blocks tells the module's extent, and
// its debug companion beside it is taken when it holds the same code.
void ReadImageHeader(ImageCoverage& I) {
  std::error_code Ec;
  // Without an image file Size stays 0, which AddCollected takes as an unknown extent: it skips
  // the range check and tries again at the image's next line.
  if (!IsPlainFileName(I.Name) || !std::filesystem::is_regular_file(I.Path, Ec)) return;
  const PeImage Image = ParseImage(ReadInputFile(I.Path, InputKind::Firmware), I.Path);
  I.Base = Image.ImageBase;
  I.Size = Image.SizeOfImage;
  I.Entry = Image.ImageBase + Image.EntryPointRva;
  if (const auto Companion = CompanionOfFile(Image, I.Folder, I.Name, I.DebugProblem)) I.DebugImage = Companion->Path;
}

// "je 0xfff0025a", "jecxz ...", "loopne ...": a conditional jump and its
// target; "jmp" is none.
std::optional<uint32_t> ConditionalTarget(const std::string& Text) {
  const size_t Space = Text.find(' ');
  const std::string Mnemonic = Text.substr(0, Space);
  const bool Conditional = (Mnemonic.starts_with("j") && Mnemonic != "jmp") || Mnemonic.starts_with("loop");
  if (!Conditional || Space == std::string::npos || Text.compare(Space + 1, 2, "0x") != 0) return std::nullopt;
  try {
    size_t End = 0;
    const unsigned long long Target = std::stoull(Text.substr(Space + 3), &End, 16);
    if (End != Text.size() - Space - 3 || Target > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(Target);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The image's code as the guest holds it, decoded from each code section's
// start; bytes that decode to nothing are stepped over.
std::vector<GuestInstruction> CodeOf(const Platform& P, const LoadedImageInfo& Image, const DebugCompanion& Companion) {
  std::vector<GuestInstruction> Code;
  for (const ImageSection& S : Companion.Sections) {
    if (!S.HoldsCode()) continue;
    const uint32_t Begin = Image.Base + S.VirtualAddress, End = Begin + S.VirtualSize;
    for (uint32_t At = Begin; At < End;) {
      const auto Part = P.DisassembleBlock(At, End - At);
      if (Part.empty()) {
        ++At;
        continue;
      }
      Code.insert(Code.end(), Part.begin(), Part.end());
      At = Part.back().Address + Part.back().Length;
    }
  }
  return Code;
}

// Each conditional jump of the image's code, with the edges out of the
// blocks it ends counted to its target or to the instruction after it.
void CountBranches(ImageCoverage& Into, const Platform& P, const LoadedImageInfo& Image, const EdgeCounter& Edges) {
  if (Into.DebugImage.empty()) return;
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> Leaving;  // block end -> (next block, times)
  for (const auto& [Edge, Count] : Edges.Edges) {
    const auto& [Start, Size, Next] = Edge;
    Leaving[Start + Size].emplace_back(Next, Count);
  }
  for (const GuestInstruction& G : CodeOf(P, Image, ReadCompanion(Into.DebugImage))) {
    const auto Target = ConditionalTarget(G.Text);
    if (!Target) continue;
    BranchCount& B = Into.Branches[G.Address - Image.Base];
    const uint32_t After = G.Address + G.Length;
    if (const auto Out = Leaving.find(After); Out != Leaving.end())
      for (const auto& [Next, Count] : Out->second) {
        if (Next == *Target) B.Taken += Count;
        else if (Next == After) B.NotTaken += Count;
      }
  }
}

}  // namespace

void AddRun(CoverageSet& Into, const Platform& P, const BlockCounter& Counter, const EdgeCounter& Edges,
            const std::map<std::string, std::string>& Folders) {
  const auto Images = P.LoadedImages();
  for (const LoadedImageInfo& Image : Images) {
    const auto Folder = Folders.find(Image.Name);
    ImageCoverage& I = Entry(Into, Image.Name, Folder == Folders.end() ? std::string() : Folder->second);
    I.Base = Image.Base;
    I.Size = Image.Size;
    I.Entry = Image.Entry;
    if (I.DebugImage.empty() && I.DebugProblem.empty())
      if (const auto Companion = CompanionOf(P, Image, I.Folder, I.DebugProblem)) I.DebugImage = Companion->Path;
    CountBranches(I, P, Image, Edges);
  }
  for (const auto& [Block, Count] : Counter.Counts) {
    const auto& [Address, Size] = Block;
    for (const LoadedImageInfo& Image : Images)
      if (Address >= Image.Base && Address - Image.Base < Image.Size)
        Into[Image.Name].Blocks[{Address - Image.Base, Size}] += Count;
  }
}

size_t AddCollected(CoverageSet& Into, const std::string& Path, const std::string& Folder) {
  const auto Bytes = ReadInputFile(Path, InputKind::Coverage);
  const std::string_view Text(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
  std::set<std::string> Looked;  // names whose image file was looked for
  size_t Torn = 0;
  for (size_t Offset = 0; Offset < Text.size();) {
    const size_t End = Text.find('\n', Offset);
    // Every record ends in a newline: a last line without one was cut short.
    if (End == std::string_view::npos) {
      ++Torn;
      break;
    }
    const std::string Line(Text.substr(Offset, End - Offset));
    uint32_t Rva = 0, Size = 0;
    uint64_t Count = 0;
    std::string Name;
    if (!ParseCollectedLine(Line, Rva, Size, Count, Name))
      Fail(Path, Offset, "not a collected block line (\"0x<RVA> <size> <count> <PEIM>\"): " + Line.substr(0, 60));
    ImageCoverage& I = Entry(Into, Name, Folder);
    if (I.Size == 0 && Looked.insert(Name).second) ReadImageHeader(I);
    if (I.Size != 0 && uint64_t(Rva) + Size > I.Size)
      Fail(Path, Offset, "block " + Hex32(Rva) + " of " + std::to_string(Size) + " bytes lies outside " + I.Path +
                             " (blocks of another build?)");
    I.Blocks[{Rva, Size}] += Count;
    Offset = End + 1;
  }
  return Torn;
}

std::vector<uint8_t> DrcovFile(const CoverageSet& Coverage) {
  std::string Header = "DRCOV VERSION: 2\nDRCOV FLAVOR: drcov\n";
  Header += "Module Table: version 2, count " + std::to_string(Coverage.size()) + "\n";
  Header += "Columns: id, base, end, entry, checksum, timestamp, path\n";
  size_t Records = 0;
  uint16_t Id = 0;
  for (const auto& [Name, I] : Coverage) {
    char Line[128];
    // Only the fixed-width fields go through the buffer. The path is appended to the string
    // afterwards, so its length can't cut the line short.
    std::snprintf(Line, sizeof Line, "%2u, 0x%016llx, 0x%016llx, 0x%016llx, 0x%08x, 0x%08x, ", Id++,
                  static_cast<unsigned long long>(I.Base), static_cast<unsigned long long>(uint64_t(I.Base) + I.Size),
                  static_cast<unsigned long long>(I.Entry), 0u, 0u);
    Header += Line + console::ForTerminal(I.Path) + "\n";
    // The table's count precedes its records, so it is taken here with the same size limit that
    // the writing loop applies; the two must stay in step.
    for (const auto& [Block, Count] : I.Blocks) Records += Block.second <= kMaxDrcovBlock ? 1 : 0;
  }
  Header += "BB Table: " + std::to_string(Records) + " bbs\n";
  std::vector<uint8_t> Out(Header.begin(), Header.end());
  // Ids are handed out again in the same map order, so each record's id matches its module line.
  // An image without blocks still uses up an id.
  Id = 0;
  for (const auto& [Name, I] : Coverage) {
    for (const auto& [Block, Count] : I.Blocks) {
      // A larger block is left out whole, as its size would be truncated: 0x10004 would be stored
      // as 4.
      if (Block.second > kMaxDrcovBlock) continue;
      const size_t At = Out.size();
      Out.resize(At + kBlockRecordSize);
      Put32(Out, At, Block.first);
      Put16(Out, At + 4, static_cast<uint16_t>(Block.second));
      Put16(Out, At + 6, Id);
    }
    ++Id;
  }
  return Out;
}

}  // namespace pei::coverage

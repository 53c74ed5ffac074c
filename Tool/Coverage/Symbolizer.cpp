// llvm-symbolizer with JSON output: one object per address, in input order.
#include "Symbolizer.h"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ByteOrder.h"
#include "Image/ImageParsing.h"
#include "Image/PeImage.h"
#include "InputFile.h"
#include "Programs.h"

namespace pei::coverage {
namespace {

// Ties the code of an image to its source lines. A debug companion is looked up by name, its
// headers are read, and it is accepted when its code sections hold the same bytes as the image,
// relocated words aside. Symbolize then passes all addresses to one symbolizer process and pairs
// the answers with them by their order alone. Addresses travel as RVAs, and the companion's linked
// base is added just for the symbolizer, so it does not matter where the image ran.
std::optional<uint32_t> ParseStart(const nlohmann::json& Frame, uint32_t ImageBase) {
  const auto Text = Frame.value("StartAddress", std::string());
  if (Text.empty()) return std::nullopt;
  const uint64_t Va = std::stoull(Text, nullptr, 16);
  if (Va < ImageBase || Va - ImageBase > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(Va - ImageBase);
}

}  // namespace

bool IsPlainFileName(const std::string& Name) {
  return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
         Name.find('\0') == std::string::npos;
}

std::optional<std::string> DebugCompanionIn(const std::string& Folder, const std::string& Name) {
  if (!IsPlainFileName(Name)) return std::nullopt;
  // An empty folder stands for the current directory.
  const auto Path = std::filesystem::path(Folder.empty() ? "." : Folder) / (Name + ".debug.efi");
  std::error_code Ec;
  if (!std::filesystem::is_regular_file(Path, Ec)) return std::nullopt;
  return Path.string();
}

namespace {

// True when Running holds Linked's bytes, words the relocations patched
// excepted: such a word differs by exactly Delta, the distance between the
// two bases.
bool SameCodeUpToRelocation(std::span<const uint8_t> Linked, std::span<const uint8_t> Running, uint32_t Delta) {
  // A read that came back short or empty counts as different code here.
  if (Linked.size() != Running.size()) return false;
  for (size_t I = 0; I < Linked.size();) {
    if (Linked[I] == Running[I]) {
      ++I;
      continue;
    }
    bool Relocated = false;
    for (size_t J = I >= 3 ? I - 3 : 0; J <= I && J + 4 <= Linked.size() && !Relocated; ++J)
      if (Get32(Running, J) == Get32(Linked, J) + Delta) Relocated = true, I = J + 4;
    if (!Relocated) return false;
  }
  return true;
}

// The companion at Path when each code section holds the bytes Running
// gives for it at its RVA, in an image whose RVA 0 lies at Base; otherwise
// nullopt and Why.
std::optional<DebugCompanion> MatchingCompanion(
    const std::string& Path, uint32_t Base,
    const std::function<std::vector<uint8_t>(uint32_t Rva, uint32_t Size)>& Running, std::string& Why) {
  try {
    DebugCompanion C = ReadCompanion(Path);
    for (const ImageSection& S : C.Sections) {
      if (!S.HoldsCode()) continue;
      // The distance is taken modulo 2^32, so an image running below its linked base works too:
      // linked at 0x2000 and running at 0x1000 gives 0xFFFFF000, and 0x2010 plus that is 0x1010.
      if (!SameCodeUpToRelocation(C.Raw(S), Running(S.VirtualAddress, static_cast<uint32_t>(C.Raw(S).size())),
                                  Base - C.ImageBase)) {
        Why = Path + " does not hold the image's code (" + S.Name + " differs; a stale build?)";
        return std::nullopt;
      }
    }
    return C;
  } catch (const std::exception& E) {
    // A companion that cannot be read becomes a reason for the caller to report, not an end to the
    // command.
    Why = E.what();
    return std::nullopt;
  }
}

}  // namespace

std::span<const uint8_t> DebugCompanion::Raw(const ImageSection& S) const {
  // Raw data beyond VirtualSize is file padding and is left out. ReadCompanion has checked this
  // range against the file, which subspan itself does not do. The span points into File, so it
  // must not outlive the companion.
  return std::span<const uint8_t>(File).subspan(S.RawOffset, std::min(S.RawSize, S.VirtualSize));
}

DebugCompanion ReadCompanion(const std::string& Path) {
  using namespace image;
  DebugCompanion C;
  C.Path = Path;
  C.File = ReadInputFile(Path, InputKind::Firmware);
  const std::span<const uint8_t> F(C.File);
  // Called before the fields in a range are read. Offsets are 64-bit, so a large 32-bit value from
  // the file cannot wrap round and pass the check.
  const auto Need = [&](uint64_t At, uint64_t Size, const char* What) {
    if (At + Size > F.size()) Fail(Path, At, std::string(What) + " lies outside the file");
  };
  Need(0, kDosLfanewOffset + 4, "the DOS header");
  if (Get16(F, 0) != kDosSignature) Fail(Path, 0, "not a PE32 image (no MZ)");
  // The four bytes skipped are the PE signature, which stands before the COFF header.
  const uint64_t Coff = uint64_t(Get32(F, kDosLfanewOffset)) + 4;
  Need(Coff, kCoffHeaderSize + kOptImageBase + 4, "the PE headers");
  const uint64_t Optional = Coff + kCoffHeaderSize;
  if (Get16(F, Optional) != kPe32Magic) Fail(Path, Optional, "not a PE32 optional header");
  C.ImageBase = Get32(F, Optional + kOptImageBase);
  // The section table follows the optional header, whose size the file states itself.
  const uint64_t Table = Optional + Get16(F, Coff + kCoffSizeOfOptionalHeader);
  const uint16_t Count = Get16(F, Coff + kCoffNumberOfSections);
  Need(Table, uint64_t(Count) * kSectionHeaderSize, "the section table");
  for (uint16_t I = 0; I < Count; ++I) {
    const ImageSection S = ReadSectionHeader(F, Table + uint64_t(I) * kSectionHeaderSize);
    Need(S.RawOffset, std::min(S.RawSize, S.VirtualSize), "a section's data");
    C.Sections.push_back(S);
  }
  return C;
}

std::optional<DebugCompanion> CompanionOf(const Platform& P, const LoadedImageInfo& Image, const std::string& Folder,
                                          std::string& Why) {
  const auto Path = DebugCompanionIn(Folder, Image.Name);
  // Why stays untouched here, which is how a caller that passed it empty tells a missing companion
  // from one that does not match.
  if (!Path) return std::nullopt;
  return MatchingCompanion(
      *Path, Image.Base, [&](uint32_t Rva, uint32_t Size) { return P.Read(Image.Base + Rva, Size); }, Why);
}

std::optional<DebugCompanion> CompanionOfFile(const PeImage& Image, const std::string& Folder, const std::string& Name,
                                              std::string& Why) {
  const auto Path = DebugCompanionIn(Folder, Name);
  if (!Path) return std::nullopt;
  const auto Laid = LayoutImage(Image, Image.ImageBase);
  return MatchingCompanion(
      *Path, Image.ImageBase,
      [&](uint32_t Rva, uint32_t Size) {
        // A section reaching past the laid-out image gives no bytes, so a section that has raw
        // data fails the size comparison.
        if (uint64_t(Rva) + Size > Laid.size()) return std::vector<uint8_t>();
        return std::vector<uint8_t>(Laid.begin() + Rva, Laid.begin() + Rva + Size);
      },
      Why);
}

std::optional<std::string> FindSymbolizer() {
  return FindProgram({"llvm-symbolizer", "llvm-symbolizer-16", "llvm-symbolizer-15", "llvm-symbolizer-14"});
}

SourceMap Symbolize(const std::string& Symbolizer, const std::string& DebugImage, uint32_t ImageBase,
                    const std::vector<uint32_t>& Rvas) {
  std::string Input;
  // The sum is made in 64 bits so that it cannot wrap. With ImageBase 0x1000, RVA 0x234 is asked
  // for as 0x1234, one address to a line.
  for (uint32_t Rva : Rvas) Input += Hex(uint64_t(ImageBase) + Rva) + "\n";
  const ProgramResult R = RunProgram(
      Symbolizer, {"llvm-symbolizer", "--obj=" + DebugImage, "--output-style=JSON", "--functions=short"}, Input);
  // Just the first line of the error output goes into the message; without a newline, substr takes
  // all of it.
  if (R.ExitStatus != 0)
    throw InputError(DebugImage + ": offset 0x0: the symbolizer failed: " + R.Err.substr(0, R.Err.find('\n')));
  SourceMap Map;
  std::istringstream Lines(R.Out);
  size_t Index = 0;
  for (std::string Line; std::getline(Lines, Line) && Index < Rvas.size();) {
    if (Line.empty()) continue;
    // With exceptions turned off, text that is not JSON gives a discarded value, so the error
    // below can name the image.
    const auto Doc = nlohmann::json::parse(Line, nullptr, false);
    if (Doc.is_discarded() || !Doc.contains("Symbol"))
      throw InputError(DebugImage + ": offset 0x0: the symbolizer's answer is not its JSON form: " + Line.substr(0, 80));
    // The entry is made even when no frame follows, so an RVA without a source line is present
    // with an empty list. An RVA given twice would collect its frames twice.
    std::vector<SourceFrame>& Frames = Map[Rvas[Index++]];
    for (const auto& F : Doc["Symbol"]) {
      const uint32_t LineNumber = F.value("Line", 0u);
      if (LineNumber == 0 || F.value("FileName", std::string()).empty()) continue;
      Frames.push_back({F.value("FileName", std::string()), LineNumber, F.value("FunctionName", std::string()),
                        F.value("StartFileName", std::string()), F.value("StartLine", 0u), ParseStart(F, ImageBase)});
    }
  }
  // Answers are matched by position, so a missing one would leave the pairing in doubt; the whole
  // lookup is refused.
  if (Index != Rvas.size())
    throw InputError(DebugImage + ": offset 0x0: the symbolizer answered " + std::to_string(Index) + " of " +
                     std::to_string(Rvas.size()) + " addresses");
  return Map;
}

std::string DefaultSourceRoot() { return PEI_SOURCE_DIR; }

std::string SourcePath(const std::string& File, const std::string& SourceRoot) {
  const std::filesystem::path P(File);
  // Works on the text alone, so the file need not exist: "a/../b.c" under "/src" becomes
  // "/src/b.c".
  return (P.is_absolute() ? P : std::filesystem::path(SourceRoot) / P).lexically_normal().string();
}

std::string DisplayPath(const std::string& File, const std::string& SourceRoot) {
  const std::filesystem::path Full(SourcePath(File, SourceRoot));
  const auto Relative = Full.lexically_relative(std::filesystem::path(SourceRoot).lexically_normal());
  // With the root "/src", "/src/a/b.c" is shown as "a/b.c", while "/usr/x.h" would become
  // "../usr/x.h" and keeps its full path. The test for empty comes first because begin() may not
  // be dereferenced on an empty path.
  return Relative.empty() || Relative.begin()->string() == ".." ? Full.string() : Relative.string();
}

}  // namespace pei::coverage

// The debug companion image: the shipped image's headers and sections, the
// section table grown by the DWARF link's debug sections, their data behind
// the shipped sections' data, then the DWARF link's symbol and string tables.
#include "DebugCompanion.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "ByteOrder.h"
#include "ImageParsing.h"
#include "SourceNames.h"

namespace pei {
namespace {

using namespace image;

// COFF file header fields (offsets behind the "PE\0\0" signature).
constexpr uint32_t kCoffPointerToSymbolTable = 8;  // u32
constexpr uint32_t kCoffNumberOfSymbols = 12;      // u32
constexpr uint32_t kCoffSymbolSize = 18;
constexpr uint32_t kStringTableSizeField = 4;  // the string table starts with its own size

constexpr uint32_t kScnMemDiscardable = 0x02000000;  // .reloc: the DWARF refers to none of it
// A debug section: initialized data, discardable, readable.
constexpr uint32_t kDebugSectionCharacteristics = 0x42000040;

uint32_t CoffHeaderOffset(const PeImage& Image) { return Get32(Image.File, kDosLfanewOffset) + 4; }

uint32_t SectionTableOffset(const PeImage& Image) {
  const uint32_t Coff = CoffHeaderOffset(Image);
  return Coff + kCoffHeaderSize + Get16(Image.File, Coff + kCoffSizeOfOptionalHeader);
}

std::span<const uint8_t> RawData(const PeImage& Image, const ImageSection& S) {
  return std::span<const uint8_t>(Image.File).subspan(S.RawOffset, S.RawSize);
}

// The DWARF link lays the shipped sections out first, those that are loaded
// at the same addresses, with the same code. (Its read-only data may end
// longer, by the debug directory lld-link writes for /DEBUG.)
void CheckSameLoadedSections(const PeImage& Shipped, const PeImage& Dwarf, const std::string& Name) {
  const size_t Count = Shipped.Sections.size();
  if (Dwarf.Sections.size() <= Count)
    throw InputError(Name + ": has no debug sections behind the " + std::to_string(Count) +
                     " sections of the shipped image (linked without /DEBUG:DWARF?)");
  for (size_t I = 0; I < Count; ++I) {
    const ImageSection& S = Shipped.Sections[I];
    const ImageSection& D = Dwarf.Sections[I];
    if (D.Name != S.Name)
      throw InputError(Name + ": section " + std::to_string(I) + " is " + D.Name + ", the shipped image has " + S.Name);
    if ((S.Characteristics & kScnMemDiscardable) != 0) continue;
    if (uint32_t(Dwarf.ImageBase + D.VirtualAddress) != uint32_t(Shipped.ImageBase + S.VirtualAddress))
      throw InputError(Name + ": section " + S.Name + " lies at " + Hex(uint32_t(Dwarf.ImageBase + D.VirtualAddress)) +
                       ", the shipped image's at " + Hex(uint32_t(Shipped.ImageBase + S.VirtualAddress)) +
                       " (link it at base " + Hex(DwarfLinkBase(Shipped, Dwarf)) + ")");
    if (!S.HoldsCode()) continue;
    const auto A = RawData(Shipped, S).first(LoadedSize(S));
    const auto B = RawData(Dwarf, D);
    if (LoadedSize(D) != LoadedSize(S) || !std::equal(A.begin(), A.end(), B.begin()))
      throw InputError(Name + ": the code in " + S.Name +
                       " differs from the shipped image's (compiled or linked with other flags)");
  }
}

// The DWARF link's COFF symbol table and the string table behind it.
std::span<const uint8_t> SymbolAndStringTables(const PeImage& Dwarf, const std::string& Name) {
  const uint32_t Coff = CoffHeaderOffset(Dwarf);
  const uint64_t Symbols = Get32(Dwarf.File, Coff + kCoffPointerToSymbolTable);
  const uint64_t Strings = Symbols + uint64_t(Get32(Dwarf.File, Coff + kCoffNumberOfSymbols)) * kCoffSymbolSize;
  if (Symbols == 0 || Strings + kStringTableSizeField > Dwarf.File.size())
    Fail(Name, Coff + kCoffPointerToSymbolTable, "symbol table lies outside the file (the debug sections' names are in it)");
  const uint64_t End = Strings + Get32(Dwarf.File, Strings);
  if (End < Strings + kStringTableSizeField || End > Dwarf.File.size())
    Fail(Name, Strings, "string table size runs past the end of the file");
  return std::span<const uint8_t>(Dwarf.File).subspan(Symbols, End - Symbols);
}

// Appends Name to the string table that starts at Strings in Tables (with
// its size word); its offset there.
uint32_t AppendString(std::vector<uint8_t>& Tables, uint64_t Strings, const std::string& Name) {
  const uint64_t Offset = Tables.size() - Strings;
  Tables.insert(Tables.end(), Name.begin(), Name.end());
  Tables.push_back(0);
  Put32(Tables, Strings, static_cast<uint32_t>(Tables.size() - Strings));
  return static_cast<uint32_t>(Offset);
}

// The symbol table's MSVC-mangled names (all long, so in the string table)
// replaced by their names in source, appended to the string table: what
// gdb shows for an address by the symbol table ("info symbol").
void NameSymbolsAsInSource(std::vector<uint8_t>& Tables, uint64_t Strings) {
  constexpr uint32_t kAuxCount = 17;  // u8: auxiliary records behind the symbol
  for (uint64_t At = 0; At + kCoffSymbolSize <= Strings; At += kCoffSymbolSize * (1 + uint64_t(Tables[At + kAuxCount]))) {
    if (Get32(Tables, At) != 0) continue;  // a short name, in place
    const uint64_t From = Strings + Get32(Tables, At + 4);
    std::string Name;
    for (uint64_t C = From; C < Tables.size() && Tables[C] != 0; ++C) Name.push_back(char(Tables[C]));
    if (const auto InSource = DemangledQualifiedName(Name)) Put32(Tables, At + 4, AppendString(Tables, Strings, *InSource));
  }
}

// A section's name: "/N" stands for the string at offset N of the string
// table at Strings in Tables.
std::string LongName(const std::string& Name, const std::vector<uint8_t>& Tables, uint64_t Strings) {
  if (Name.size() < 2 || Name[0] != '/') return Name;
  uint64_t Offset = 0;
  for (size_t I = 1; I < Name.size(); ++I) {
    if (!std::isdigit(static_cast<unsigned char>(Name[I]))) return Name;
    Offset = Offset * 10 + uint64_t(Name[I] - '0');
  }
  std::string Out;
  for (uint64_t At = Strings + Offset; At < Tables.size() && Tables[At] != 0; ++At) Out.push_back(char(Tables[At]));
  return Out;
}

}  // namespace

uint32_t DwarfLinkBase(const PeImage& Shipped, const PeImage& Dwarf) {
  if (Shipped.Sections.empty() || Dwarf.Sections.empty()) return Dwarf.ImageBase;
  return uint32_t(Shipped.ImageBase + Shipped.Sections[0].VirtualAddress - Dwarf.Sections[0].VirtualAddress);
}

std::vector<uint8_t> ComposeDebugCompanion(const PeImage& Shipped, const PeImage& Dwarf, const std::string& DwarfName,
                                           const std::vector<AddedSection>& Added,
                                           const std::function<void(const std::string&, std::vector<uint8_t>&)>& Rewrite) {
  CheckSameLoadedSections(Shipped, Dwarf, DwarfName);
  const auto Found = SymbolAndStringTables(Dwarf, DwarfName);
  std::vector<uint8_t> Tables(Found.begin(), Found.end());
  const size_t Loaded = Shipped.Sections.size();
  const size_t Linked = Dwarf.Sections.size();
  const size_t Total = Linked + Added.size();
  const uint32_t Coff = CoffHeaderOffset(Shipped);
  const uint32_t Optional = Coff + kCoffHeaderSize;
  const uint32_t FileAlignment = Get32(Shipped.File, Optional + kOptFileAlignment);

  // Headers: the shipped ones, the section table grown by the debug sections.
  const uint32_t Table = SectionTableOffset(Shipped);
  const uint32_t DwarfTable = SectionTableOffset(Dwarf);
  std::vector<uint8_t> Out(Shipped.File.begin(), Shipped.File.begin() + Table + Loaded * kSectionHeaderSize);
  Out.insert(Out.end(), Dwarf.File.begin() + DwarfTable + Loaded * kSectionHeaderSize,
             Dwarf.File.begin() + DwarfTable + Linked * kSectionHeaderSize);
  // The added sections' headers: their names ("/" and the offset in the
  // string table, as for the linked debug sections) appended to the table.
  const uint64_t Strings = uint64_t(Get32(Dwarf.File, CoffHeaderOffset(Dwarf) + kCoffNumberOfSymbols)) * kCoffSymbolSize;
  NameSymbolsAsInSource(Tables, Strings);
  for (const AddedSection& A : Added) {
    const size_t Header = Out.size();
    Out.resize(Header + kSectionHeaderSize, 0);
    const std::string Ref = "/" + std::to_string(AppendString(Tables, Strings, A.Name));
    std::copy(Ref.begin(), Ref.end(), Out.begin() + Header);
    Put32(Out, Header + kSecVirtualSize, static_cast<uint32_t>(A.Data.size()));
    Put32(Out, Header + kSecSizeOfRawData, static_cast<uint32_t>(A.Data.size()));
    Put32(Out, Header + kSecCharacteristics, kDebugSectionCharacteristics);
  }
  const uint64_t Headers = AlignUp(std::max<uint64_t>(Out.size(), Shipped.SizeOfHeaders), FileAlignment);
  Out.resize(Headers);

  // The shipped sections' data, moved as a whole behind the grown headers;
  // their RVAs stay.
  const uint64_t Shift = Headers - Shipped.SizeOfHeaders;
  Out.insert(Out.end(), Shipped.File.begin() + Shipped.SizeOfHeaders, Shipped.File.end());
  for (size_t I = 0; I < Loaded; ++I) {
    const uint64_t At = Table + I * kSectionHeaderSize + kSecPointerToRawData;
    if (Shipped.Sections[I].RawSize != 0) Put32(Out, At, static_cast<uint32_t>(Shipped.Sections[I].RawOffset + Shift));
  }

  // The debug sections behind them, in memory and in the file.
  uint64_t Rva = Shipped.SizeOfImage;
  for (size_t I = Loaded; I < Total; ++I) {
    Rva = AlignUp(Rva, Shipped.SectionAlignment);
    Out.resize(AlignUp(Out.size(), FileAlignment));
    const uint64_t Header = Table + I * kSectionHeaderSize;
    Put32(Out, Header + kSecVirtualAddress, static_cast<uint32_t>(Rva));
    Put32(Out, Header + kSecPointerToRawData, static_cast<uint32_t>(Out.size()));
    if (I < Linked) {
      const auto Raw = RawData(Dwarf, Dwarf.Sections[I]);
      std::vector<uint8_t> Data(Raw.begin(), Raw.end());
      if (Rewrite) {
        Rewrite(LongName(Dwarf.Sections[I].Name, Tables, Strings), Data);
        if (Data.size() != Raw.size()) throw InputError(DwarfName + ": a rewritten debug section changed its size");
      }
      Out.insert(Out.end(), Data.begin(), Data.end());
      Rva += MemorySize(Dwarf.Sections[I]);
    } else {
      const auto& Data = Added[I - Linked].Data;
      Out.insert(Out.end(), Data.begin(), Data.end());
      Rva += Data.size();
    }
  }
  const uint64_t SymbolTable = Out.size();
  Out.insert(Out.end(), Tables.begin(), Tables.end());

  Put16(Out, Coff + kCoffNumberOfSections, static_cast<uint16_t>(Total));
  Put32(Out, Coff + kCoffPointerToSymbolTable, static_cast<uint32_t>(SymbolTable));
  Put32(Out, Coff + kCoffNumberOfSymbols, Get32(Dwarf.File, CoffHeaderOffset(Dwarf) + kCoffNumberOfSymbols));
  Put32(Out, Optional + kOptSizeOfImage, static_cast<uint32_t>(AlignUp(Rva, Shipped.SectionAlignment)));
  Put32(Out, Optional + kOptSizeOfHeaders, static_cast<uint32_t>(Headers));
  return Out;
}

}  // namespace pei

// The ELF32 symbol file: header, .debug_frame, .symtab, .strtab, .shstrtab,
// then the section headers; .text is SHT_NOBITS at the section's addresses.
#include "SymbolFile.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace pei {
namespace {

struct Elf32Header {
  uint8_t Ident[16];
  uint16_t Type, Machine;
  uint32_t Version, Entry, ProgramHeaders, SectionHeaders, Flags;
  uint16_t HeaderSize, ProgramHeaderSize, ProgramHeaderCount, SectionHeaderSize, SectionHeaderCount,
      SectionNameTable;
};
static_assert(sizeof(Elf32Header) == 52);
static_assert(offsetof(Elf32Header, SectionHeaders) == 32);
static_assert(offsetof(Elf32Header, SectionNameTable) == 50);

struct Elf32SectionHeader {
  uint32_t Name, Type, Flags, Address, Offset, Size, Link, Info, Alignment, EntrySize;
};
static_assert(sizeof(Elf32SectionHeader) == 40);

struct Elf32Symbol {
  uint32_t Name, Value, Size;
  uint8_t Info, Other;
  uint16_t Section;
};
static_assert(sizeof(Elf32Symbol) == 16);
static_assert(offsetof(Elf32Symbol, Info) == 12 && offsetof(Elf32Symbol, Section) == 14);

static_assert(std::endian::native == std::endian::little, "the records are written as the host holds them");

constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEm386 = 3;
constexpr uint32_t kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3, kShtNobits = 8;
constexpr uint32_t kShfAlloc = 0x2, kShfExecinstr = 0x4;
constexpr uint8_t kSttFunc = 2, kStbGlobal = 1;

// The sections in their order in the section header table.
enum Section : uint16_t { kNull, kText, kDebugFrame, kSymtab, kStrtab, kShstrtab, kSections };
constexpr char kSectionNames[] = "\0.text\0.debug_frame\0.symtab\0.strtab\0.shstrtab";
constexpr uint32_t kNameOffsets[kSections] = {0, 1, 7, 20, 28, 36};

template <typename T>
void Append(std::vector<uint8_t>& Out, const T& Record) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Record);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(T));
}

void Align4(std::vector<uint8_t>& Out) { Out.resize((Out.size() + 3) & ~size_t(3), 0); }

}  // namespace

std::vector<uint8_t> WriteSymbolFile(const SymbolFileContents& C) {
  Elf32SectionHeader Headers[kSections] = {};
  std::vector<uint8_t> Out(sizeof(Elf32Header), 0);

  Headers[kText] = {kNameOffsets[kText], kShtNobits, kShfAlloc | kShfExecinstr, C.SectionBegin,
                    static_cast<uint32_t>(Out.size()), C.SectionEnd - C.SectionBegin, 0, 0, 1, 0};

  const std::vector<uint8_t> Frames = EncodeDebugFrame(C.Frames, 0);
  Headers[kDebugFrame] = {kNameOffsets[kDebugFrame], kShtProgbits, 0, 0, static_cast<uint32_t>(Out.size()),
                          static_cast<uint32_t>(Frames.size()), 0, 0, 4, 0};
  Out.insert(Out.end(), Frames.begin(), Frames.end());

  Align4(Out);
  const uint32_t SymbolsAt = static_cast<uint32_t>(Out.size());
  Append(Out, Elf32Symbol{});
  Append(Out, Elf32Symbol{1, C.FunctionBegin, C.FunctionEnd - C.FunctionBegin,
                          static_cast<uint8_t>(kStbGlobal << 4 | kSttFunc), 0, kText});
  Headers[kSymtab] = {kNameOffsets[kSymtab], kShtSymtab, 0, 0, SymbolsAt, static_cast<uint32_t>(Out.size()) - SymbolsAt,
                      kStrtab, 1, 4, sizeof(Elf32Symbol)};

  const uint32_t StringsAt = static_cast<uint32_t>(Out.size());
  Out.push_back(0);
  Out.insert(Out.end(), C.Function.begin(), C.Function.end());
  Out.push_back(0);
  Headers[kStrtab] = {kNameOffsets[kStrtab], kShtStrtab, 0, 0, StringsAt, static_cast<uint32_t>(Out.size()) - StringsAt,
                      0, 0, 1, 0};

  const uint32_t NamesAt = static_cast<uint32_t>(Out.size());
  Out.insert(Out.end(), kSectionNames, kSectionNames + sizeof kSectionNames);
  Headers[kShstrtab] = {kNameOffsets[kShstrtab], kShtStrtab, 0, 0, NamesAt, sizeof kSectionNames, 0, 0, 1, 0};

  Align4(Out);
  Elf32Header H = {};
  const uint8_t Ident[16] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* little-endian */, 1 /* version */};
  std::memcpy(H.Ident, Ident, sizeof Ident);
  H.Type = kEtExec;
  H.Machine = kEm386;
  H.Version = 1;
  H.SectionHeaders = static_cast<uint32_t>(Out.size());
  H.HeaderSize = sizeof(Elf32Header);
  H.SectionHeaderSize = sizeof(Elf32SectionHeader);
  H.SectionHeaderCount = kSections;
  H.SectionNameTable = kShstrtab;
  std::memcpy(Out.data(), &H, sizeof H);
  for (const Elf32SectionHeader& S : Headers) Append(Out, S);
  return Out;
}

}  // namespace pei

/*
 * Turns a companion's .debug_frame section into a map of code ranges and replays the call-frame
 * instructions of one range when an address is looked up. Of copies the section into the table,
 * walks its entries through Reader and gives each FDE a copy of the CIE it refers to. The
 * instruction spans in the entries view that copied section, so its buffer has to live and stay
 * unchanged as long as they are used. RuleAt runs Execute twice: over the CIE's instructions for
 * the initial row, then over the FDE's up to the address.
 */
#include "FrameTable.h"

#include "ByteOrder.h"
#include "Error.h"

namespace pei::backtrace {
namespace {

// In the id field this value marks a CIE. Any other value makes the entry an FDE and is the
// section offset of its CIE.
constexpr uint32_t kCieId = 0xFFFFFFFF;
constexpr uint32_t kCoffPointerToSymbolTable = 8, kCoffNumberOfSymbols = 12, kCoffSymbolSize = 18;
constexpr uint32_t kDosLfanew = 0x3C;

// Reads the table's bytes; a read past the end is an InputError.
class Reader {
 public:
  Reader(std::span<const uint8_t> Bytes, uint64_t At = 0) : Bytes(Bytes), At(At) {}
  bool Done() const { return At >= Bytes.size(); }
  uint64_t Offset() const { return At; }
  uint8_t U8() {
    if (At >= Bytes.size()) throw InputError(".debug_frame: an entry runs past the section's end");
    return Bytes[At++];
  }
  uint32_t U32() {
    uint32_t V = 0;
    for (int I = 0; I < 4; ++I) V |= uint32_t(U8()) << (8 * I);
    return V;
  }
  // Seven bits per byte, lowest group first: 0x80 0x01 gives 0 + (1 << 7) = 128. Groups from bit
  // 64 on are consumed but dropped, so the reader stays in step with the stream.
  uint64_t Uleb() {
    uint64_t V = 0;
    for (int Shift = 0;; Shift += 7) {
      const uint8_t B = U8();
      if (Shift < 64) V |= uint64_t(B & 0x7F) << Shift;
      if ((B & 0x80) == 0) return V;
    }
  }
  int64_t Sleb() {
    int64_t V = 0;
    int Shift = 0;
    uint8_t B = 0;
    do {
      B = U8();
      if (Shift < 64) V |= int64_t(B & 0x7F) << Shift;
      Shift += 7;
    } while (B & 0x80);
    // Bit 0x40 of the last byte is the sign. For 0x7C the loop gives 124 with Shift at 7, and
    // subtracting 128 makes it -4.
    if (Shift < 64 && (B & 0x40)) V |= -(int64_t(1) << Shift);
    return V;
  }
  void CString() {
    while (U8() != 0) {
    }
  }

 private:
  std::span<const uint8_t> Bytes;
  uint64_t At;
};

// A section's name, "/N" resolved through the COFF string table.
std::string SectionName(const coverage::DebugCompanion& C, const ImageSection& S) {
  if (S.Name.size() < 2 || S.Name[0] != '/') return S.Name;
  const auto& F = C.File;
  if (F.size() < kDosLfanew + 4) return S.Name;
  // The DOS header's field points to the 4-byte PE signature; the 20-byte COFF header comes right
  // after it.
  const uint64_t Coff = uint64_t(Get32(F, kDosLfanew)) + 4;
  if (Coff + 20 > F.size()) return S.Name;
  // The string table directly follows the symbol table. A name \"/29\" is decimal offset 29 from
  // here, counted from the table's start.
  const uint64_t Strings = uint64_t(Get32(F, Coff + kCoffPointerToSymbolTable)) +
                           uint64_t(Get32(F, Coff + kCoffNumberOfSymbols)) * kCoffSymbolSize;
  uint64_t Offset = 0;
  for (size_t I = 1; I < S.Name.size(); ++I) {
    if (S.Name[I] < '0' || S.Name[I] > '9') return S.Name;
    Offset = Offset * 10 + uint64_t(S.Name[I] - '0');
  }
  std::string Out;
  for (uint64_t At = Strings + Offset; At < F.size() && F[At] != 0; ++At) Out.push_back(char(F[At]));
  return Out;
}

// Runs call-frame instructions up to Target (Location is where they start);
// false when an instruction is not one this reader knows.
bool Execute(std::span<const uint8_t> Code, const FrameRule& Initial, uint64_t CodeAlignment, int64_t DataAlignment,
             uint64_t& Location, uint64_t Target, FrameRule& Row) {
  Reader R(Code);
  // Saved registers are stored as factored offsets: opcode 0x85 with operand 2 and a data
  // alignment of -4 puts register 5 (EBP) at CFA - 8. Registers outside the table are ignored once
  // their operand has been read.
  auto Offset = [&](uint64_t Reg, int64_t Factored) {
    if (Reg < kDwarfRegisters) Row.Registers[Reg] = {RegisterRule::AtCfaOffset, int32_t(Factored * DataAlignment)};
  };
  auto Set = [&](uint64_t Reg, RegisterRule Rule) {
    if (Reg < kDwarfRegisters) Row.Registers[Reg] = Rule;
  };
  // False means that the next row starts beyond Target, so the row built so far is the answer and
  // Execute returns true. With a code alignment of 1, the bytes 41 0E 08 leave the CFA offset
  // alone at the first address and set it to 8 from the next one on.
  auto Advance = [&](uint64_t Delta) {
    Location += Delta * CodeAlignment;
    return Location <= Target;
  };
  while (!R.Done()) {
    const uint8_t Op = R.U8();
    switch (Op >> 6) {
      case 1:
        if (!Advance(Op & 0x3F)) return true;
        continue;
      case 2: Offset(Op & 0x3F, int64_t(R.Uleb())); continue;
      case 3: Set(Op & 0x3F, Initial.Registers[Op & 0x3F]); continue;
      default: break;
    }
    switch (Op) {
      case 0x00: break;  // nop
      case 0x02: if (!Advance(R.U8())) return true; break;
      case 0x03: { const uint64_t D = R.U8() | (uint64_t(R.U8()) << 8); if (!Advance(D)) return true; break; }
      case 0x04: if (!Advance(R.U32())) return true; break;
      case 0x05: { const uint64_t Reg = R.Uleb(); Offset(Reg, int64_t(R.Uleb())); break; }
      case 0x06: { const uint64_t Reg = R.Uleb(); if (Reg < kDwarfRegisters) Set(Reg, Initial.Registers[Reg]); break; }
      case 0x07: Set(R.Uleb(), {RegisterRule::Undefined, 0}); break;
      case 0x08: Set(R.Uleb(), {RegisterRule::SameValue, 0}); break;
      case 0x0C: Row.CfaRegister = uint8_t(R.Uleb()); Row.CfaOffset = int32_t(R.Uleb()); break;
      case 0x0D: Row.CfaRegister = uint8_t(R.Uleb()); break;
      case 0x0E: Row.CfaOffset = int32_t(R.Uleb()); break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

FrameTable FrameTable::Of(const coverage::DebugCompanion& Companion) {
  FrameTable T;
  for (const ImageSection& S : Companion.Sections) {
    if (SectionName(Companion, S) != ".debug_frame") continue;
    const auto Raw = Companion.Raw(S);
    // Copied before parsing starts, because the entries keep spans into this buffer. Without such
    // a section the loop below does not run and the table stays empty.
    T.Section.assign(Raw.begin(), Raw.end());
  }
  const std::span<const uint8_t> All(T.Section);
  std::map<uint64_t, Cie> Cies;
  for (Reader R(All); !R.Done();) {
    const uint64_t Start = R.Offset();
    const uint32_t Length = R.U32();
    if (Length == 0xFFFFFFFF) throw InputError(".debug_frame: 64-bit entries are not read");
    // Length does not count its own four bytes: an entry at 0 with length 0x10 ends at 0x14.
    const uint64_t End = R.Offset() + Length;
    if (End > All.size()) throw InputError(".debug_frame: an entry runs past the section's end");
    const uint32_t Id = R.U32();
    if (Id == kCieId) {
      Cie C;
      const uint8_t Version = R.U8();
      if (Version != 1 && Version != 3 && Version != 4) throw InputError(".debug_frame: CIE version " + std::to_string(Version));
      if (R.U8() != 0) throw InputError(".debug_frame: a CIE with an augmentation");
      if (Version == 4) {
        if (R.U8() != 4) throw InputError(".debug_frame: addresses are not 4 bytes");
        R.U8();  // segment selector size
      }
      C.CodeAlignment = R.Uleb();
      C.DataAlignment = R.Sleb();
      // Version 1 stores this as a plain byte, later versions as ULEB128.
      C.ReturnRegister = Version == 1 ? R.U8() : uint8_t(R.Uleb());
      C.Initial = All.subspan(R.Offset(), End - R.Offset());
      Cies[Start] = C;
    } else {
      const auto C = Cies.find(Id);
      if (C == Cies.end()) throw InputError(".debug_frame: an FDE refers to no CIE before it");
      Fde F;
      F.Begin = R.U32();
      F.End = F.Begin + R.U32();
      F.Common = C->second;
      F.Instructions = All.subspan(R.Offset(), End - R.Offset());
      T.Entries[F.Begin] = F;
    }
    // Continues at the entry's end, skipping the instructions, which are run on lookup and not
    // here.
    R = Reader(All, End);
  }
  return T;
}

std::optional<FrameRule> FrameTable::RuleAt(uint32_t LinkedAddress) const {
  // Finds the first entry that begins after the address, so the one before it is the last that
  // begins at or below it. End is exclusive, and an address in a gap between entries has no rule.
  auto It = Entries.upper_bound(LinkedAddress);
  if (It == Entries.begin()) return std::nullopt;
  const Fde& F = std::prev(It)->second;
  if (LinkedAddress >= F.End) return std::nullopt;
  FrameRule Initial;
  // Default for a CIE that says nothing about EIP: a call pushes the return address just below the
  // CFA.
  Initial.Registers[kDwarfEip] = {RegisterRule::AtCfaOffset, -4};
  uint64_t Location = F.Begin;
  // With the largest possible target no advance stops this pass, so all of the CIE's instructions
  // are applied.
  if (!Execute(F.Common.Initial, FrameRule{}, F.Common.CodeAlignment, F.Common.DataAlignment, Location, UINT64_MAX, Initial))
    return std::nullopt;
  FrameRule Row = Initial;
  // The first pass may have moved Location, and the FDE's advances count from the range's start.
  Location = F.Begin;
  if (!Execute(F.Instructions, Initial, F.Common.CodeAlignment, F.Common.DataAlignment, Location, LinkedAddress, Row))
    return std::nullopt;
  return Row;
}

}  // namespace pei::backtrace

// The .debug_frame encoding of the call frames (DWARF 2 call-frame
// information, version 1 CIE): a row's changes only, at the address where
// they take effect.
#include <vector>

#include "CallFrames.h"

namespace pei {
namespace {

constexpr uint8_t kCfaAdvanceLoc4 = 0x04;
constexpr uint8_t kCfaDefCfa = 0x0C;
constexpr uint8_t kCfaOffsetExtended = 0x05;  // DW_CFA_offset_extended: reg, factored offset (ULEB)
constexpr uint8_t kCfaRestoreExtended = 0x06;
constexpr uint8_t kCfaUndefined = 0x07;
constexpr uint8_t kCfaOffset = 0x80;  // high 2 bits 0b10, low 6: register
constexpr uint32_t kCieId = 0xFFFFFFFF;
constexpr uint8_t kCieVersion = 1;
// Saved-register offsets are stored divided by this, so a reader multiplies them back: a stored 2
// means CFA-8.
constexpr int32_t kDataAlignment = -4;

// Seven bits a byte, low group first, the top bit set while more follow: 300 becomes AC 02. The
// test comes last so that zero still yields one byte.
void Uleb(std::vector<uint8_t>& Out, uint64_t V) {
  do {
    uint8_t B = V & 0x7F;
    V >>= 7;
    if (V != 0) B |= 0x80;
    Out.push_back(B);
  } while (V != 0);
}

void Sleb(std::vector<uint8_t>& Out, int64_t V) {
  for (bool More = true; More;) {
    uint8_t B = V & 0x7F;
    V >>= 7;
    // Stops only once the rest is pure sign and bit 6 of this byte agrees with it, since a reader
    // sign-extends from that bit: -4 is the single byte 7C.
    More = !((V == 0 && (B & 0x40) == 0) || (V == -1 && (B & 0x40) != 0));
    if (More) B |= 0x80;
    Out.push_back(B);
  }
}

void Word(std::vector<uint8_t>& Out, uint32_t V) {
  for (int I = 0; I < 4; ++I) Out.push_back(static_cast<uint8_t>(V >> (8 * I)));
}

// A length-prefixed entry, padded with DW_CFA_nop to a multiple of 4.
void Entry(std::vector<uint8_t>& Out, const std::vector<uint8_t>& Body) {
  // The length counts the padding but not its own four bytes: the CIE's 14-byte body is written
  // with length 16.
  const size_t Padded = (Body.size() + 3) & ~size_t(3);
  Word(Out, static_cast<uint32_t>(Padded));
  Out.insert(Out.end(), Body.begin(), Body.end());
  Out.resize(Out.size() + (Padded - Body.size()), 0);
}

// The offset goes out unfactored and unsigned, so it must not be negative.
void DefCfa(std::vector<uint8_t>& Out, DwarfRegister R, int32_t Offset) {
  Out.push_back(kCfaDefCfa);
  Uleb(Out, static_cast<uint8_t>(R));
  Uleb(Out, static_cast<uint32_t>(Offset));
}

}  // namespace

std::vector<uint8_t> EncodeDebugFrame(const std::vector<FunctionFrames>& Functions, uint32_t ImageBase) {
  std::vector<uint8_t> Out;
  std::vector<uint8_t> Cie;
  Word(Cie, kCieId);
  Cie.push_back(kCieVersion);
  Cie.push_back(0);  // no augmentation
  Uleb(Cie, 1);      // code alignment
  Sleb(Cie, kDataAlignment);
  Cie.push_back(static_cast<uint8_t>(DwarfRegister::Eip));  // return address register
  DefCfa(Cie, DwarfRegister::Esp, 4);
  Cie.push_back(kCfaOffset | static_cast<uint8_t>(DwarfRegister::Eip));
  Uleb(Cie, 1);  // EIP at CFA-4
  Entry(Out, Cie);

  for (const FunctionFrames& F : Functions) {
    if (F.Rows.empty()) continue;
    std::vector<uint8_t> Fde;
    // Holds because the CIE is the first entry put in Out.
    Word(Fde, 0);  // the CIE at offset 0
    Word(Fde, ImageBase + F.Begin);
    Word(Fde, F.End - F.Begin);
    if (F.Outermost) {
      // Stands ahead of any advance, so it covers the whole range; the row loop handles registers
      // 0 to 7 and leaves EIP alone.
      Fde.push_back(kCfaUndefined);
      Uleb(Fde, static_cast<uint8_t>(DwarfRegister::Eip));
    }
    // FrameRow's defaults (ESP+4, nothing saved or lost) must match the CIE's instructions, or the
    // first row's differences would be left out.
    FrameRow Previous;  // the CIE's row
    uint32_t Location = F.Begin;
    for (const FrameRow& Row : F.Rows) {
      if (Row.Rva != Location) {
        Fde.push_back(kCfaAdvanceLoc4);
        // Rows must ascend, as this difference is unsigned.
        Word(Fde, Row.Rva - Location);
        Location = Row.Rva;
      }
      if (Row.CfaRegister != Previous.CfaRegister || Row.CfaOffset != Previous.CfaOffset)
        DefCfa(Fde, Row.CfaRegister, Row.CfaOffset);
      for (size_t R = 0; R < kDwarfGeneralRegisters; ++R) {
        if (Row.Saved[R] == Previous.Saved[R] && Row.Lost[R] == Previous.Lost[R]) continue;
        // Lost is tested first and wins over a Saved offset.
        if (Row.Lost[R]) {
          Fde.push_back(kCfaUndefined);
          Uleb(Fde, R);
        } else if (Row.Saved[R]) {
          Fde.push_back(kCfaOffsetExtended);
          Uleb(Fde, R);
          Uleb(Fde, static_cast<uint32_t>(*Row.Saved[R] / -kDataAlignment));
        } else {
          // Back to the CIE's rule, which sets nothing for these registers.
          Fde.push_back(kCfaRestoreExtended);
          Uleb(Fde, R);
        }
      }
      Previous = Row;
    }
    Entry(Out, Fde);
  }
  return Out;
}

}  // namespace pei

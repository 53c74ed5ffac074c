/*
 * Converts GUIDs between registry text and their 16 stored bytes; Parse and ToString apply the
 * same byte order in opposite directions, so a parsed GUID prints as the same text in upper case.
 */
#include "Guid.h"

#include <cstdio>

namespace pei {

std::optional<Guid> Guid::Parse(std::string_view Text) {
  if (Text.size() != 36) return std::nullopt;
  for (size_t I = 0; I < 36; ++I) {
    bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    char C = Text[I];
    bool IsHex = (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
    if (Dash ? C != '-' : !IsHex) return std::nullopt;
  }
  // Relies on the loop above having admitted only hex digits; setting bit 0x20 folds upper case to
  // lower.
  auto Hex = [](char C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  auto Byte = [&](size_t At) { return static_cast<uint8_t>(Hex(Text[At]) * 16 + Hex(Text[At + 1])); };
  Guid G;
  // Text starting "2AB86EF5" is stored as F5 6E B8 2A.
  G.Bytes = {Byte(6),  Byte(4),  Byte(2),  Byte(0),  Byte(11), Byte(9),  Byte(16), Byte(14),
             Byte(19), Byte(21), Byte(24), Byte(26), Byte(28), Byte(30), Byte(32), Byte(34)};
  return G;
}

std::string Guid::ToString() const {
  // 36 characters and the terminating null.
  char Out[37];
  const auto& B = Bytes;
  std::snprintf(Out, sizeof Out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", B[3], B[2],
                B[1], B[0], B[5], B[4], B[7], B[6], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
  return Out;
}

std::string Guid::ToLowerString() const {
  std::string S = ToString();
  for (char& C : S) C = static_cast<char>(C >= 'A' && C <= 'F' ? C | 0x20 : C);
  return S;
}

}  // namespace pei

// EFI_GUID on the host: 16 bytes in the standard layout (a 32-bit, a 16-bit and
// a 16-bit field little-endian, then 8 single bytes).
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pei {

inline constexpr uint32_t kGuidSize = 16;

struct Guid {
  std::array<uint8_t, kGuidSize> Bytes{};

  // Parses registry form "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4" (any case).
  static std::optional<Guid> Parse(std::string_view Text);
  // Registry form in upper case.
  std::string ToString() const;
  // Registry form in lower case (efivarfs file names).
  std::string ToLowerString() const;

  auto operator<=>(const Guid&) const = default;
};

// Compile-time GUID from registry form; an ill-formed literal fails to compile.
consteval Guid MakeGuid(const char (&Text)[37]) {
  auto Hex = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    throw "bad hex digit in GUID literal";
  };
  auto Byte = [&](int At) { return static_cast<uint8_t>(Hex(Text[At]) * 16 + Hex(Text[At + 1])); };
  Guid G;
  // Data1 (little-endian), Data2, Data3, then Data4 as written.
  G.Bytes = {Byte(6),  Byte(4),  Byte(2),  Byte(0),  Byte(11), Byte(9),  Byte(16), Byte(14),
             Byte(19), Byte(21), Byte(24), Byte(26), Byte(28), Byte(30), Byte(32), Byte(34)};
  return G;
}

// The GUIDs the platform and the tool know by name.
namespace guids {
inline constexpr Guid ReadOnlyVariable2Ppi = MakeGuid("2AB86EF5-ECB5-4134-B556-3854CA1FE1B4");
inline constexpr Guid DebugMessageConfig = MakeGuid("091AAE73-6D75-479E-8D16-8E38D8C858C6");
inline constexpr Guid DebugSwitchHob = MakeGuid("31271B47-5E95-437C-A500-48232F260E88");
inline constexpr Guid StatusCodeDataTypeDebug = MakeGuid("9A4E9246-D553-11D5-87E2-00062945C3B9");
inline constexpr Guid StatusCodeSpecificData = MakeGuid("335984BD-E805-409A-B8F8-D27ECE5FF7A6");
inline constexpr Guid Ffs2 = MakeGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
inline constexpr Guid Ffs3 = MakeGuid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
inline constexpr Guid NvStorageFv = MakeGuid("FFF12B8D-7696-4C8B-A985-2747075B4F50");
inline constexpr Guid VariableStoreNormal = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
inline constexpr Guid VariableStoreAuthenticated = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
// The file that ends exactly at the end of a boot firmware volume (the SEC
// core, whose last bytes hold the reset vector).
inline constexpr Guid VolumeTopFile = MakeGuid("1BA0062E-C779-4582-8566-336AE8F78F09");
}  // namespace guids

}  // namespace pei

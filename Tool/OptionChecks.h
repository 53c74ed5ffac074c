// Checks of numeric option values, stricter than CLI11's own: a value it
// would take only in part, saturate or round (a count past 2^64, "1e3",
// "nan") is refused with one line naming the value.
#pragma once
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace pei::tool {

// A whole number Min..Max, decimal or 0x-hex, nothing around it.
inline CLI::Validator WholeNumber(uint64_t Min, uint64_t Max = UINT64_MAX) {
  return CLI::Validator(
      [Min, Max](std::string& Text) -> std::string {
        const bool Hex = Text.starts_with("0x") || Text.starts_with("0X");
        const std::string Digits = Hex ? Text.substr(2) : Text;
        const char* Allowed = Hex ? "0123456789abcdefABCDEF" : "0123456789";
        if (Digits.empty() || Digits.find_first_not_of(Allowed) != std::string::npos)
          return "'" + Text + "' is not a whole number (decimal or 0x-hex)";
        errno = 0;
        const unsigned long long Value = std::strtoull(Digits.c_str(), nullptr, Hex ? 16 : 10);
        if (errno == ERANGE) return "'" + Text + "' is beyond 2^64 - 1";
        if (Value < Min || Value > Max)
          return "'" + Text + "' is outside " + std::to_string(Min) + " to " + std::to_string(Max);
        return {};
      },
      "NUMBER");
}

// A finite number Min..Max: "nan" and "inf" are refused, not compared.
inline CLI::Validator FiniteNumber(double Min, double Max) {
  return CLI::Validator(
      [Min, Max](std::string& Text) -> std::string {
        char* End = nullptr;
        const double Value = std::strtod(Text.c_str(), &End);
        if (Text.empty() || *End != 0 || !std::isfinite(Value)) return "'" + Text + "' is not a finite number";
        if (Value < Min || Value > Max) return "'" + Text + "' is outside " + CLI::detail::to_string(Min) + " to " + CLI::detail::to_string(Max);
        return {};
      },
      "NUMBER");
}

}  // namespace pei::tool

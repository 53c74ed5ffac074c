// The UEFI variables the emulated read-only variable PPI serves: keyed by
// vendor GUID and name, each with its attributes and data.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Guid.h"

namespace pei {

namespace attr {
inline constexpr uint32_t NonVolatile = 0x1;
inline constexpr uint32_t BootserviceAccess = 0x2;
inline constexpr uint32_t RuntimeAccess = 0x4;
inline constexpr uint32_t HardwareErrorRecord = 0x8;
inline constexpr uint32_t AuthenticatedWriteAccess = 0x10;
inline constexpr uint32_t TimeBasedAuthenticatedWriteAccess = 0x20;
inline constexpr uint32_t AppendWrite = 0x40;
}  // namespace attr

struct Variable {
  Guid VendorGuid;
  std::u16string Name;  // without the terminating NUL
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

class VariableStore {
 public:
  void Set(Variable V);
  const Variable* Find(const Guid& VendorGuid, const std::u16string& Name) const;
  // Variables in the order NextVariableName walks them.
  std::vector<const Variable*> All() const;
  bool Empty() const { return Variables.empty(); }

  // A store holding only "DebugMessageConfig" with these bytes, NV|BS|RT.
  static VariableStore WithDebugMessageConfig(std::vector<uint8_t> Record);
  // The built-in default: "DebugMessageConfig" as 23 zero bytes.
  static VariableStore Default();

 private:
  std::map<std::pair<Guid, std::u16string>, Variable> Variables;
};

inline constexpr char16_t DebugMessageConfigName[] = u"DebugMessageConfig";

}  // namespace pei

/*
 * Keeps the variables in a map ordered by vendor GUID, then name. Find and All hand out pointers
 * into that map, so they must not outlive the store.
 */
#include "VariableStore.h"

namespace pei {

void VariableStore::Set(Variable V) {
  // The key is copied before V is moved from. Setting an existing key replaces that variable.
  auto Key = std::make_pair(V.VendorGuid, V.Name);
  Variables[Key] = std::move(V);
}

const Variable* VariableStore::Find(const Guid& VendorGuid, const std::u16string& Name) const {
  auto It = Variables.find({VendorGuid, Name});
  return It == Variables.end() ? nullptr : &It->second;
}

std::vector<const Variable*> VariableStore::All() const {
  std::vector<const Variable*> Out;
  for (const auto& [Key, V] : Variables) Out.push_back(&V);
  return Out;
}

VariableStore VariableStore::WithDebugMessageConfig(std::vector<uint8_t> Record) {
  VariableStore Store;
  Store.Set({guids::DebugMessageConfig, DebugMessageConfigName,
             attr::NonVolatile | attr::BootserviceAccess | attr::RuntimeAccess, std::move(Record)});
  return Store;
}

VariableStore VariableStore::Default() { return WithDebugMessageConfig(std::vector<uint8_t>(23, 0)); }

}  // namespace pei

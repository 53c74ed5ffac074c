#include "SourceNames.h"

#include <llvm/Demangle/MicrosoftDemangle.h>

#include <algorithm>
#include <cctype>

namespace pei {
namespace {

constexpr std::string_view kMsvcAnonymous = "`anonymous namespace'";
constexpr std::string_view kAnonymous = "(anonymous namespace)";

}  // namespace

std::optional<std::string> DemangledQualifiedName(const std::string& Mangled) {
  if (Mangled.empty() || Mangled[0] != '?') return std::nullopt;
  llvm::ms_demangle::Demangler D;
  llvm::itanium_demangle::StringView View(Mangled.data(), Mangled.data() + Mangled.size());
  const llvm::ms_demangle::SymbolNode* Symbol = D.parse(View);
  if (D.Error || Symbol == nullptr || Symbol->Name == nullptr) return std::nullopt;
  std::string Name = Symbol->Name->toString(llvm::ms_demangle::OF_Default);
  for (size_t At; (At = Name.find(kMsvcAnonymous)) != std::string::npos;) Name.replace(At, kMsvcAnonymous.size(), kAnonymous);
  if (Name.empty()) return std::nullopt;
  return Name;
}

std::string SourceName(const std::string& Decorated) {
  if (const auto Name = DemangledQualifiedName(Decorated)) return *Name;
  if (!Decorated.empty() && Decorated[0] == '?') return Decorated;
  std::string Name = Decorated;
  if (!Name.empty() && (Name[0] == '_' || Name[0] == '@')) Name.erase(0, 1);
  if (auto At = Name.rfind('@'); At != std::string::npos && At + 1 < Name.size() &&
                                 std::all_of(Name.begin() + At + 1, Name.end(), ::isdigit))
    Name.erase(At);
  return Name;
}

}  // namespace pei

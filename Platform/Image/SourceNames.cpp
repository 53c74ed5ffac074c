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

size_t DemangleDebugStrings(std::vector<uint8_t>& Strings) {
  size_t Rewritten = 0;
  for (size_t At = 0; At < Strings.size();) {
    size_t End = At;
    while (End < Strings.size() && Strings[End] != 0) ++End;
    if (End < Strings.size() && Strings[At] == '?') {
      const std::string Mangled(Strings.begin() + At, Strings.begin() + End);
      if (auto Name = DemangledQualifiedName(Mangled)) {
        if (Name->size() > Mangled.size())
          if (const size_t Colons = Name->rfind("::"); Colons != std::string::npos) Name->erase(0, Colons + 2);
        if (Name->size() <= Mangled.size()) {
          std::fill(Strings.begin() + At, Strings.begin() + End, 0);
          std::copy(Name->begin(), Name->end(), Strings.begin() + At);
          ++Rewritten;
        }
      }
    }
    At = End + 1;
  }
  return Rewritten;
}

}  // namespace pei

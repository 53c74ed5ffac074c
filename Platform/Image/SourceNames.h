// The names of the module's functions and data as written in the source,
// from the decorated names of its map file and symbol table: C++ names
// (MSVC-mangled, "?RequeueItself@?A0x1234ABCD@@YAIPAPBUX@@@Z") by LLVM's
// Microsoft demangler, as the qualified name without parameters or types
// ("(anonymous namespace)::RequeueItself", anonymous namespaces spelled as
// gdb and the Itanium ABI spell them); C names without their IA32
// decoration ("_Entry", "_Foo@8", "@Foo@8" give "Entry" and "Foo").
#pragma once
#include <optional>
#include <string>

namespace pei {

// The name in source, or the name as given when it is neither form.
std::string SourceName(const std::string& Decorated);

// Only for a mangled C++ name: its qualified name, or nullopt when LLVM's
// demangler refuses it.
std::optional<std::string> DemangledQualifiedName(const std::string& Mangled);

}  // namespace pei

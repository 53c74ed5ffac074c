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
#include <vector>

namespace pei {

// The name in source, or the name as given when it is neither form.
std::string SourceName(const std::string& Decorated);

// Only for a mangled C++ name: its qualified name, or nullopt when LLVM's
// demangler refuses it.
std::optional<std::string> DemangledQualifiedName(const std::string& Mangled);

// Rewrites, in place, every MSVC-mangled name in a DWARF string section
// (.debug_str: NUL-terminated strings, referred to by offset) as its
// qualified name in source, or its unqualified name where that does not fit,
// the rest of the string's bytes NUL. Offsets stay; a debugger that cannot
// demangle MSVC names then shows, for a linkage name, the name as written.
// Returns how many were rewritten.
size_t DemangleDebugStrings(std::vector<uint8_t>& Strings);

}  // namespace pei

// Writes a variable into a variable store of a dump, or deletes one, as a
// variable driver does on flash: the new instance goes behind the last one
// (header first, then name and data), and the instances it replaces are
// marked deleted through the format's state transitions, bits only ever
// cleared; every other byte of the dump stays as it was. A reclaim rewrites
// the store with only its live variables, in their order, first.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"
#include "VariableStoreDump.h"

namespace pei::vars {

enum class ChangeKind { Set, Delete };

struct VariableChange {
  ChangeKind Kind = ChangeKind::Set;
  Guid VendorGuid;
  std::u16string Name;
  // Set: the attributes; none given, those of the live instance, else NV|BS|RT.
  std::optional<uint32_t> Attributes;
  std::vector<uint8_t> Data;  // Set only
  bool Reclaim = false;       // rewrite the store with its live variables first
};

struct WrittenStore {
  std::vector<uint8_t> Dump;       // the whole input, the change made
  bool Changed = true;             // false: the live variable already holds these attributes and data
  bool Reclaimed = false;
  std::optional<uint32_t> Written;  // Set: file offset of the new instance's header
  std::vector<uint32_t> Retired;    // file offsets (in the input) of the instances marked deleted
  std::string Summary;              // one line on what was done
};

// Applies Change to Store, which was parsed from Dump (offsets are those of
// the file; Name for messages). Refused with one InputError line: attributes
// that need signatures (AUTH_WRITE, TIME_AUTH, 0x80), APPEND, a variable
// without NV or BS (or HW_ERROR without NV|BS|RT), an empty or non-UCS-2 name,
// empty data, a variable larger than the whole store, new attributes for a
// live variable, deleting one that is not there, free space that is not
// erased, and a store without room (saying how much is missing).
WrittenStore WriteVariable(std::span<const uint8_t> Dump, const ParsedVariableStore& Store, const VariableChange& Change,
                           const std::string& Name);

// The whole step of `vars set`, `vars delete` and `config encode --varstore`:
// reads In (FILE, or FILE@OFFSET for the store at that offset; FILE alone:
// its first NV-storage volume), applies Change to that store and writes the
// whole dump to Out with the tool's checked writer, never over In. Returns
// the lines to print: the store, what was done, what was written.
std::vector<std::string> WriteVariableFile(const std::string& In, const VariableChange& Change, const std::string& Out);

// "NV,BS,RT" (or '|' between the names: NV, BS, RT, HW_ERROR, AUTH_WRITE,
// TIME_AUTH, APPEND), or a number; Origin names the option in errors.
uint32_t ParseAttributes(const std::string& Text, const std::string& Origin);

// A name given as UTF-8 text, as UCS-2: refused when empty, not UTF-8, or
// holding NUL or a character beyond UCS-2.
std::u16string ParseVariableName(const std::string& Text, const std::string& Origin);

}  // namespace pei::vars

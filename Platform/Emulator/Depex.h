// PEI dependency expressions: the stack program of a PEI_DEPEX section,
// checked once and evaluated against the PPIs installed so far.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "Guid.h"

namespace pei {

// Throws InputError ("<Name>: offset 0x..: problem") unless Depex is a
// well-formed expression: complete opcodes, complete GUIDs, no stack
// underflow, exactly one value left at END, END last, BEFORE and AFTER only
// as the whole expression "BEFORE|AFTER <GUID> END" (ValidatePeiDepex).
void CheckDepex(std::span<const uint8_t> Depex, const std::string& Name);

// The value of a checked expression. BEFORE and AFTER (ordering hints between
// files, alone in their expression) count as TRUE.
bool EvaluateDepex(std::span<const uint8_t> Depex, const std::function<bool(const Guid&)>& Installed);

}  // namespace pei

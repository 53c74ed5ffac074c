// The debug companion of a module image: the shipped image with the DWARF
// sections of a second link of the same code added behind its own sections,
// so that gdb and addr2line show source lines, functions and locals for any
// address of the running image. Its code, read-only data and relocations are
// the shipped image's bytes at the shipped image's RVAs.
//
// The DWARF link carries more section headers, so lld-link places its
// sections higher. Linked at a base lowered by that distance (DwarfLinkBase),
// every address it holds, in its code and in its DWARF, is the address the
// shipped image has for the same byte; the companion then takes the shipped
// image's sections, and from the DWARF link its debug sections, its symbol
// table and its string table (which holds the long ".debug_*" names).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PeImage.h"

namespace pei {

// The base to link the DWARF image at so that its sections lie at the
// shipped image's addresses (modulo 2^32).
uint32_t DwarfLinkBase(const PeImage& Shipped, const PeImage& Dwarf);

// A debug section made here (not by the DWARF link), e.g. ".debug_frame".
struct AddedSection {
  std::string Name;
  std::vector<uint8_t> Data;
};

// The companion image, with Added behind the DWARF link's debug sections.
// A debug section of the DWARF link is given as Rewrite makes it (of the
// same size), e.g. .debug_str with names as written in the source.
// Fails (InputError) unless the DWARF link has the shipped image's sections
// first, at the shipped image's addresses, with the same code, and debug
// sections behind them.
std::vector<uint8_t> ComposeDebugCompanion(const PeImage& Shipped, const PeImage& Dwarf, const std::string& DwarfName,
                                           const std::vector<AddedSection>& Added = {},
                                           const std::function<void(const std::string& Name, std::vector<uint8_t>& Data)>&
                                               Rewrite = {});

}  // namespace pei

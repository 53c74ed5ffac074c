// Whole-file writes of the tool, with InputError on failure, and
// the efivarfs file format (a 32-bit attributes word, then the data).
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"
#include "OutputFile.h"

namespace pei::config {

// Writes a plain file through the tool's one output path (OutputFile.h): the
// path resolved through every symbolic link, a dangling one too; refused when
// it leads into a live efivarfs (whose files are the machine's firmware
// variables) or another kernel interface (procfs, sysfs, ...), to anything
// that is not a regular file (a device, FIFO, socket or directory), or to one
// of the process's input files; the bytes written to a new file beside it,
// every write and the close checked, and renamed over it only when whole.
void WriteFileBytes(const std::string& Path, std::span<const uint8_t> Bytes);
// The writing step of WriteFileBytes for a path ResolveFully gave: no link is
// followed any more, and a symbolic link found at the end of the path
// (swapped in after the resolution) is refused; so is a folder on efivarfs.
// Path names the file in messages.
void WriteResolvedFile(const std::string& Path, const std::filesystem::path& Resolved, std::span<const uint8_t> Bytes);

using pei::IsLiveEfivarfsPath;
using pei::LiveEfivarfsDir;
using pei::ResolveFully;

struct EfiVarFile {
  std::u16string Name;     // from the file name, or DebugMessageConfig
  Guid VendorGuid;         // from the file name, or the DebugMessageConfig GUID
  bool NamedByFile = false;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

// Parses efivarfs content. A file name of the form Name-<guid> gives name and
// GUID; any other file name stands for DebugMessageConfig.
EfiVarFile ParseEfiVar(std::span<const uint8_t> Bytes, const std::string& Path);
std::vector<uint8_t> EncodeEfiVar(uint32_t Attributes, std::span<const uint8_t> Data);
// The efivarfs file name of a variable: "DebugMessageConfig-091aae73-...".
std::string EfiVarFileName(const std::u16string& Name, const Guid& VendorGuid);

// UCS-2 to UTF-8 and back (names are BMP text; unpaired surrogates become '?').
void AppendUtf8(std::string& Out, char16_t C);
std::string ToUtf8(std::u16string_view Text);
std::u16string FromUtf8(std::string_view Text);

}  // namespace pei::config

// Whole-file writes of the tool, with InputError on failure, and
// the efivarfs file format (a 32-bit attributes word, then the data).
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Guid.h"

namespace pei::config {

// Writes a plain file, checking every write and the close. Refuses a path
// that resolves (through any symbolic link, a dangling one too) into a live
// efivarfs, whose files are the machine's firmware variables, and anything
// that is not a regular file (a device, FIFO, socket or directory).
void WriteFileBytes(const std::string& Path, std::span<const uint8_t> Bytes);
// The writing step of WriteFileBytes for a path ResolveFully gave: the file is
// created or opened in its folder as opened, and a symbolic link found at the
// end of the path (swapped in after the resolution) is refused, not followed;
// so is a folder on efivarfs. Path names the file in messages.
void WriteResolvedFile(const std::string& Path, const std::filesystem::path& Resolved, std::span<const uint8_t> Bytes);

// Path with every symbolic link followed, a dangling one as well (to where it
// points, as open() with O_CREAT would create the file), "." and ".."
// removed; InputError for a link loop.
std::filesystem::path ResolveFully(const std::filesystem::path& Path);
// The path resolves under /sys/firmware/efi/efivars, or to a file or folder
// on an efivarfs mounted anywhere.
bool IsLiveEfivarfsPath(const std::filesystem::path& Path);

inline constexpr char LiveEfivarfsDir[] = "/sys/firmware/efi/efivars";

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

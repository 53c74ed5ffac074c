// Source lines of an image's code from its debug companion (the same image
// with DWARF, <PEIM>.debug.efi beside it), through the LLVM symbolizer run
// once over all the addresses wanted. The DWARF itself is the symbolizer's to
// read.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Platform.h"
#include "Image/PeImage.h"

namespace pei::coverage {

// One frame of the source an address belongs to: the innermost frame is the
// line-table row, outer frames are the functions it was inlined into.
struct SourceFrame {
  std::string File;  // as the DWARF names it: absolute, or relative to the source root
  uint32_t Line = 0;
  std::string Function;
  std::string FunctionFile;                // where the function is declared
  uint32_t FunctionLine = 0;               // its line there
  std::optional<uint32_t> FunctionStart;   // RVA of the function's first instruction
};

// Frames of each RVA, innermost first; an RVA without a line (padding,
// data) has none.
using SourceMap = std::map<uint32_t, std::vector<SourceFrame>>;

// True when a PEIM's name can name a file in a folder: not empty, no '/',
// not "." or ".." (names come from user-interface sections and files).
bool IsPlainFileName(const std::string& Name);

// The debug companion of the image beside Folder, named by the PEIM:
// Folder/Name.debug.efi when the name is a plain file name and that file
// exists.
std::optional<std::string> DebugCompanionIn(const std::string& Folder, const std::string& Name);

// A debug companion that holds the code of a loaded image. Only its headers
// are read here: its ImageBase and section table, taken as they are (its
// section table may reach over the first section's RVA, which the image
// parser refuses in an image that is to run).
struct DebugCompanion {
  std::string Path;
  uint32_t ImageBase = 0;  // as linked
  std::vector<ImageSection> Sections;
  std::vector<uint8_t> File;
  // Bytes of a section as the file holds them (unrelocated).
  std::span<const uint8_t> Raw(const ImageSection& S) const;
};

// Reads the companion's headers; InputError when they are not a PE32 image's.
DebugCompanion ReadCompanion(const std::string& Path);

// The companion of Image in Folder when there is one and its code sections,
// relocated to where Image runs, hold the bytes in guest memory. Otherwise
// nullopt, with Why saying what is wrong (empty when there is none).
std::optional<DebugCompanion> CompanionOf(const Platform& P, const LoadedImageInfo& Image, const std::string& Folder,
                                          std::string& Why);
// The same for an image file: the companion of PEIM Name in Folder, checked
// against Image.
std::optional<DebugCompanion> CompanionOfFile(const PeImage& Image, const std::string& Folder, const std::string& Name,
                                              std::string& Why);

// The symbolizer on PATH (llvm-symbolizer, or a versioned one), or nullopt.
std::optional<std::string> FindSymbolizer();

// Looks up every RVA in the debug image at Path, linked for ImageBase. Throws
// InputError when the symbolizer fails.
SourceMap Symbolize(const std::string& Symbolizer, const std::string& Path, uint32_t ImageBase,
                    const std::vector<uint32_t>& Rvas);

// The source tree the tool was built from, where relative DWARF file names lie.
std::string DefaultSourceRoot();

// A file name from the DWARF as a path: relative names are taken from the
// source root.
std::string SourcePath(const std::string& File, const std::string& SourceRoot);
// The same, relative to the source root when it lies inside it, for display.
std::string DisplayPath(const std::string& File, const std::string& SourceRoot);

}  // namespace pei::coverage

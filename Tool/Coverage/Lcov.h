// Source-line coverage in lcov's tracefile format, from the line table of
// each image's debug companion, and the HTML report genhtml makes of it.
// Every line that has code in the line table is listed, so a line no run
// reached shows with count 0.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Coverage.h"

namespace pei::coverage {

struct SourceCoverage {
  // Source file (a path) -> line -> times run (the most any of its
  // instructions ran).
  std::map<std::string, std::map<uint32_t, uint64_t>> Lines;
  // Source file -> (line, function) -> times its first instruction ran.
  std::map<std::string, std::map<std::pair<uint32_t, std::string>, uint64_t>> Functions;
  // Source file -> line -> its conditional jumps in address order, each the
  // times it went each way; none for a jump that never ran.
  std::map<std::string, std::map<uint32_t, std::vector<std::optional<BranchCount>>>> Branches;
};

// The line and branch coverage of one image: every byte of its code sections looked up
// in DebugImage (whose code must be the image's) by the symbolizer in one
// run, relative file names taken from SourceRoot.
void AddSourceCoverage(SourceCoverage& Into, const ImageCoverage& Image, const std::string& DebugImage,
                       const std::string& Symbolizer, const std::string& SourceRoot);

// The tracefile: one record per source file (TN, SF, FN/FNDA, DA, BRDA,
// totals). Each conditional jump is a block of two branches, 0 taken and 1
// not taken, numbered in address order within its line; "-" for both when
// it never ran.
std::string LcovTracefile(const SourceCoverage& Coverage, const std::string& TestName);

// The deepest folder that holds every source file of Coverage ("" for none).
std::string CommonSourceFolder(const SourceCoverage& Coverage);

// genhtml over the tracefile at Tracefile, writing Folder/index.html and the
// pages beside it, each source's page under its path below Prefix (when not
// empty; genhtml's own guess of a prefix depends on where the tree lies).
// Throws InputError naming Name when genhtml is missing or fails.
void WriteHtmlReport(const std::string& Tracefile, const std::string& Folder, const std::string& Title,
                     const std::string& Prefix, const std::string& Name);

}  // namespace pei::coverage

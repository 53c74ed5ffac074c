// Coverage across a whole test suite: when the environment names a file in
// PEI_EMU_COVERAGE, every platform of the process counts the blocks its images
// execute, and the process appends the totals to that file when it exits
// (from exit(), after stdout is flushed; through the tool's output path).
//
// One line per block, image-relative so that any load address and any form of
// the image (PE32, TE, in a volume) adds up:
//   0x000002A0 12 7 ErrorLevelPei      (RVA, size in bytes, times run, PEIM name)
// In the name, a space, a control character, '%' and any byte beyond ASCII
// are written %XX, so that every line has four fields whatever the PEIM's
// user-interface section says.
// Appends are whole and under an exclusive lock, so test processes running in
// parallel share the file; a failed append leaves no part of itself, and the
// reader skips (and counts) a torn last line all the same.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform.h"

namespace pei {

inline constexpr const char* kCoverageEnvironment = "PEI_EMU_COVERAGE";

// A PEIM name as the collected file writes it, and back (nullopt: a bad %XX).
std::string EncodeCoverageName(const std::string& Name);
std::optional<std::string> DecodeCoverageName(const std::string& Text);

class SuiteCoverage : public BlockCounter {
 public:
  SuiteCoverage();  // sets up the process's totals before any platform needs them
  // The file named by the environment, or empty when coverage is off.
  static std::string FileFromEnvironment();

  // Adds this platform's blocks to the process's totals, by image.
  void Collect(const std::vector<LoadedImageInfo>& Images) const;
};

}  // namespace pei

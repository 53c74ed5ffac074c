// What ran, by image: the blocks of guest code each image executed, counted,
// from live runs (a BlockCounter on the platform) or from the file the test
// suite collects (PEI_EMU_COVERAGE), and the drcov file that disassembler
// coverage viewers read.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Emulator/Platform.h"

namespace pei::coverage {

// A conditional jump of an image and the times it went each way.
struct BranchCount {
  uint64_t Taken = 0;     // to its target
  uint64_t NotTaken = 0;  // on to the next instruction
};

struct ImageCoverage {
  std::string Name;   // the PEIM
  uint32_t Base = 0;  // where its RVA 0 lay when it ran
  uint32_t Size = 0;  // SizeOfImage; 0 when only the collected file named it
  uint32_t Entry = 0;
  std::string Path;    // the image file, as the drcov module table names it
  std::string Folder;  // where its debug companion is looked for
  std::string DebugImage;    // the companion that holds its code, when found
  std::string DebugProblem;  // why a companion there was not taken
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> Blocks;  // (RVA, size) -> times run
  // Every conditional jump of its code sections by RVA (live runs of an
  // image with a debug companion; collected blocks tell no way taken).
  std::map<uint32_t, BranchCount> Branches;
};

// Counts how the guest went from each block to the next: (block, its size,
// the next block's address). A conditional jump ends its block, so the next
// block's address tells which way it went. A service call or a guard breaks
// the chain.
class EdgeCounter : public RunObserver {
 public:
  void OnBlock(uint32_t Address, uint32_t Size) override {
    if (Last) ++Edges[{Last->first, Last->second, Address}];
    Last = {Address, Size};
  }
  void OnThunk(uint32_t, bool) override { Last.reset(); }
  void OnFault(const std::string&) override { Last.reset(); }
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> Edges;

 private:
  std::optional<std::pair<uint32_t, uint32_t>> Last;
};

// Images by PEIM name; runs of the same PEIM add up.
using CoverageSet = std::map<std::string, ImageCoverage>;

// Adds what Counter and Edges saw on P (the conditional jumps found by
// disassembling the code sections the companion names); Folders gives each PEIM's folder (its file and
// debug companion), by name.
void AddRun(CoverageSet& Into, const Platform& P, const BlockCounter& Counter, const EdgeCounter& Edges,
            const std::map<std::string, std::string>& Folders);

// Adds the blocks of a file the test suite collected. Folder is where the
// images and their debug companions lie; each image is placed where it is
// linked. A last line without its newline is an append that was cut short:
// it is skipped, and counted in what is returned (0 or 1); any other line
// that is not a block line is InputError naming its offset.
size_t AddCollected(CoverageSet& Into, const std::string& Path, const std::string& Folder);

// The drcov file (version 2, module table version 2 with the Windows columns):
// a text header, one module entry per image, then the BB table of 8-byte
// records {uint32 start, uint16 size, uint16 module id}, starts relative to
// the module base, each distinct block once.
std::vector<uint8_t> DrcovFile(const CoverageSet& Coverage);

}  // namespace pei::coverage

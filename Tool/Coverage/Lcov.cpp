// Lines of the code sections, counted from the blocks that ran.
#include "Lcov.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "Image/PeImage.h"
#include "InputFile.h"
#include "Programs.h"
#include "Symbolizer.h"

namespace pei::coverage {
namespace {

// lcov takes test names of letters, digits and underscores.
std::string TestNameOf(const std::string& Name) {
  // Runs of one character each: "Pei Core-2" becomes "Pei_Core_2", so two different names can end
  // up the same. The cast matters because isalnum is undefined for a negative char, which a byte
  // above 0x7F can be.
  std::string Out = Name;
  for (char& C : Out)
    if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
  return Out.empty() ? "pei_emu" : Out;
}

// lcov reads a function's name up to the first comma.
std::string FunctionName(std::string Name) {
  // A template name such as "Map<int, char>" would otherwise be cut at "Map<int"; it is written as
  // "Map<int; char>".
  std::replace(Name.begin(), Name.end(), ',', ';');
  return Name;
}

}  // namespace

namespace {

// Times each byte at the sorted RVAs Code ran, in one sweep over the blocks'
// starts and ends: blocks are whole instructions, so every byte of an
// instruction counts as often as the instruction. Time grows with the blocks
// and the code, not with the blocks times their sizes.
std::vector<uint64_t> TimesEachByteRan(const ImageCoverage& Image, const std::vector<uint32_t>& Code) {
  std::vector<std::pair<uint64_t, uint64_t>> Edges;  // (RVA, count added there); counts wrap as they are taken off
  Edges.reserve(2 * Image.Blocks.size());
  for (const auto& [Block, Count] : Image.Blocks) {
    // Blocks may overlap. With (0x100, size 4) run 3 times and (0x102, size 2) run 5 times, the
    // sweep gives 3 at 0x101, 8 at 0x102 and 0 at 0x104.
    Edges.emplace_back(Block.first, Count);
    // Widened before the addition, so a block that ends at the top of the 32-bit range does not
    // get an end that wraps round to 0.
    Edges.emplace_back(uint64_t(Block.first) + Block.second, uint64_t(0) - Count);
  }
  std::sort(Edges.begin(), Edges.end());
  std::vector<uint64_t> Times(Code.size());
  uint64_t Running = 0;
  size_t Next = 0;
  for (size_t I = 0; I < Code.size(); ++I) {
    // Next never goes back, which is why Code must be sorted. The <= applies a block's start at
    // its first byte and its end at the byte just past it, before that byte's total is stored.
    for (; Next < Edges.size() && Edges[Next].first <= Code[I]; ++Next) Running += Edges[Next].second;
    Times[I] = Running;
  }
  return Times;
}

}  // namespace

void AddSourceCoverage(SourceCoverage& Into, const ImageCoverage& Image, const std::string& DebugImage,
                       const std::string& Symbolizer, const std::string& SourceRoot) {
  const DebugCompanion Debug = ReadCompanion(DebugImage);
  std::vector<uint32_t> Code;
  for (const ImageSection& S : Debug.Sections)
    if (S.HoldsCode())
      for (uint32_t Offset = 0; Offset < S.VirtualSize; ++Offset) Code.push_back(S.VirtualAddress + Offset);
  std::sort(Code.begin(), Code.end());
  // Sections may overlap; TimesRun's search and the lookup below want each RVA once.
  Code.erase(std::unique(Code.begin(), Code.end()), Code.end());
  const std::vector<uint64_t> Times = TimesEachByteRan(Image, Code);
  const auto TimesRun = [&](uint32_t Rva) {
    const auto At = std::lower_bound(Code.begin(), Code.end(), Rva);
    // lower_bound stops at the next higher RVA when Rva is absent, so equality is checked before
    // its count is used.
    return At == Code.end() || *At != Rva ? uint64_t(0) : Times[static_cast<size_t>(At - Code.begin())];
  };
  // The map yields RVAs in ascending order, which puts the jumps of a line into Branches in
  // address order.
  for (const auto& [Rva, Frames] : Symbolize(Symbolizer, DebugImage, Debug.ImageBase, Code)) {
    if (Frames.empty()) continue;
    const SourceFrame& Row = Frames.front();
    const std::string File = SourcePath(Row.File, SourceRoot);
    // Indexing creates the entry at 0, so a line that never ran is still listed.
    uint64_t& Line = Into.Lines[File][Row.Line];
    // The highest count, not the sum: a line whose instructions ran 3 and 7 times shows 7. The
    // same holds when several images share a source file.
    Line = std::max(Line, TimesRun(Rva));
    // Matches only the RVA the jump is keyed by, so its other bytes do not add it again.
    if (const auto Branch = Image.Branches.find(Rva); Branch != Image.Branches.end())
      Into.Branches[File][Row.Line].push_back(TimesRun(Rva) ? std::optional(Branch->second) : std::nullopt);
    const SourceFrame& Function = Frames.back();  // the function that is not inlined
    if (Function.FunctionStart == Rva && !Function.FunctionFile.empty())
      Into.Functions[SourcePath(Function.FunctionFile, SourceRoot)][{Function.FunctionLine, Function.Function}] =
          TimesRun(Rva);
  }
}

std::string LcovTracefile(const SourceCoverage& Coverage, const std::string& TestName) {
  std::string Out;
  // Lines decides which files get a record; functions and branches are written only for a file
  // found there.
  for (const auto& [File, Lines] : Coverage.Lines) {
    Out += "TN:" + TestNameOf(TestName) + "\nSF:" + File + "\n";
    size_t Found = 0, Hit = 0;
    if (auto F = Coverage.Functions.find(File); F != Coverage.Functions.end()) {
      for (const auto& [Function, Count] : F->second)
        Out += "FN:" + std::to_string(Function.first) + "," + FunctionName(Function.second) + "\n";
      for (const auto& [Function, Count] : F->second) {
        Out += "FNDA:" + std::to_string(Count) + "," + FunctionName(Function.second) + "\n";
        ++Found;
        Hit += Count > 0;
      }
      Out += "FNF:" + std::to_string(Found) + "\nFNH:" + std::to_string(Hit) + "\n";
    }
    Found = Hit = 0;
    for (const auto& [Line, Count] : Lines) {
      Out += "DA:" + std::to_string(Line) + "," + std::to_string(Count) + "\n";
      ++Found;
      Hit += Count > 0;
    }
    Out += "LF:" + std::to_string(Found) + "\nLH:" + std::to_string(Hit) + "\n";
    if (auto B = Coverage.Branches.find(File); B != Coverage.Branches.end()) {
      Found = Hit = 0;
      // Block numbers restart at 0 on each line.
      for (const auto& [Line, Jumps] : B->second)
        for (size_t Block = 0; Block < Jumps.size(); ++Block) {
          const auto& J = Jumps[Block];
          const std::string At = "BRDA:" + std::to_string(Line) + "," + std::to_string(Block) + ",";
          Out += At + "0," + (J ? std::to_string(J->Taken) : "-") + "\n";
          Out += At + "1," + (J ? std::to_string(J->NotTaken) : "-") + "\n";
          // A jump taken 5 times and never passed adds 2 found and 1 hit; one that never ran adds
          // 2 and 0.
          Found += 2;
          Hit += (J && J->Taken > 0) + (J && J->NotTaken > 0);
        }
      Out += "BRF:" + std::to_string(Found) + "\nBRH:" + std::to_string(Hit) + "\n";
    }
    Out += "end_of_record\n";
  }
  return Out;
}

std::string CommonSourceFolder(const SourceCoverage& Coverage) {
  std::optional<std::filesystem::path> Common;
  for (const auto& [File, Lines] : Coverage.Lines) {
    const std::filesystem::path Folder = std::filesystem::path(File).parent_path();
    // The optional tells "no file seen yet" from a common folder that has shrunk to empty.
    if (!Common) {
      Common = Folder;
      continue;
    }
    std::filesystem::path Shared;
    // Compares whole path components, so /src/abc and /src/abd share /src, not /src/ab.
    for (auto A = Common->begin(), B = Folder.begin(); A != Common->end() && B != Folder.end() && *A == *B; ++A, ++B)
      Shared /= *A;
    Common = Shared;
  }
  return Common ? Common->string() : std::string();
}

void WriteHtmlReport(const std::string& Tracefile, const std::string& Folder, const std::string& Title,
                     const std::string& Prefix, const std::string& Name) {
  const auto Genhtml = FindProgram({"genhtml"});
  if (!Genhtml) throw InputError(Name + ": genhtml is not on PATH (it comes with lcov)");
  std::vector<std::string> Args = {"genhtml", "--quiet", "--branch-coverage", "--title", Title, "--output-directory", Folder};
  if (!Prefix.empty()) Args.insert(Args.end(), {"--prefix", Prefix});
  // After "--" a tracefile path that starts with a dash is not read as an option.
  Args.insert(Args.end(), {"--", Tracefile});
  const ProgramResult R = RunProgram(*Genhtml, Args);
  // Also catches a genhtml ended by a signal, whose status is -1.
  if (R.ExitStatus != 0) {
    const std::string Why = R.Err.empty() ? R.Out : R.Err;
    // Only the first line is kept; without a newline, find gives npos and substr returns the whole
    // text.
    throw InputError(Name + ": genhtml failed: " + Why.substr(0, Why.find('\n')));
  }
}

}  // namespace pei::coverage

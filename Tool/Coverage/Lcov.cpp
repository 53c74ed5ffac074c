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
  std::string Out = Name;
  // The cast is needed because isalnum is undefined for negative char values. "hob-list 2" becomes
  // "hob_list_2".
  for (char& C : Out)
    if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
  return Out.empty() ? "pei_emu" : Out;
}

// lcov reads a function's name up to the first comma.
std::string FunctionName(std::string Name) {
  std::replace(Name.begin(), Name.end(), ',', ';');
  return Name;
}

}  // namespace

void AddSourceCoverage(SourceCoverage& Into, const ImageCoverage& Image, const std::string& DebugImage,
                       const std::string& Symbolizer, const std::string& SourceRoot) {
  const DebugCompanion Debug = ReadCompanion(DebugImage);
  // Every code byte is looked up, not only those that ran, so that unreached lines get an entry
  // too.
  std::vector<uint32_t> Code;
  for (const ImageSection& S : Debug.Sections)
    if (S.HoldsCode())
      for (uint32_t Offset = 0; Offset < S.VirtualSize; ++Offset) Code.push_back(S.VirtualAddress + Offset);
  // Times each byte ran: blocks are whole instructions, so every byte of an
  // instruction counts as often as the instruction.
  std::map<uint32_t, uint64_t> Ran;
  // Overlapping blocks add up byte by byte: (0x10, 4) run 3 times and (0x12, 2) run twice give 3
  // for byte 0x10 and 5 for byte 0x12.
  for (const auto& [Block, Count] : Image.Blocks)
    for (uint32_t Offset = 0; Offset < Block.second; ++Offset) Ran[Block.first + Offset] += Count;
  const auto TimesRun = [&](uint32_t Rva) {
    const auto F = Ran.find(Rva);
    return F == Ran.end() ? uint64_t(0) : F->second;
  };
  for (const auto& [Rva, Frames] : Symbolize(Symbolizer, DebugImage, Debug.ImageBase, Code)) {
    if (Frames.empty()) continue;
    const SourceFrame& Row = Frames.front();
    // operator[] creates the line with count 0, which keeps a line that never ran in the report.
    // The front frame is the innermost, so inlined code counts for the line it was written on.
    uint64_t& Line = Into.Lines[SourcePath(Row.File, SourceRoot)][Row.Line];
    // The maximum is taken because a sum would grow with the code's length: a line of three
    // instructions that each ran 5 times counts 5, not 15.
    Line = std::max(Line, TimesRun(Rva));
    const SourceFrame& Function = Frames.back();  // the function that is not inlined
    // Only the address where the function starts sets its count, so a loop further inside doesn't
    // raise it.
    if (Function.FunctionStart == Rva && !Function.FunctionFile.empty())
      Into.Functions[SourcePath(Function.FunctionFile, SourceRoot)][{Function.FunctionLine, Function.Function}] =
          TimesRun(Rva);
  }
}

std::string LcovTracefile(const SourceCoverage& Coverage, const std::string& TestName) {
  std::string Out;
  for (const auto& [File, Lines] : Coverage.Lines) {
    Out += "TN:" + TestNameOf(TestName) + "\nSF:" + File + "\n";
    size_t Found = 0, Hit = 0;
    if (auto F = Coverage.Functions.find(File); F != Coverage.Functions.end()) {
      for (const auto& [Function, Count] : F->second)
        Out += "FN:" + std::to_string(Function.first) + "," + FunctionName(Function.second) + "\n";
      // The names pass through FunctionName again so that each FNDA line matches its FN line.
      for (const auto& [Function, Count] : F->second) {
        Out += "FNDA:" + std::to_string(Count) + "," + FunctionName(Function.second) + "\n";
        ++Found;
        Hit += Count > 0;
      }
      Out += "FNF:" + std::to_string(Found) + "\nFNH:" + std::to_string(Hit) + "\n";
    }
    // The counters held the function totals until here and must restart for the line totals.
    Found = Hit = 0;
    for (const auto& [Line, Count] : Lines) {
      Out += "DA:" + std::to_string(Line) + "," + std::to_string(Count) + "\n";
      ++Found;
      Hit += Count > 0;
    }
    Out += "LF:" + std::to_string(Found) + "\nLH:" + std::to_string(Hit) + "\nend_of_record\n";
  }
  return Out;
}

std::string CommonSourceFolder(const SourceCoverage& Coverage) {
  // Empty until the first file is seen, which sets "no folder yet" apart from folders that share
  // nothing.
  std::optional<std::filesystem::path> Common;
  for (const auto& [File, Lines] : Coverage.Lines) {
    const std::filesystem::path Folder = std::filesystem::path(File).parent_path();
    if (!Common) {
      Common = Folder;
      continue;
    }
    std::filesystem::path Shared;
    // Whole path components are compared, not characters: /src/Lib and /src/Library share /src,
    // not /src/Lib.
    for (auto A = Common->begin(), B = Folder.begin(); A != Common->end() && B != Folder.end() && *A == *B; ++A, ++B)
      Shared /= *A;
    Common = Shared;
  }
  return Common ? Common->string() : std::string();
}

void WriteHtmlReport(const std::string& Tracefile, const std::string& Folder, const std::string& Title,
                     const std::string& Prefix) {
  const auto Genhtml = FindProgram({"genhtml"});
  if (!Genhtml) throw InputError("--html " + Folder + ": genhtml is not on PATH (it comes with lcov)");
  std::vector<std::string> Args = {"genhtml", "--quiet", "--title", Title, "--output-directory", Folder};
  if (!Prefix.empty()) Args.insert(Args.end(), {"--prefix", Prefix});
  // The "--" ends the options, so a tracefile name that starts with a dash is still read as a
  // file.
  Args.insert(Args.end(), {"--", Tracefile});
  const ProgramResult R = RunProgram(*Genhtml, Args);
  if (R.ExitStatus != 0) {
    // The message quotes the first line of the error output, or of the standard output when the
    // former is empty; without a newline the whole text is kept.
    const std::string Why = R.Err.empty() ? R.Out : R.Err;
    throw InputError("--html " + Folder + ": genhtml failed: " + Why.substr(0, Why.find('\n')));
  }
}

}  // namespace pei::coverage

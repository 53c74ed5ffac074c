// The process's coverage totals and their append to the shared file.
#include "SuiteCoverage.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "OutputFile.h"

namespace pei {
namespace {

// Totals of every platform of the process, appended to the file once, from
// the process's exit (an atexit handler, not a static destructor: stdout is
// flushed before the append, so nothing the process printed is lost should
// the append fail or wait on the file's lock).
class ProcessTotals {
 public:
  void Add(const std::string& Image, uint32_t Rva, uint32_t Size, uint64_t Count) {
    std::lock_guard<std::mutex> Hold(Lock);
    Counts[{Image, Rva, Size}] += Count;
  }

  // One append of whole lines under an exclusive lock on the file (the
  // tool's output path), so lines of parallel processes never interleave
  // and a failed write leaves none of its part. A file that cannot be
  // written is one line on stderr: coverage must not change how a test ends.
  void Append() {
    const std::string Path = SuiteCoverage::FileFromEnvironment();
    std::string Text;
    {
      std::lock_guard<std::mutex> Hold(Lock);
      if (Path.empty() || Counts.empty()) return;
      for (const auto& [Key, Count] : Counts) {
        const auto& [Image, Rva, Size] = Key;
        char Line[64];
        std::snprintf(Line, sizeof Line, "0x%08X %u %llu ", Rva, Size, static_cast<unsigned long long>(Count));
        Text += Line + EncodeCoverageName(Image) + "\n";
      }
      Counts.clear();
    }
    try {
      AppendWholeRecords(std::string(kCoverageEnvironment) + "=" + Path, Path, Text);
    } catch (const std::exception& E) {
      std::fprintf(stderr, "%s\n", E.what());
    }
  }

 private:
  std::mutex Lock;
  std::map<std::tuple<std::string, uint32_t, uint32_t>, uint64_t> Counts;
};

void AppendAtExit();

// Created with the first platform that counts, never destroyed: platforms
// that are static objects themselves still add to it as they go.
ProcessTotals& Totals() {
  static ProcessTotals* T = [] {
    auto* Created = new ProcessTotals;
    std::atexit(AppendAtExit);
    return Created;
  }();
  return *T;
}

void AppendAtExit() {
  std::fflush(stdout);
  std::fflush(stderr);
  Totals().Append();
}

}  // namespace

std::string EncodeCoverageName(const std::string& Name) {
  std::string Out;
  for (const char C : Name) {
    const auto B = static_cast<unsigned char>(C);
    if (B > 0x20 && B < 0x7F && B != '%') {
      Out.push_back(C);
    } else {
      char Escape[4];
      std::snprintf(Escape, sizeof Escape, "%%%02X", B);
      Out += Escape;
    }
  }
  return Out;
}

std::optional<std::string> DecodeCoverageName(const std::string& Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '%') {
      Out.push_back(Text[I]);
      continue;
    }
    if (I + 2 >= Text.size() || !std::isxdigit(static_cast<unsigned char>(Text[I + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(Text[I + 2])))
      return std::nullopt;
    Out.push_back(static_cast<char>(std::stoi(Text.substr(I + 1, 2), nullptr, 16)));
    I += 2;
  }
  return Out;
}

// The totals are set up before any platform needs them.
SuiteCoverage::SuiteCoverage() { Totals(); }

std::string SuiteCoverage::FileFromEnvironment() {
  const char* Path = std::getenv(kCoverageEnvironment);
  return Path == nullptr ? std::string() : std::string(Path);
}

void SuiteCoverage::Collect(const std::vector<LoadedImageInfo>& Images) const {
  for (const auto& [Block, Count] : Counts) {
    const auto& [Address, Size] = Block;
    for (const LoadedImageInfo& I : Images)
      if (Address >= I.Base && Address - I.Base < I.Size) Totals().Add(I.Name, Address - I.Base, Size, Count);
  }
}

}  // namespace pei

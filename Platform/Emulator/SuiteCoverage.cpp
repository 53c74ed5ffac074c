// The process's coverage totals and their append to the shared file.
#include "SuiteCoverage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <tuple>

namespace pei {
namespace {

// Totals of every platform of the process; written once, when it exits.
class ProcessTotals {
 public:
  ~ProcessTotals() { Append(); }
  void Add(const std::string& Image, uint32_t Rva, uint32_t Size, uint64_t Count) {
    std::lock_guard<std::mutex> Hold(Lock);
    Counts[{Image, Rva, Size}] += Count;
  }

 private:
  // Written by one append under an exclusive lock on the file, so lines of
  // parallel processes never interleave. A file that cannot be written is
  // left alone: coverage must not change how a test ends.
  void Append() {
    const std::string Path = SuiteCoverage::FileFromEnvironment();
    if (Path.empty() || Counts.empty()) return;
    std::string Text;
    for (const auto& [Key, Count] : Counts) {
      const auto& [Image, Rva, Size] = Key;
      char Line[64];
      std::snprintf(Line, sizeof Line, "0x%08X %u %llu ", Rva, Size, static_cast<unsigned long long>(Count));
      Text += Line + EncodeCoverageName(Image) + "\n";
    }
    // The process is ending: a file size limit makes the write fail, not
    // the process end by SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Fd < 0) return;
    if (flock(Fd, LOCK_EX) == 0) {
      for (size_t Done = 0; Done < Text.size();) {
        const ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
        if (N <= 0) break;
        Done += static_cast<size_t>(N);
      }
      flock(Fd, LOCK_UN);
    }
    close(Fd);
  }

  std::mutex Lock;
  std::map<std::tuple<std::string, uint32_t, uint32_t>, uint64_t> Counts;
};

ProcessTotals& Totals() {
  static ProcessTotals T;
  return T;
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

// The totals outlive every platform, even one that is itself a static object.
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

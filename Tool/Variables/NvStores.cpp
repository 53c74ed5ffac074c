#include "NvStores.h"

#include <algorithm>
#include <array>
#include <functional>

#include "ByteOrder.h"
#include "Error.h"
#include "Firmware/FfsFormat.h"
#include "InputFile.h"

namespace pei::vars {

namespace {

constexpr std::array<uint8_t, 4> kFvSignatureBytes{'_', 'F', 'V', 'H'};
constexpr uint64_t kFvSmallestLength = ffs::kFvMinHeaderLength;

std::optional<uint64_t> ParseOffset(const std::string& Text) {
  if (Text.empty() || Text[0] < '0' || Text[0] > '9') return std::nullopt;
  try {
    size_t Used = 0;
    const unsigned long long Value = std::stoull(Text, &Used, Text.starts_with("0x") || Text.starts_with("0X") ? 16 : 10);
    if (Used == Text.size()) return Value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool GuidAt(std::span<const uint8_t> Bytes, uint64_t At, const Guid& G) {
  return At <= Bytes.size() && Bytes.size() - At >= G.Bytes.size() &&
         std::equal(G.Bytes.begin(), G.Bytes.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(At));
}

bool NvVolumeAt(std::span<const uint8_t> Bytes, uint64_t At) {
  return At <= Bytes.size() && Bytes.size() - At >= ffs::kFvSignature + 4 &&
         Get32(Bytes, At + ffs::kFvSignature) == ffs::kFvSignatureValue &&
         GuidAt(Bytes, At + ffs::kFvFileSystemGuid, guids::NvStorageFv);
}

}  // namespace

StoreArgument SplitStoreArgument(const std::string& Text) {
  const size_t At = Text.rfind('@');
  if (At == std::string::npos || At == 0) return {Text, std::nullopt};
  if (auto Offset = ParseOffset(Text.substr(At + 1))) return {Text.substr(0, At), Offset};
  return {Text, std::nullopt};
}

std::vector<uint64_t> FindNvVolumes(std::span<const uint8_t> Bytes, uint64_t From, uint64_t To) {
  std::vector<uint64_t> Found;
  const uint64_t End = std::min<uint64_t>(To, Bytes.size());
  const std::boyer_moore_horspool_searcher Signature(kFvSignatureBytes.begin(), kFvSignatureBytes.end());
  uint64_t At = From;
  while (At + ffs::kFvSignature + 4 <= End) {
    const auto Hit = std::search(Bytes.begin() + static_cast<std::ptrdiff_t>(At + ffs::kFvSignature),
                                 Bytes.begin() + static_cast<std::ptrdiff_t>(End), Signature);
    if (Hit == Bytes.begin() + static_cast<std::ptrdiff_t>(End)) break;
    const uint64_t Volume = static_cast<uint64_t>(Hit - Bytes.begin()) - ffs::kFvSignature;
    if (!NvVolumeAt(Bytes, Volume)) {
      At = Volume + 1;
      continue;
    }
    Found.push_back(Volume);
    const uint64_t Length = Get64(Bytes, Volume + ffs::kFvLength);
    At = Length >= kFvSmallestLength && Length <= End - Volume ? Volume + Length : Volume + 1;
  }
  return Found;
}

std::vector<ParsedVariableStore> ParseAllStores(std::span<const uint8_t> Bytes, const std::string& Name) {
  const auto Volumes = FindNvVolumes(Bytes);
  if (Volumes.empty()) return {ParseVariableStoreImage(Bytes, Name)};
  std::vector<ParsedVariableStore> Stores;
  for (uint64_t Volume : Volumes) Stores.push_back(ParseVariableStoreAt(Bytes, Name, Volume));
  return Stores;
}

ChosenStore ReadChosenStore(const std::string& Argument) {
  const StoreArgument Arg = SplitStoreArgument(Argument);
  ChosenStore Chosen;
  Chosen.Bytes = ReadInputFile(Arg.Path, InputKind::Firmware);
  const auto Volumes = FindNvVolumes(Chosen.Bytes);
  Chosen.Count = std::max<size_t>(Volumes.size(), 1);
  if (Arg.Offset)
    Chosen.Store = ParseVariableStoreAt(Chosen.Bytes, Arg.Path, *Arg.Offset);
  else if (Volumes.empty())
    Chosen.Store = ParseVariableStoreImage(Chosen.Bytes, Arg.Path);
  else
    Chosen.Store = ParseVariableStoreAt(Chosen.Bytes, Arg.Path, Volumes.front());
  return Chosen;
}

std::string DescribeStorePlace(const ParsedVariableStore& Store) {
  const std::string Format = Store.Authenticated ? "authenticated" : "normal";
  if (!Store.InNvFv) return "bare store at " + Hex(Store.StoreOffset) + " (" + Format + " format)";
  return "NV-storage volume at " + Hex(Store.FvOffset) + " (" + Format + " format, store at " + Hex(Store.StoreOffset) +
         ")";
}

}  // namespace pei::vars

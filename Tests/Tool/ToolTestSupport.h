// Helpers of the tool's tests: a scratch directory and a fake guest memory.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "StatusCodeRecord.h"

namespace pei::testing {

// A file under the test's temporary directory, removed with the object.
class TempFile {
 public:
  // Creates the file, or empties an existing one, then writes Bytes. Name goes into the path as
  // given, so two objects alive together need different names.
  explicit TempFile(const std::string& Name, std::span<const uint8_t> Bytes = {})
      : Path((std::filesystem::path(::testing::TempDir()) / Name).string()) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }
  ~TempFile() {
    std::error_code Ec;
    std::filesystem::remove(Path, Ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::vector<uint8_t> Read() const {
    std::ifstream In(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  }
  const std::string Path;
};

// Guest memory made of a few regions; anything else reads as unmapped.
class FakeGuestMemory {
 public:
  void Map(uint32_t Address, std::vector<uint8_t> Bytes) { Regions[Address] = std::move(Bytes); }
  void MapString(uint32_t Address, const std::string& Text) {
    std::vector<uint8_t> Bytes(Text.begin(), Text.end());
    Bytes.push_back(0);
    Map(Address, Bytes);
  }
  // The reader keeps a pointer to this object, so the object must outlive it; regions mapped later
  // are seen too.
  GuestMemoryReader Reader() const {
    return [this](uint32_t Address, void* Out, size_t Length) {
      for (const auto& [Base, Bytes] : Regions) {
        // A read must fit inside one region, and the subtractions avoid a sum that could wrap at
        // the top of the address space. With 16 bytes at 0x1000, reading 8 from 0x1008 succeeds
        // and reading 9 fails.
        if (Address >= Base && Address - Base <= Bytes.size() && Length <= Bytes.size() - (Address - Base)) {
          std::copy_n(Bytes.begin() + (Address - Base), Length, static_cast<uint8_t*>(Out));
          return true;
        }
      }
      return false;
    };
  }

 private:
  std::map<uint32_t, std::vector<uint8_t>> Regions;
};

// Low byte first: 0x1234 with Width 2 appends 34 12. Width may be at most 8, as shifting a 64-bit
// value by 64 is undefined.
inline void AppendLe(std::vector<uint8_t>& Out, uint64_t Value, size_t Width) {
  for (size_t I = 0; I < Width; ++I) Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

}  // namespace pei::testing

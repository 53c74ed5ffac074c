// The shipped image runs in place from flash: it may hold code, read-only
// data and relocations, and nothing else — no writable section and no global
// constructor. Read straight from the PE headers and the map, independently
// of the platform's own image loader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kScnMemWrite = 0x80000000u;
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

template <typename T>
T At(const std::vector<uint8_t>& Bytes, size_t Offset) {
  T Value{};
  if (Offset + sizeof(T) <= Bytes.size()) std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

struct Section {
  std::string Name;
  uint32_t Characteristics;
};

struct PeHeaders {
  uint16_t Machine = 0;
  uint16_t Subsystem = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t RelocationSize = 0;
  uint32_t TimeDateStamp = 0;
  uint32_t DebugDirectorySize = 0;
  std::vector<Section> Sections;
};

PeHeaders ReadHeaders(const std::vector<uint8_t>& File) {
  PeHeaders H;
  uint32_t Pe = At<uint32_t>(File, 0x3C);
  EXPECT_EQ(At<uint32_t>(File, Pe), 0x00004550u) << "PE signature";
  H.Machine = At<uint16_t>(File, Pe + 4);
  H.TimeDateStamp = At<uint32_t>(File, Pe + 8);
  uint16_t SectionCount = At<uint16_t>(File, Pe + 6);
  uint16_t OptionalSize = At<uint16_t>(File, Pe + 20);
  uint32_t Optional = Pe + 24;
  EXPECT_EQ(At<uint16_t>(File, Optional), 0x10Bu) << "PE32 optional header";
  H.SectionAlignment = At<uint32_t>(File, Optional + 32);
  H.FileAlignment = At<uint32_t>(File, Optional + 36);
  H.Subsystem = At<uint16_t>(File, Optional + 68);
  H.RelocationSize = At<uint32_t>(File, Optional + 96 + 5 * 8 + 4);
  H.DebugDirectorySize = At<uint32_t>(File, Optional + 96 + 6 * 8 + 4);
  uint32_t Table = Optional + OptionalSize;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    uint32_t Header = Table + Index * 40u;
    std::string Name(reinterpret_cast<const char*>(File.data() + Header), 8);
    Name = Name.c_str();
    H.Sections.push_back({Name, At<uint32_t>(File, Header + 36)});
  }
  return H;
}

class ShippedImage : public ::testing::Test {
 protected:
  std::vector<uint8_t> File = ReadFile(PEI_BUILD_DIR "/ErrorLevelPei.efi");
  PeHeaders Headers = ReadHeaders(File);
};

TEST_F(ShippedImage, IsAnIa32BootServiceDriverWithRelocationsAndAlignment32) {
  ASSERT_FALSE(File.empty());
  EXPECT_EQ(Headers.Machine, kMachineI386);
  EXPECT_EQ(Headers.Subsystem, kSubsystemEfiBootServiceDriver);
  EXPECT_EQ(Headers.SectionAlignment, 32u);
  EXPECT_EQ(Headers.FileAlignment, 32u);
  EXPECT_GT(Headers.RelocationSize, 0u) << "base relocations are kept so the image can be rebased to flash";
}

// Flash bytes are scarce: the header timestamp is a fixed 0 rather than a
// hash that needs a debug directory to carry it.
TEST_F(ShippedImage, HasAFixedTimestampAndNoDebugDirectory) {
  EXPECT_EQ(Headers.TimeDateStamp, 0u);
  EXPECT_EQ(Headers.DebugDirectorySize, 0u);
}

TEST_F(ShippedImage, HoldsOnlyCodeReadOnlyDataAndRelocations) {
  const std::set<std::string> Allowed = {".text", ".rdata", ".reloc"};
  ASSERT_FALSE(Headers.Sections.empty());
  for (const Section& S : Headers.Sections) {
    EXPECT_TRUE(Allowed.count(S.Name)) << "unexpected section " << S.Name;
    EXPECT_EQ(S.Characteristics & kScnMemWrite, 0u) << "writable section " << S.Name;
  }
}

TEST_F(ShippedImage, HasNoGlobalConstructors) {
  std::ifstream In(PEI_BUILD_DIR "/ErrorLevelPei.map");
  std::string Map{std::istreambuf_iterator<char>(In), {}};
  ASSERT_FALSE(Map.empty());
  // Dynamic initializers and exit-time destructors (MSVC decoration), and the
  // CRT's initializer tables.
  EXPECT_EQ(Map.find("??__E"), std::string::npos);
  EXPECT_EQ(Map.find("??__F"), std::string::npos);
  EXPECT_EQ(Map.find(".CRT"), std::string::npos);
  EXPECT_EQ(Map.find("_tls"), std::string::npos);
}

}  // namespace

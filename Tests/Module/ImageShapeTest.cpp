// The shipped image runs in place from flash: it may hold code, read-only
// data and relocations, and nothing else — no writable section and no global
// constructor. Read straight from the PE headers and the map, independently
// of the platform's own image loader.
#include <gtest/gtest.h>

#include <algorithm>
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

// Every GUID the module uses lies once in its read-only data, however many
// source files name it (EFI_GUID layout: the first three fields little-endian).
struct ModuleGuid {
  const char* Name;
  uint8_t Bytes[16];
};

const ModuleGuid kModuleGuids[] = {
    {"ReadOnlyVariable2Ppi", {0xF5, 0x6E, 0xB8, 0x2A, 0xB5, 0xEC, 0x34, 0x41, 0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}},
    {"DebugMessageConfig", {0x73, 0xAE, 0x1A, 0x09, 0x75, 0x6D, 0x9E, 0x47, 0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}},
    {"DebugSwitchHob", {0x47, 0x1B, 0x27, 0x31, 0x95, 0x5E, 0x7C, 0x43, 0xA5, 0x00, 0x48, 0x23, 0x2F, 0x26, 0x0E, 0x88}},
    {"StatusCodeDataTypeDebug", {0x46, 0x92, 0x4E, 0x9A, 0x53, 0xD5, 0xD5, 0x11, 0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}},
    {"StatusCodeSpecificData", {0xBD, 0x84, 0x59, 0x33, 0x05, 0xE8, 0x9A, 0x40, 0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}},
};

class GuidInImage : public ShippedImage, public ::testing::WithParamInterface<ModuleGuid> {};

TEST_P(GuidInImage, IsStoredOnce) {
  const uint8_t* Begin = GetParam().Bytes;
  const uint8_t* End = Begin + sizeof(GetParam().Bytes);
  size_t Copies = 0;
  for (auto It = File.begin(); (It = std::search(It, File.end(), Begin, End)) != File.end(); ++It) Copies++;
  EXPECT_EQ(Copies, 1u);
}

INSTANTIATE_TEST_SUITE_P(ModuleGuids, GuidInImage, ::testing::ValuesIn(kModuleGuids),
                         [](const ::testing::TestParamInfo<ModuleGuid>& Info) { return std::string(Info.param.Name); });

}  // namespace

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
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  std::vector<uint8_t> Bytes;  // the first VirtualSize bytes of its raw data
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
  // Names longer than 8 bytes are "/<offset>" into the string table behind
  // the COFF symbols (the debug image's ".debug_*" sections).
  uint32_t Strings = At<uint32_t>(File, Pe + 12) + At<uint32_t>(File, Pe + 16) * 18u;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    uint32_t Header = Table + Index * 40u;
    std::string Name(reinterpret_cast<const char*>(File.data() + Header), 8);
    Name = Name.c_str();
    if (Name.size() > 1 && Name[0] == '/' && Strings + std::stoul(Name.substr(1)) < File.size())
      Name = reinterpret_cast<const char*>(File.data() + Strings + std::stoul(Name.substr(1)));
    uint32_t Size = At<uint32_t>(File, Header + 8);
    uint32_t Raw = At<uint32_t>(File, Header + 20);
    std::vector<uint8_t> Bytes;
    if (uint64_t(Raw) + Size <= File.size()) Bytes.assign(File.begin() + Raw, File.begin() + Raw + Size);
    H.Sections.push_back({Name, At<uint32_t>(File, Header + 36), At<uint32_t>(File, Header + 12), Size, Bytes});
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

// The debug companion carries DWARF for the very bytes that run: the shipped
// image's code and read-only data, at the same RVAs, so an address of the
// running image means the same instruction in both.
class DebugImage : public ShippedImage {
 protected:
  std::vector<uint8_t> DebugFile = ReadFile(PEI_BUILD_DIR "/ErrorLevelPei.debug.efi");
  PeHeaders Debug = ReadHeaders(DebugFile);

  const Section* Find(const PeHeaders& H, const std::string& Name) {
    for (const Section& S : H.Sections)
      if (S.Name == Name) return &S;
    return nullptr;
  }
};

TEST_F(DebugImage, HoldsTheShippedCodeAndReadOnlyDataAtTheirRvas) {
  for (const char* Name : {".text", ".rdata"}) {
    const Section* Shipped = Find(Headers, Name);
    const Section* Companion = Find(Debug, Name);
    ASSERT_TRUE(Shipped && Companion) << Name;
    EXPECT_EQ(Companion->VirtualAddress, Shipped->VirtualAddress) << Name;
    EXPECT_EQ(Companion->VirtualSize, Shipped->VirtualSize) << Name;
    EXPECT_TRUE(Companion->Bytes == Shipped->Bytes) << Name << " bytes differ";
  }
}

TEST_F(DebugImage, CarriesDwarfInfoLinesAndNames) {
  for (const char* Name : {".debug_info", ".debug_abbrev", ".debug_line", ".debug_str"}) {
    const Section* S = Find(Debug, Name);
    ASSERT_TRUE(S) << "no " << Name;
    EXPECT_FALSE(S->Bytes.empty()) << Name;
  }
}

// Both addr2line programs read the PE32 image's DWARF: the notification's
// map address gives its name and its source line in the module's file.
class DebugImageSymbolizer : public ::testing::TestWithParam<const char*> {};

TEST_P(DebugImageSymbolizer, NamesTheNotificationAndItsSourceLine) {
  std::ifstream In(PEI_BUILD_DIR "/ErrorLevelPei.map");
  std::string Map{std::istreambuf_iterator<char>(In), {}};
  std::smatch Match;
  ASSERT_TRUE(std::regex_search(Map, Match, std::regex(R"(_OnReadOnlyVariableReady\s+([0-9a-fA-F]+))")));
  std::string Command = std::string(GetParam()) + " -f -C -e " PEI_BUILD_DIR "/ErrorLevelPei.debug.efi 0x" +
                        Match[1].str() + " 2>&1";
  std::string Output;
  if (FILE* Pipe = popen(Command.c_str(), "r")) {
    char Buffer[512];
    while (fgets(Buffer, sizeof Buffer, Pipe)) Output += Buffer;
    pclose(Pipe);
  }
  EXPECT_NE(Output.find("OnReadOnlyVariableReady"), std::string::npos) << Output;
  EXPECT_TRUE(std::regex_search(Output, std::regex(R"(ErrorLevelPei/ErrorLevelPei\.cpp:[1-9][0-9]*)"))) << Output;
}

INSTANTIATE_TEST_SUITE_P(Tools, DebugImageSymbolizer, ::testing::Values(PEI_LLVM_ADDR2LINE, PEI_ADDR2LINE),
                         [](const auto& Info) { return Info.index == 0 ? "LlvmAddr2line" : "BinutilsAddr2line"; });

}  // namespace

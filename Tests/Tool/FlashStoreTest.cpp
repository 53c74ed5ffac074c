// Whole flash images through the built tool: a table of layouts (no
// descriptor at 1, 8 and 16 MiB; descriptor images of 8, 16 and 32 MiB with
// the BIOS region at the top and below it; two NV volumes; an NV volume
// outside the BIOS region; none), each with the module's volume and
// DebugMessageConfig stores made by hand. `run` says where the image lies and
// which store it serves, and the module reports the HobErrorLevel of that
// store; `vars` lists every NV volume. UEFIExtract reads the same layout.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "Firmware/FirmwareVolume.h"
#include "HandFlash.h"
#include "ToolRunner.h"

namespace pei::testing {
namespace {

using hand::Bytes;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t k4GiB = uint64_t(1) << 32;
constexpr size_t kNvLength = 0x10000;

const Bytes& ModuleFfs() {
  static const Bytes B = [] {
    std::ifstream In(std::string(PEI_BUILD_DIR) + "/ErrorLevelPei.ffs", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(In), {});
  }();
  return B;
}

void WriteFile(const std::string& Path, const Bytes& B) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(B.data()), static_cast<std::streamsize>(B.size()));
}

struct Region {
  uint64_t Base, End;
};

// An NV volume at Offset holding an older, deleted DebugMessageConfig and the
// live one with Preset.
struct NvSpec {
  uint64_t Offset;
  bool Authenticated;
  uint8_t Preset;
};

struct Layout {
  const char* Name;
  uint64_t Size;
  std::optional<Region> Bios;
  uint64_t Module;            // offset of the module's volume
  std::vector<NvSpec> Stores;  // in dump order
  int Served;                 // index of the store `run` serves; -1: none
  std::string Hob;            // the ErrorLevel HOB line it reports
};

uint64_t MappedFrom(const Layout& L) { return L.Bios ? L.Bios->Base : 0; }
uint64_t MappedTo(const Layout& L) { return L.Bios ? L.Bios->End : L.Size; }
uint64_t Origin(const Layout& L) { return k4GiB - MappedTo(L); }

// The file offset of each store's live DebugMessageConfig.
struct Built {
  Bytes Image;
  std::vector<size_t> Live;
};

Built Build(const Layout& L) {
  Built B{Bytes(L.Size, 0xFF), {}};
  if (L.Bios) hand::Put(B.Image, 0, hand::Descriptor(L.Size, L.Bios->Base, L.Bios->End));
  hand::Put(B.Image, L.Module, BuildFirmwareVolume({{"module", ModuleFfs()}}, static_cast<uint32_t>(Origin(L) + L.Module)));
  for (const NvSpec& S : L.Stores) {
    std::vector<size_t> Offsets;
    hand::Put(B.Image, S.Offset,
              hand::NvVolume(S.Authenticated, kNvLength, {hand::Config(0, hand::kDeleted), hand::Config(S.Preset), hand::Lang()},
                             &Offsets));
    B.Live.push_back(S.Offset + Offsets[1]);
  }
  return B;
}

std::string HexText(uint64_t V) {
  char T[24];
  std::snprintf(T, sizeof T, "0x%llX", static_cast<unsigned long long>(V));
  return T;
}
std::string Hex8(uint64_t V) {
  char T[24];
  std::snprintf(T, sizeof T, "0x%08llX", static_cast<unsigned long long>(V));
  return T;
}

std::string HexByte(uint8_t V) {
  char T[4];
  std::snprintf(T, sizeof T, "%02x", V);
  return T;
}

class FlashStore : public ::testing::TestWithParam<Layout> {
 protected:
  ScratchDir Dir{"flash-store"};
};

constexpr const char* kDefaultHob = "ErrorLevel HOB: 0x8800004F = INFO|ERROR|WARN|";
constexpr const char* kInfoHob = "ErrorLevel HOB: 0x00000040 = INFO\n";
constexpr const char* kErrorHob = "ErrorLevel HOB: 0x80000000 = ERROR\n";
constexpr const char* kWarnHob = "ErrorLevel HOB: 0x00000002 = WARN\n";

TEST_P(FlashStore, RunServesTheImagesOwnStoreAndSaysWhichOne) {
  const Layout& L = GetParam();
  const Built B = Build(L);
  const std::string Path = Dir / "flash.bin";
  WriteFile(Path, B.Image);
  const ToolRun R = RunTool({"run", Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("image: " + Path + " (flash image at " + Hex8(Origin(L) + MappedFrom(L)) + ")\n"), std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find("flash: dump offsets " + HexText(MappedFrom(L)) + ".." + HexText(MappedTo(L) - 1) + " at " +
                       Hex8(Origin(L) + MappedFrom(L)) + "..0xFFFFFFFF ("),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find(L.Hob), std::string::npos) << R.Out;
  if (L.Served < 0) {
    EXPECT_NE(R.Out.find("variable: built-in default (the image holds no NV-storage volume)"), std::string::npos) << R.Out;
    return;
  }
  const NvSpec& S = L.Stores[L.Served];
  const std::string Line = "variable: the image's own store, NV-storage volume at " + HexText(S.Offset) + " (" +
                           (S.Authenticated ? "authenticated" : "normal") + " format, store at " +
                           HexText(S.Offset + hand::kNvHeaderLength) + ")";
  EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
  EXPECT_NE(R.Out.find("DebugMessageConfig live at " + HexText(B.Live[L.Served]) + " (added), 23 bytes"), std::string::npos)
      << R.Out;
  size_t InMap = 0;
  for (const NvSpec& N : L.Stores) InMap += N.Offset >= MappedFrom(L) && N.Offset < MappedTo(L);
  const bool SaysCount = R.Out.find("the first of " + std::to_string(InMap) + " NV-storage volumes (--varstore " + Path +
                                    "@OFFSET picks another)") != std::string::npos;
  EXPECT_EQ(SaysCount, InMap > 1) << R.Out;
}

TEST_P(FlashStore, VarsListsEveryNvVolume) {
  const Layout& L = GetParam();
  const Built B = Build(L);
  const std::string Path = Dir / "flash.bin";
  WriteFile(Path, B.Image);
  const ToolRun R = RunTool({"vars", Path});
  if (L.Stores.empty()) {
    EXPECT_EQ(R.ExitCode, 2) << R.Out;
    return;
  }
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  size_t At = 0;
  for (size_t I = 0; I < L.Stores.size(); ++I) {
    const NvSpec& S = L.Stores[I];
    const std::string Head = "NV-storage volume at " + HexText(S.Offset) + ", variable store at " +
                             HexText(S.Offset + hand::kNvHeaderLength) + ": " +
                             (S.Authenticated ? "authenticated" : "normal") + " format, 0xFFB8 bytes, 3 variables\n";
    const size_t Found = R.Out.find(Head, At);
    ASSERT_NE(Found, std::string::npos) << Head << R.Out;
    At = Found + Head.size();
    char Live[32];
    std::snprintf(Live, sizeof Live, "0x%08zX  added", B.Live[I]);
    EXPECT_NE(R.Out.find(Live, At), std::string::npos) << Live << "\n" << R.Out;
  }
  // FILE@OFFSET: that store alone.
  const ToolRun One = RunTool({"vars", Path + "@" + HexText(L.Stores.back().Offset)});
  ASSERT_EQ(One.ExitCode, 0) << One.Err;
  EXPECT_EQ(One.Out.find("NV-storage volume at "), One.Out.rfind("NV-storage volume at ")) << One.Out;
  EXPECT_EQ(One.Out.find("NV-storage volume at " + HexText(L.Stores.back().Offset) + ","), 0u) << One.Out;
}

// `vars --json`: the same stores as one document, each variable with its state and data.
TEST_P(FlashStore, VarsJsonListsEveryNvVolume) {
  const Layout& L = GetParam();
  const Built B = Build(L);
  const std::string Path = Dir / "flash.bin";
  WriteFile(Path, B.Image);
  const ToolRun R = RunTool({"vars", "--json", Path});
  const auto Doc = nlohmann::json::parse(R.Out);
  if (L.Stores.empty()) {  // the refusal, as the document
    EXPECT_EQ(R.ExitCode, 2);
    EXPECT_EQ(R.Err, "pei-emu: error: " + Doc["error"]["message"].get<std::string>() + "\n");
    return;
  }
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(Doc["path"], Path);
  ASSERT_EQ(Doc["stores"].size(), L.Stores.size());
  for (size_t I = 0; I < L.Stores.size(); ++I) {
    SCOPED_TRACE(I);
    const auto& Store = Doc["stores"][I];
    EXPECT_EQ(Store["nvVolumeOffset"], L.Stores[I].Offset);
    EXPECT_EQ(Store["storeOffset"], L.Stores[I].Offset + hand::kNvHeaderLength);
    EXPECT_EQ(Store["format"], L.Stores[I].Authenticated ? "authenticated" : "normal");
    EXPECT_EQ(Store["size"], 0xFFB8);
    const auto& Vars = Store["variables"];
    ASSERT_EQ(Vars.size(), 3u);
    const char* States[] = {"deleted", "added", "added"};
    const bool Live[] = {false, true, true};
    for (size_t J = 0; J < 3; ++J) {
      EXPECT_EQ(Vars[J]["state"], States[J]) << J;
      EXPECT_EQ(Vars[J]["live"], Live[J]) << J;
    }
    EXPECT_EQ(Vars[1]["offset"], B.Live[I]);
    EXPECT_EQ(Vars[1]["name"], "DebugMessageConfig");
    EXPECT_EQ(Vars[1]["guid"], "091AAE73-6D75-479E-8D16-8E38D8C858C6");
    EXPECT_EQ(Vars[1]["attributes"], 7);
    EXPECT_EQ(Vars[1]["attributeNames"], "NV|BS|RT");
    EXPECT_EQ(Vars[1]["size"], 23);
    EXPECT_EQ(Vars[1]["data"].get<std::string>().substr(0, 3), HexByte(L.Stores[I].Preset) + " ");
    EXPECT_EQ(Vars[2]["name"], "PlatformLang");
    EXPECT_EQ(Vars[2]["data"], "65 6e 00");
  }
}

#ifdef PEI_UEFI_EXTRACT
// An independent reader sees the layout as it was meant: the BIOS region
// where the descriptor puts it, each volume at its offset.
TEST_P(FlashStore, UefiExtractSeesTheSameLayout) {
  const Layout& L = GetParam();
  for (const NvSpec& S : L.Stores)
    if (S.Offset < MappedFrom(L)) GTEST_SKIP() << "UEFIExtract gives up on a management-engine region holding a volume";
  const std::string Path = Dir / "flash.bin";
  WriteFile(Path, Build(L).Image);
  const std::string Report = Path + ".report.txt";
  ASSERT_EQ(std::system(("cd '" + Dir.Path + "' && '" PEI_UEFI_EXTRACT "' flash.bin report >/dev/null 2>&1").c_str()), 0);
  const std::string Text = ReadText(Report);
  auto Row = [](const std::string& Type, const std::string& Subtype, uint64_t Base, uint64_t Size) {
    char T[128];
    std::snprintf(T, sizeof T, " %-16s| %-22s| %08llX | %08llX |", Type.c_str(), Subtype.c_str(),
                  static_cast<unsigned long long>(Base), static_cast<unsigned long long>(Size));
    return std::string(T);
  };
  if (L.Bios)
    EXPECT_NE(Text.find(Row("Region", "BIOS", L.Bios->Base, L.Bios->End - L.Bios->Base)), std::string::npos) << Text;
  for (const NvSpec& S : L.Stores)
    EXPECT_NE(Text.find(Row("Volume", "NVRAM", S.Offset, kNvLength)), std::string::npos) << S.Offset << "\n" << Text;
  EXPECT_NE(Text.find(Row("Volume", "FFSv2", L.Module, 0x2000)), std::string::npos) << Text;
}
#endif

// Store offsets inside the mapped part and at its edges.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FlashStore,
    ::testing::Values(
        Layout{"NoDescriptor1MiB", kMiB, {}, 0xF0000, {{0, false, 2}}, 0, kErrorHob},
        Layout{"NoDescriptor8MiB", 8 * kMiB, {}, 0x7F0000, {{0x7C0000, true, 1}}, 0, kInfoHob},
        Layout{"NoDescriptor16MiB", 16 * kMiB, {}, 0xFF0000, {{0x10000, false, 3}}, 0, kWarnHob},
        Layout{"Descriptor8MiBBiosAtTheTop", 8 * kMiB, Region{0x200000, 8 * kMiB}, 0x7F0000, {{0x200000, false, 2}}, 0,
               kErrorHob},
        Layout{"Descriptor16MiBBiosAtTheTop", 16 * kMiB, Region{0x800000, 16 * kMiB}, 0xFF0000, {{0x800000, true, 3}}, 0,
               kWarnHob},
        Layout{"Descriptor32MiBBiosAtTheTop", 32 * kMiB, Region{16 * kMiB, 32 * kMiB}, 0x1FF0000,
               {{0x1800000, false, 1}}, 0, kInfoHob},
        Layout{"Descriptor16MiBBiosBelowTheTop", 16 * kMiB, Region{0x400000, 0xC00000}, 0xBF0000, {{0x400000, true, 2}}, 0,
               kErrorHob},
        Layout{"Descriptor32MiBBiosBelowTheTop", 32 * kMiB, Region{0x1000000, 0x1800000}, 0x17F0000,
               {{0x1000000, false, 3}}, 0, kWarnHob},
        Layout{"TwoNvVolumes", 8 * kMiB, Region{0x400000, 8 * kMiB}, 0x7F0000, {{0x400000, false, 1}, {0x410000, false, 3}},
               0, kInfoHob},
        // The first NV volume lies in the management-engine region, which the processor does not see.
        Layout{"NvVolumeOutsideTheBiosRegion", 8 * kMiB, Region{0x400000, 8 * kMiB}, 0x7F0000,
               {{0x100000, true, 1}, {0x400000, false, 2}}, 1, kErrorHob},
        Layout{"NoNvVolume", kMiB, {}, 0xF0000, {}, -1, kDefaultHob}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --varstore FILE@OFFSET picks the second of two volumes.
TEST(FlashStorePick, VarstoreAtAnOffsetServesThatStore) {
  ScratchDir Dir("flash-store-pick");
  const Layout L{"", 8 * kMiB, Region{0x400000, 8 * kMiB}, 0x7F0000, {{0x400000, false, 1}, {0x410000, true, 3}}, 0, ""};
  const Built B = Build(L);
  const std::string Path = Dir / "flash.bin";
  WriteFile(Path, B.Image);
  const ToolRun R = RunTool({"run", Path, "--varstore", Path + "@0x410000"});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("variable: --varstore " + Path + "@0x410000: NV-storage volume at 0x410000 (authenticated "
                       "format, store at 0x410048): DebugMessageConfig live at " + HexText(B.Live[1])),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find(kWarnHob), std::string::npos) << R.Out;
  // A variable option wins over the image's own store.
  const ToolRun Preset = RunTool({"run", Path, "--preset", "2"});
  EXPECT_NE(Preset.Out.find("variable: --preset 2: "), std::string::npos) << Preset.Out;
  EXPECT_NE(Preset.Out.find(kErrorHob), std::string::npos) << Preset.Out;
  // And a place where no store lies is one line.
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"run", Path, "--varstore", Path + "@0x420000"}),
                               "offset 0x420000: neither an NV-storage volume"));
}

// The run's JSON document carries the mapping.
TEST(FlashStorePick, JsonCarriesTheMapping) {
  ScratchDir Dir("flash-store-json");
  const Layout L{"", 16 * kMiB, Region{0x400000, 0xC00000}, 0xBF0000, {{0x400000, true, 2}}, 0, ""};
  const std::string Path = Dir / "flash.bin";
  WriteFile(Path, Build(L).Image);
  const ToolRun R = RunTool({"run", "--json", Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto Doc = nlohmann::json::parse(R.Out);
  const auto& Mapping = Doc["input"]["mapping"];
  EXPECT_EQ(Mapping["dumpOffset"], 0x400000);
  EXPECT_EQ(Mapping["size"], 0x800000);
  EXPECT_EQ(Mapping["address"], 0xFF800000u);
  EXPECT_EQ(Mapping["how"], "flash descriptor: BIOS region 0x400000..0xBFFFFF");
  EXPECT_EQ(Doc["input"]["flashBase"], 0xFF800000u);
  EXPECT_EQ(Doc["errorLevelHobs"][0]["mask"], 0x80000000u);
}

// A flash image whose own store does not parse: one line, naming the way around.
TEST(FlashStorePick, AnUnsoundOwnStoreIsRefused) {
  ScratchDir Dir("flash-store-unsound");
  const Layout L{"", kMiB, {}, 0xF0000, {{0, false, 2}}, 0, ""};
  Bytes Image = Build(L).Image;
  Image[hand::kNvHeaderLength + 0x15] = 0xFC;  // the store header's State
  const std::string Path = Dir / "flash.bin";
  WriteFile(Path, Image);
  const ToolRun R = RunTool({"run", Path});
  EXPECT_TRUE(IsOneLineRefusal(R, "variable store State 0xFC is not 0xFE (healthy) (the image's own store; a variable "
                                  "option such as --varstore or --no-variable runs without it)"));
  EXPECT_EQ(RunTool({"run", Path, "--no-variable"}).ExitCode, 0);
}

// The issue's image: its volume, linked for 0xFFF00000, lies at 0xFE000 of 1 MiB.
TEST(FlashStorePick, AMisplacedVolumeIsBadInput) {
  ScratchDir Dir("flash-store-misplaced");
  Bytes Image(kMiB, 0xFF);
  hand::Put(Image, 0xFE000, BuildFirmwareVolume({{"module", ModuleFfs()}}, 0xFFF00000));
  const std::string Path = Dir / "flash.bin";
  WriteFile(Path, Image);
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"run", Path}), "offset 0xFE000: volume linked for 0xFFF00000 (by its image at "
                                                        "offset 0xFE148) lies at 0xFFFFE000 on the map"));
  // 32 MiB without a descriptor: refused, then mapped as --flash-base says.
  Bytes Big(32 * kMiB, 0xFF);
  hand::Put(Big, 0x1FF0000, BuildFirmwareVolume({{"module", ModuleFfs()}}, 0xFFFF0000));
  WriteFile(Path, Big);
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"run", Path}), "--flash-base 0xFE000000 maps its top 16 MiB there"));
  const ToolRun R = RunTool({"run", "--flash-base", "0xFE000000", Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("flash: dump offsets 0x1000000..0x1FFFFFF at 0xFF000000..0xFFFFFFFF (--flash-base 0xFE000000)"),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find(kDefaultHob), std::string::npos) << R.Out;
}

}  // namespace
}  // namespace pei::testing

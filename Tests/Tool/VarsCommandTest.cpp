// `vars set`, `vars delete` and `config encode --varstore` from the command
// line, on a descriptor flash image and on a bare store made by hand, in
// both formats: the copy written is read back by `vars`, by `run` (the
// module reports the new HobErrorLevel), by the test's own reader and by
// UEFIExtract; the input is never touched; every refusal is one line.
// And `config decode --json`, what the record says as one document.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Firmware/FirmwareVolume.h"
#include "HandFlash.h"
#include "ToolRunner.h"

namespace pei::testing {
namespace {

using hand::Bytes;
// The images built here are 8 of these. The type is 64-bit, so the sizes and offsets derived from
// it are computed in 64 bits.
constexpr uint64_t kMiB = 1 << 20;
constexpr size_t kNvAt = 0x200000;  // the NV volume, at the BIOS region's start
constexpr size_t kNvLength = 0x10000;
// The store follows the volume's header directly. The tests' own reader takes this file offset,
// while the tool has to find the store by itself from the volume at 0x200000.
constexpr size_t kStoreAt = kNvAt + hand::kNvHeaderLength;
constexpr const char* kConfigGuidText = "091AAE73-6D75-479E-8D16-8E38D8C858C6";

// Yields an empty vector when the file cannot be opened, so a missing output shows up as a failed
// comparison or a store that is not found rather than as an error here.
Bytes ReadBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), {});
}
// The stream is flushed and closed on return, so a tool process started next sees the whole file.
// Binary mode keeps every byte as it is.
void WriteBytes(const std::string& Path, const Bytes& B) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(B.data()), static_cast<std::streamsize>(B.size()));
}

// 8 MiB with a descriptor, the BIOS region the top 6 MiB: the NV volume at
// its start holding Vars, the module's volume at its top.
Bytes FlashImage(bool Authenticated, const std::vector<hand::HandVariable>& Vars, size_t NvLength = kNvLength) {
  // Erased flash reads as 0xFF, so everything not overlaid below looks like unused space.
  Bytes B(8 * kMiB, 0xFF);
  hand::Put(B, 0, hand::Descriptor(B.size(), 0x200000, B.size()));
  hand::Put(B, kNvAt, hand::NvVolume(Authenticated, NvLength, Vars));
  // The address is where this volume appears when the flash is mapped to end at 4 GiB: 0x100000000
  // - 0x800000 + 0x7F0000 = 0xFFFF0000. Offset and address have to change together if the image
  // size or the volume's place changes.
  hand::Put(B, 0x7F0000, BuildFirmwareVolume({{"module", ReadBytes(std::string(PEI_BUILD_DIR) + "/ErrorLevelPei.ffs")}},
                                             0xFFFF0000));
  return B;
}

// Name becomes the suffix of the generated test names, so it may hold letters, digits and
// underscores only. Authenticated picks the layout of the variable headers.
struct Format {
  const char* Name;
  bool Authenticated;
};

// Each test runs once per store format with a fixture of its own. Dir has to stay declared before
// In and Out, because their initialisers use it and members are initialised in declaration order.
class VarsWrite : public ::testing::TestWithParam<Format> {
 protected:
  ScratchDir Dir{"vars-write"};
  std::string In = Dir / "in.bin", Out = Dir / "out.bin";
};

// No attributes are passed, so the tool has to settle them by itself; the set test below expects
// the result to be 7, which is NV|BS|RT.
std::vector<std::string> SetConfig(const std::string& In, const std::string& Hex, const std::string& Out) {
  return {"vars", "set", In, "--name", "DebugMessageConfig", "--guid", kConfigGuidText, "--data", Hex, "--out", Out};
}

TEST_P(VarsWrite, SetIsReadBackByVarsRunAndAnIndependentReader) {
  // The deleted copy comes first, so a tool that takes the first instance of the right name
  // without looking at its state would change the wrong one. PlatformLang stands behind as an
  // unrelated variable that has to survive.
  const Bytes Image = FlashImage(GetParam().Authenticated, {hand::Config(0, hand::kDeleted), hand::Config(1), hand::Lang()});
  WriteBytes(In, Image);
  // Read before the tool runs, because its FreeOffset is where the new instance must land.
  const auto Before = *hand::ReadStoreAt(Image, kStoreAt);
  const ToolRun R = RunTool(SetConfig(In, "02000000000000000000000000000000000000000000", Out));
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("store: NV-storage volume at 0x200000"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("wrote 8388608 bytes to " + Out), std::string::npos) << R.Out;
  EXPECT_EQ(ReadBytes(In), Image);  // the input as it was
  const Bytes Written = ReadBytes(Out);
  const auto After = hand::ReadStoreAt(Written, kStoreAt);
  ASSERT_TRUE(After);
  // Three instances were there and one is appended. A set does not overwrite the old value in
  // place: index 1 keeps its record and changes state, and index 3 is the new copy.
  ASSERT_EQ(After->Variables.size(), 4u);
  EXPECT_EQ(After->Variables[3].Offset, Before.FreeOffset);
  EXPECT_EQ(After->Variables[1].State, hand::kDeletedInTransition);
  // An efivarfs file is a 4-byte little-endian attribute word followed by the data: 7 is NV|BS|RT
  // (1 + 2 + 4), and 2 is the first of the 22 data bytes. The resize fills in the remaining 21
  // zeros.
  Bytes Efivar{7, 0, 0, 0, 2};
  Efivar.resize(4 + 22, 0);
  EXPECT_EQ(hand::EfivarfsFile(*After, u"DebugMessageConfig", hand::kConfigGuid), Efivar);
  // `vars` lists every instance with its state; `run` serves the new one.
  const ToolRun Vars = RunTool({"vars", Out});
  char Line[64];
  // The columns are matched with their exact spacing, so a change to the table layout of `vars`
  // has to be repeated here. Offsets come from the independent reader, which also checks that both
  // agree on them.
  std::snprintf(Line, sizeof Line, "0x%08zX  deleted                no", After->Variables[1].Offset);
  EXPECT_NE(Vars.Out.find(Line), std::string::npos) << Vars.Out;
  std::snprintf(Line, sizeof Line, "0x%08zX  added                  yes", After->Variables[3].Offset);
  EXPECT_NE(Vars.Out.find(Line), std::string::npos) << Vars.Out;
  const ToolRun Run = RunTool({"run", Out});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
  // The record's first byte, 2, selects the preset whose mask is ERROR alone. A run that still
  // served the old instance would report another level.
  EXPECT_NE(Run.Out.find("ErrorLevel HOB: 0x80000000 = ERROR\n"), std::string::npos) << Run.Out;
}

TEST_P(VarsWrite, DeleteLeavesTheModuleWithoutItsVariable) {
  WriteBytes(In, FlashImage(GetParam().Authenticated, {hand::Config(1), hand::Lang()}));
  const ToolRun R =
      RunTool({"vars", "delete", In, "--name", "DebugMessageConfig", "--guid", kConfigGuidText, "--out", Out});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto After = *hand::ReadStoreAt(ReadBytes(Out), kStoreAt);
  // Deleting changes the state and leaves the record in place, so the instance is still found at
  // index 0. The listing, which holds live variables, is where it disappears.
  EXPECT_EQ(After.Variables[0].State, hand::kDeleted);
  ASSERT_EQ(hand::EfivarfsListing(After).size(), 1u);
  EXPECT_EQ(hand::EfivarfsListing(After)[0].first, "PlatformLang-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  const ToolRun Run = RunTool({"run", Out});
  // The one variable counted is PlatformLang. Without its configuration the module publishes no
  // HOB at all, which differs from a HOB holding 0.
  EXPECT_NE(Run.Out.find("no DebugMessageConfig (1 variable)"), std::string::npos) << Run.Out;
  EXPECT_NE(Run.Out.find("ErrorLevel HOB: none\n"), std::string::npos) << Run.Out;
}

TEST_P(VarsWrite, ConfigEncodeWritesTheRecordIntoTheStore) {
  WriteBytes(In, FlashImage(GetParam().Authenticated, {hand::Config(3)}));
  // No name or GUID is given: with --varstore the command has to know which variable holds the
  // record. INFO is 0x40 and ERROR 0x80000000, so the combined mask is 0x80000040.
  const ToolRun R = RunTool({"config", "encode", "--levels", "INFO,ERROR", "--varstore", In, "--out", Out});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("mask: 0x80000040 = INFO|ERROR"), std::string::npos) << R.Out;
  EXPECT_NE(RunTool({"run", Out}).Out.find("ErrorLevel HOB: 0x80000040 = INFO|ERROR\n"), std::string::npos);
}

// A store with room for little: full, refused with what is missing; then
// rewritten with --reclaim.
TEST_P(VarsWrite, AFullStoreNeedsReclaim) {
  // A volume of one 4 KiB block: 40 old copies and the live one fill it to
  // 0x3C bytes (normal format), 31 and the live one to 0x1C (authenticated).
  std::vector<hand::HandVariable> Vars;
  // The one-byte value set below needs more than is left: 32 bytes of header, 38 of name with its
  // terminator and 1 of data make 71 against 0x3C (60) in the normal format. The authenticated
  // header has 60 bytes, so 99 are needed against 0x1C (28). Changing the name, the counts or the
  // volume size upsets this balance.
  for (uint8_t N = 0; N < (GetParam().Authenticated ? 31 : 40); ++N) Vars.push_back(hand::Config(N, hand::kDeleted));
  Vars.push_back(hand::Config(1));
  WriteBytes(In, FlashImage(GetParam().Authenticated, Vars, 0x1000));
  const auto Args = SetConfig(In, "02", Out);
  const ToolRun Full = RunTool(Args);
  EXPECT_TRUE(IsOneLineRefusal(Full, "bytes missing; --reclaim (the store rewritten with only its live variables) makes room"));
  // The refused run must not leave a partial output, and its absence also shows that the file read
  // further down comes from the second run.
  EXPECT_FALSE(std::filesystem::exists(Out));
  auto WithReclaim = Args;
  WithReclaim.push_back("--reclaim");
  const ToolRun R = RunTool(WithReclaim);
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("the store was rewritten with only its live variables first"), std::string::npos) << R.Out;
  const auto After = *hand::ReadStoreAt(ReadBytes(Out), kStoreAt);
  // One instance remains: the deleted copies are gone, and so is the old live one, which the new
  // value replaces. Finding two would mean the old value was carried over by the rewrite.
  ASSERT_EQ(After.Variables.size(), 1u);
  EXPECT_EQ(After.Variables[0].Data, Bytes{2});
  // The rewritten store starts again at its first slot: 0x48 bytes of volume header and 0x1C of
  // store header after 0x200000 give 0x200064.
  EXPECT_NE(RunTool({"run", Out}).Out.find("DebugMessageConfig live at 0x200064 (added), 1 bytes"), std::string::npos);
}

#ifdef PEI_UEFI_EXTRACT
// UEFIExtract reads the written image: its volumes, every checksum valid.
TEST_P(VarsWrite, UefiExtractReadsTheWrittenImage) {
  WriteBytes(In, FlashImage(GetParam().Authenticated, {hand::Config(0, hand::kDeleted), hand::Config(1)}));
  ASSERT_EQ(RunTool(SetConfig(In, "03", Out)).ExitCode, 0);
  const std::string Log = Dir / "uefiextract.log";
  // The shell changes into the scratch folder first, so the dump and the report, named after the
  // relative out.bin, land there. The single quotes hold as long as neither path contains one.
  ASSERT_EQ(std::system(("cd '" + Dir.Path + "' && '" PEI_UEFI_EXTRACT "' out.bin all >'" + Log + "' 2>&1").c_str()), 0);
  size_t Checksums = 0;
  for (const auto& Entry : std::filesystem::recursive_directory_iterator(Dir / "out.bin.dump")) {
    if (Entry.path().filename() != "info.txt") continue;
    const std::string Info = ReadText(Entry.path().string());
    // Looking for \"invalid\" alone would also pass if no checksum had been reported, which is why
    // the valid ones are counted as well.
    EXPECT_EQ(Info.find("invalid"), std::string::npos) << Entry.path() << "\n" << Info;
    // The leading comma and space keep the search from matching the tail of \"invalid\". Going on
    // from At + 1 moves past the match just counted.
    for (size_t At = Info.find(", valid"); At != std::string::npos; At = Info.find(", valid", At + 1)) ++Checksums;
  }
  EXPECT_GE(Checksums, 2u);  // both volume headers at least
  const std::string Report = ReadText(Dir / "out.bin.report.txt");
  // The two hexadecimal columns are kNvAt and kNvLength, so this line has to follow those
  // constants.
  EXPECT_NE(Report.find(" Volume          | NVRAM                 | 00200000 | 00010000 |"), std::string::npos) << Report;
  EXPECT_NE(Report.find("| ErrorLevelPei"), std::string::npos) << Report;
  EXPECT_EQ(ReadText(Log).find("invalid"), std::string::npos) << ReadText(Log);
}
#endif

INSTANTIATE_TEST_SUITE_P(Formats, VarsWrite, ::testing::Values(Format{"Normal", false}, Format{"Authenticated", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// --- Refusals through the command line ------------------------------------------------

struct Refusal {
  // One command line that must fail. Input is a function, so the 8 MiB image is built when its
  // test runs and not held by every case from registration on.
  const char* Name;
  std::function<Bytes()> Input;
  std::vector<std::string> Args;  // after "IN"; "OUT" is the output path
  std::string Says;
};

class VarsRefusal : public ::testing::TestWithParam<Refusal> {};

Bytes Plain() { return FlashImage(false, {hand::Config(1)}); }

// Three things are checked for each case: the message, that no output appeared, and that the input
// kept its bytes. When the input is itself named as the output, the last check is the one that
// counts, since Out is not used at all.
TEST_P(VarsRefusal, IsOneLineAndWritesNothing) {
  ScratchDir Dir("vars-refusal");
  const std::string In = Dir / "in.bin", Out = Dir / "out.bin";
  const Bytes Image = GetParam().Input();
  WriteBytes(In, Image);
  std::vector<std::string> Args;
  // \"IN\" is replaced as a prefix so that a suffix survives: \"IN@0x1000\" becomes the input path
  // followed by \"@0x1000\". A new case must therefore not pass another argument that begins with
  // IN, such as the level INFO; \"OUT\" has to match whole.
  for (const std::string& A : GetParam().Args)
    Args.push_back(A.starts_with("IN") ? In + A.substr(2) : A == "OUT" ? Out : A);
  EXPECT_TRUE(IsOneLineRefusal(RunTool(Args), GetParam().Says));
  EXPECT_FALSE(std::filesystem::exists(Out));
  EXPECT_EQ(ReadBytes(In), Image);
}

const std::vector<std::string> kSet = {"vars", "set", "IN", "--name", "DebugMessageConfig", "--guid", kConfigGuidText,
                                       "--out", "OUT"};
// The extra options go after --out, so these cases also rely on the tool accepting options in any
// order.
std::vector<std::string> Set(std::vector<std::string> More) {
  std::vector<std::string> Args = kSet;
  Args.insert(Args.end(), More.begin(), More.end());
  return Args;
}

// DataBeyondTheStore passes 0x2000 hex digits, which are 0x1000 bytes, to a volume of 0x1000
// bytes; 0x64 of these are headers, which leaves the 0xF9C in the message. NameBeyondUcs2 uses a
// four-byte UTF-8 sequence, which stands for a character above 0xFFFF that one UCS-2 unit cannot
// hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarsRefusal,
    ::testing::Values(
        Refusal{"OutIsTheInput", Plain,
                {"vars", "set", "IN", "--name", "X", "--guid", kConfigGuidText, "--data", "01", "--out", "IN"},
                "which is never written over"},
        Refusal{"TimeBasedAuthenticated", Plain, Set({"--data", "01", "--attributes", "NV,BS,RT,TIME_AUTH"}),
                "authenticated writes need a signed payload, which this tool does not make"},
        Refusal{"UnknownAttribute", Plain, Set({"--data", "01", "--attributes", "NV,XX"}), "'XX' is not an attribute"},
        Refusal{"OtherAttributes", Plain, Set({"--data", "01", "--attributes", "NV,BS"}), "a variable driver refuses other attributes"},
        Refusal{"NotHex", Plain, Set({"--data", "zz"}), "--data"},
        Refusal{"BadGuid", Plain,
                {"vars", "set", "IN", "--name", "X", "--guid", "nope", "--data", "01", "--out", "OUT"},
                "--guid: offset 0x0: 'nope' is not a registry-form GUID"},
        Refusal{"NameBeyondUcs2", Plain,
                {"vars", "set", "IN", "--name", "\xF0\x9F\x98\x80", "--guid", kConfigGuidText, "--data", "01", "--out", "OUT"},
                "not UTF-8 text of UCS-2 characters"},
        Refusal{"DataBeyondTheStore", [] { return FlashImage(false, {hand::Config(1)}, 0x1000); },
                Set({"--data", std::string(2 * 0x1000, 'a')}), "more than the store's 0xF9C bytes for variables"},
        Refusal{"UnhealthyStore",
                [] {
                  Bytes B = Plain();
                  // The State byte follows the 16-byte signature GUID, the 4-byte size and the
                  // format byte: 16 + 4 + 1 = 0x15.
                  B[kStoreAt + 0x15] = 0xFC;
                  return B;
                },
                Set({"--data", "01"}), "variable store State 0xFC is not 0xFE (healthy)"},
        Refusal{"VariablesThatDoNotParse",
                [] {
                  Bytes B = Plain();
                  // This hits the low byte of the first variable's StartId. 0x55AA is stored as AA
                  // 55, so with 0x12 in front it reads 0x5512.
                  B[kStoreAt + hand::kStoreHeaderSize] = 0x12;
                  return B;
                },
                Set({"--data", "01"}), "variable StartId 0x5512 is not 0x55AA"},
        Refusal{"NoStoreAtTheOffset", Plain,
                {"vars", "set", "IN@0x1000", "--name", "X", "--guid", kConfigGuidText, "--data", "01", "--out", "OUT"},
                "offset 0x1000: neither an NV-storage volume"},
        Refusal{"DeleteWhatIsNotThere", Plain,
                {"vars", "delete", "IN", "--name", "Timeout", "--guid", kConfigGuidText, "--out", "OUT"},
                "no live Timeout 091AAE73-6D75-479E-8D16-8E38D8C858C6"},
        Refusal{"EncodeWithoutOut", Plain, {"config", "encode", "--preset", "1", "--varstore", "IN"}, "requires --out"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The output is a link to the input: refused, the input untouched.
TEST(VarsRefusalLinks, AnOutputThatLeadsToTheInputIsRefused) {
  ScratchDir Dir("vars-link");
  const std::string In = Dir / "in.bin", Link = Dir / "link.bin";
  const Bytes Image = Plain();
  WriteBytes(In, Image);
  // The two paths differ as text, so comparing names would not notice that they lead to one file.
  std::filesystem::create_symlink(In, Link);
  EXPECT_TRUE(IsOneLineRefusal(RunTool({"vars", "set", In, "--name", "X", "--guid", kConfigGuidText, "--data", "01",
                                        "--out", Link}),
                               "never written over"));
  EXPECT_EQ(ReadBytes(In), Image);
}

// --- vars --json: the live flag is the reader's choice, not the state ----------------

struct LiveCase {
  // Live has one entry per instance in Vars, in store order.
  const char* Name;
  std::vector<hand::HandVariable> Vars;
  std::vector<bool> Live;
};

class VarsJsonLive : public ::testing::TestWithParam<LiveCase> {};

TEST_P(VarsJsonLive, FollowsTheLiveRule) {
  ScratchDir Dir("vars-json-live");
  const std::string Path = Dir / "store.bin";
  // A bare store without a volume around it, so it is the first and only entry under \"stores\" in
  // the document.
  WriteBytes(Path, hand::Store(false, 0x1000, GetParam().Vars));
  const ToolRun R = RunTool({"vars", "--json", Path});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto Vars = nlohmann::json::parse(R.Out)["stores"][0]["variables"];
  // Stops the test on a mismatch, because the loop indexes both lists with the same counter.
  ASSERT_EQ(Vars.size(), GetParam().Live.size());
  for (size_t I = 0; I < Vars.size(); ++I) EXPECT_EQ(Vars[I]["live"], GetParam().Live[I]) << I;
}

// An instance in deleted transition is live while no added one replaces it.
INSTANTIATE_TEST_SUITE_P(
    States, VarsJsonLive,
    ::testing::Values(LiveCase{"InDeletedTransitionAlone", {hand::Config(1, hand::kInDeletedTransition)}, {true}},
                      LiveCase{"InDeletedTransitionThenAdded",
                               {hand::Config(1, hand::kInDeletedTransition), hand::Config(2)},
                               {false, true}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- config decode --json ------------------------------------------------------------

struct DecodeCase {
  // Json is compared as parsed data, so the order of its members and its spacing do not matter.
  const char* Name;
  const char* Hex;   // the record
  const char* Json;  // what the document holds beside "record"
};

class ConfigDecodeJson : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConfigDecodeJson, SaysWhatTheRecordSays) {
  const ToolRun R = RunTool({"config", "decode", "--json", "--hex", GetParam().Hex});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Doc["record"]["size"], std::string(GetParam().Hex).size() / 2);
  // With \"record\" checked by size and taken out, the rest is compared whole: an unexpected extra
  // member fails the test just as a missing one does.
  Doc.erase("record");
  EXPECT_EQ(Doc, nlohmann::json::parse(GetParam().Json)) << R.Out;
}

// JSON has no hexadecimal, so masks are decimal: 2147483648 is 0x80000000 and 2147483712 is
// 0x80000040. An unknown preset is still published, with mask 0, whereas a record that is too long
// gives null: its mask is decoded, but no HOB comes of it.
INSTANTIATE_TEST_SUITE_P(
    Records, ConfigDecodeJson,
    ::testing::Values(
        DecodeCase{"Preset2", "0200000000000000000000000000000000000000000000",
                   R"({"mode": "preset", "preset": 2, "knownPreset": true,
                       "mask": {"value": 2147483648, "names": "ERROR"}, "published": {"errorLevelHob": 2147483648}})"},
        DecodeCase{"NoSuchPreset", "0700000000000000000000000000000000000000000000",
                   R"({"mode": "preset", "preset": 7, "knownPreset": false,
                       "mask": {"value": 0, "names": "none"}, "published": {"errorLevelHob": 0}})"},
        DecodeCase{"CustomInfoAndError", "0000000002000000004000000000000000000000000100",
                   R"({"mode": "custom", "customMode": 2, "switches": ["INFO", "ERROR"],
                       "mask": {"value": 2147483712, "names": "INFO|ERROR"}, "published": {"errorLevelHob": 2147483712}})"},
        DecodeCase{"ShortIsZeroExtended", "01",
                   R"({"mode": "preset", "preset": 1, "knownPreset": true,
                       "mask": {"value": 64, "names": "INFO"}, "published": {"errorLevelHob": 64}})"},
        DecodeCase{"LongerIsNotPublished", "010000000000000000000000000000000000000000000000",
                   R"({"mode": "preset", "preset": 1, "knownPreset": true,
                       "mask": {"value": 64, "names": "INFO"}, "published": null})"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// An efivarfs file of another variable: its header, and the data decoded anyway.
TEST(ConfigDecodeJsonEfivar, NamesTheVariableAndWhetherTheModuleReadsIt) {
  ScratchDir Dir("decode-json");
  // efivarfs keeps the name and GUID in the file name and not in the content, so the file name is
  // what tells the tool which variable this is.
  const std::string File = Dir / "PlatformLang-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  // Attributes 6 (BS 2 + RT 4, little-endian) and then a single data byte.
  Bytes B{0x06, 0, 0, 0, 3};
  WriteBytes(File, B);
  const ToolRun R = RunTool({"config", "decode", "--json", "--efivar", File});
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const auto Doc = nlohmann::json::parse(R.Out);
  EXPECT_EQ(Doc["path"], File);
  EXPECT_EQ(Doc["variable"]["attributes"], 6);
  EXPECT_EQ(Doc["variable"]["attributeNames"], "BS|RT");
  EXPECT_EQ(Doc["variable"]["readByTheModule"], false);
  EXPECT_EQ(Doc["record"]["bytes"], "03");
  // The data byte 3 selects a preset whose mask is 2, though the module would not read this
  // variable.
  EXPECT_EQ(Doc["mask"]["value"], 2);
}

}  // namespace
}  // namespace pei::testing

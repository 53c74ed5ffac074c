/*
 * Checks how command-line options select the variable store handed to the guest side of the tool's
 * code. Parse turns an argument list into options with CLI11, BuildVariableStore makes a store
 * from them, and ConfigData takes the DebugMessageConfig record out for comparison. Conflicting
 * options already fail in parsing with CLI::ParseError, while bad content found when the store is
 * built is an InputError.
 */
#include "VariableSources.h"

#include <gtest/gtest.h>

#include "DebugConfig.h"
#include "Error.h"
#include "HostFiles.h"
#include "ToolTestSupport.h"
#include "VariableStoreDump.h"

namespace pei::vars {
namespace {

using pei::testing::TempFile;

VariableSourceOptions Parse(std::vector<std::string> Args) {
  CLI::App App;
  VariableSourceOptions Options;
  AddVariableSourceOptions(App, Options);
  // CLI11 consumes this vector from its back, so the arguments must be reversed to be read in the
  // order written. No program name goes in front.
  std::reverse(Args.begin(), Args.end());
  App.parse(Args);
  return Options;
}

// An absent store and a store without the record both give nullopt, so a test that must tell them
// apart looks at the store itself.
std::optional<std::vector<uint8_t>> ConfigData(const std::vector<std::string>& Args) {
  auto Store = BuildVariableStore(Parse(Args));
  if (!Store) return std::nullopt;
  const Variable* V = Store->Find(guids::DebugMessageConfig, DebugMessageConfigName);
  if (!V) return std::nullopt;
  return V->Data;
}

TEST(VariableSources, DefaultAndNone) {
  EXPECT_EQ(ConfigData({}), std::vector<uint8_t>(23, 0));
  auto None = BuildVariableStore(Parse({"--no-variable"}));
  ASSERT_TRUE(None);
  EXPECT_TRUE(None->Empty());
}

TEST(VariableSources, RecordsFromOptions) {
  EXPECT_EQ(ConfigData({"--preset", "2"}), config::EncodePreset(2));
  EXPECT_EQ(config::ConfigMaskModel(*ConfigData({"--levels", "INFO,ERROR"})), 0x80000040u);
  // A raw record may have a length other than a preset's 23 bytes: 4 hex digits give 2 bytes, 60
  // give 30.
  EXPECT_EQ(ConfigData({"--record", "0102"}), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(ConfigData({"--record", std::string(60, 'f')})->size(), 30u);
  std::vector<uint8_t> Raw(24, 0x11);
  TempFile File("sources-record.bin", Raw);
  EXPECT_EQ(ConfigData({"--record-file", File.Path}), Raw);
}

TEST(VariableSources, EfiVarFileKeepsAttributesAndNameFromFileName) {
  auto Bytes = config::EncodeEfiVar(0x27, config::EncodePreset(3));
  // This file name carries no GUID, so the content is stored as DebugMessageConfig. The name of
  // Other below ends in a GUID, so its variable is not found as DebugMessageConfig.
  TempFile Plain("sources-cfg.var", Bytes);
  auto Store = BuildVariableStore(Parse({"--efivar", Plain.Path}));
  const Variable* V = Store->Find(guids::DebugMessageConfig, DebugMessageConfigName);
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->Attributes, 0x27u);
  EXPECT_EQ(V->Data, config::EncodePreset(3));
  TempFile Other("Other-8be4df61-93ca-11d2-aa0d-00e098032b8c", Bytes);
  auto OtherStore = BuildVariableStore(Parse({"--efivar", Other.Path}));
  EXPECT_EQ(OtherStore->Find(guids::DebugMessageConfig, DebugMessageConfigName), nullptr);
  EXPECT_EQ(OtherStore->All().size(), 1u);
}

TEST(VariableSources, VarStoreServesLiveVariables) {
  // Both instances share GUID and name, so getting preset 4 back shows that the state chose
  // between them.
  Variable Old{guids::DebugMessageConfig, DebugMessageConfigName, 7, config::EncodePreset(0)};
  Variable New{guids::DebugMessageConfig, DebugMessageConfigName, 7, config::EncodePreset(4)};
  auto Image = BuildVariableStoreImage({{Old, state::Deleted}, {New, state::Added}}, true, true);
  TempFile File("sources-nvram.bin", Image);
  EXPECT_EQ(ConfigData({"--varstore", File.Path}), config::EncodePreset(4));
}

TEST(VariableSources, BadInputIsAnInputError) {
  EXPECT_THROW(BuildVariableStore(Parse({"--levels", "INFO,PAGE"})), InputError);
  EXPECT_THROW(BuildVariableStore(Parse({"--record", "0"})), InputError);
  // The options are filled in directly, without Parse, so that BuildVariableStore itself has to
  // reject the text.
  EXPECT_THROW(BuildVariableStore({VariableSource::Preset, "2x"}), InputError);
  // Two bytes cannot hold even the 4-byte attributes that begin an efivarfs file.
  TempFile Short("sources-short.var", std::vector<uint8_t>{7, 0});
  EXPECT_THROW(BuildVariableStore(Parse({"--efivar", Short.Path})), InputError);
  TempFile Junk("sources-junk.bin", std::vector<uint8_t>(64, 0));
  EXPECT_THROW(BuildVariableStore(Parse({"--varstore", Junk.Path})), InputError);
}

TEST(VariableSources, OneSourceAtATime) {
  EXPECT_THROW(Parse({"--preset", "1", "--levels", "INFO"}), CLI::ParseError);
  EXPECT_THROW(Parse({"--no-variable", "--record", "00"}), CLI::ParseError);
  // 255 is the largest value a byte holds; 256 is refused in parsing, before a store is built.
  EXPECT_THROW(Parse({"--preset", "256"}), CLI::ParseError);
}

TEST(VariableSources, DescriptionNamesSourceAndRecord) {
  auto Options = Parse({"--preset", "2"});
  EXPECT_EQ(DescribeVariableSource(Options, *BuildVariableStore(Options)),
            "variable: --preset 2: DebugMessageConfig, 23 bytes, attributes NV|BS|RT: "
            "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

}  // namespace
}  // namespace pei::vars

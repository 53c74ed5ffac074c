// Writes the NVRAM dump fixtures of the README into a folder:
//  nvram-normal.bin  a flash image (0xFF around it) holding an NV-storage
//                    volume with a normal variable store;
//  nvram-auth.bin    an NV-storage volume with an authenticated store.
// Each holds an old, deleted DebugMessageConfig and the live one after it.
#include <cstdio>
#include <filesystem>

#include "ByteOrder.h"
#include "DebugConfig.h"
#include "Error.h"
#include "HostFiles.h"
#include "VariableStoreDump.h"

namespace {

constexpr pei::Guid GlobalVariable = pei::MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr size_t FlashPadding = 0x10000;  // erased flash before and after the volume

std::vector<pei::vars::StoredVariable> Variables(std::vector<uint8_t> LiveRecord) {
  using namespace pei;
  return {{{GlobalVariable, u"PlatformLang", config::RecordAttributes, {'e', 'n', '-', 'U', 'S', 0}}},
          {{guids::DebugMessageConfig, DebugMessageConfigName, config::RecordAttributes, config::EncodePreset(0)},
           vars::state::Deleted},
          {{guids::DebugMessageConfig, DebugMessageConfigName, config::RecordAttributes, std::move(LiveRecord)}}};
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: MakeNvramFixtures DIR\n");
    return 2;
  }
  try {
    std::filesystem::path Dir(Argv[1]);
    auto Fv = pei::vars::BuildVariableStoreImage(Variables(pei::config::EncodePreset(2)), false, true);
    std::vector<uint8_t> Flash(FlashPadding, 0xFF);
    pei::AppendBytes(Flash, Fv);
    Flash.resize(Flash.size() + FlashPadding, 0xFF);
    pei::config::WriteFileBytes((Dir / "nvram-normal.bin").string(), Flash);
    auto Auth = pei::vars::BuildVariableStoreImage(Variables(pei::config::EncodeLevels("INFO,ERROR", "fixture")), true, true);
    pei::config::WriteFileBytes((Dir / "nvram-auth.bin").string(), Auth);
  } catch (const pei::InputError& E) {
    std::fprintf(stderr, "MakeNvramFixtures: %s\n", E.what());
    return 2;
  }
  return 0;
}

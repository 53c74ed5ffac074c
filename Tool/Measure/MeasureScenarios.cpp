/*
 * Builds the list of named setups, each of which changes a default Scenario into one case to run;
 * the first changes nothing and so gives the baseline.
 */
#include "MeasureScenarios.h"

#include "DebugConfig.h"

namespace pei::tool {

std::vector<NamedScenario> MeasureScenarios() {
  // Both configurations are encoded once and captured by value, because the setups run after this
  // function has returned.
  const auto Custom = config::EncodeLevels("INFO,ERROR,WARN", "custom scenario");
  const auto Preset4 = config::EncodePreset(4);
  return {
      {"default", [](Scenario&) {}},
      {"preset 4", [Preset4](Scenario& S) { S.Variables = VariableStore::WithDebugMessageConfig(Preset4); }},
      {"custom INFO|ERROR|WARN", [Custom](Scenario& S) { S.Variables = VariableStore::WithDebugMessageConfig(Custom); }},
      {"debug switch HOB off",
       [](Scenario& S) { S.ExtraHobs = {MakeGuidHob(guids::DebugSwitchHob, std::vector<uint8_t>{0})}; }},
      {"CreateHob failing", [](Scenario& S) { S.Overrides["CreateHob"] = {status::OutOfResources}; }},
      {"GetHobList failing", [](Scenario& S) { S.Overrides["GetHobList"] = {status::DeviceError}; }},
      {"word below IDT zero", [](Scenario& S) { S.ZeroServicesPointer = true; }},
  };
}

}  // namespace pei::tool

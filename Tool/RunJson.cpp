// `pei-emu run --json`: the whole run as one document, the input, the
// variables and scenario, the PEIMs and notifications, the status codes
// (raw and decoded) and the HOBs; and the document of a run that stopped.
#include <string>

#include "ByteOrder.h"
#include "ConsoleFormatter.h"
#include "DebugConfig.h"
#include "HostFiles.h"
#include "RunReport.h"
#include "VariableStoreDump.h"

namespace pei::tool::run {
namespace {

// --- JSON output -------------------------------------------------------------------

Json FiguresJson(const CallFigures& F) { return {{"instructions", F.Instructions}, {"stackBytes", F.StackBytes}}; }

// Gives the number beside its name, so a reader of the document can compare values without knowing
// the names.
Json StatusJson(uint32_t Status) { return {{"value", Status}, {"name", console::StatusName(Status)}}; }

const char* KindName(console::RecordKind K) {
  switch (K) {
    case console::RecordKind::DebugMessage: return "debug-message";
    case console::RecordKind::Assertion: return "assertion";
    case console::RecordKind::Other: return "other";
    case console::RecordKind::Malformed: return "malformed";
  }
  // Reached only by a value that matches no case above; a new RecordKind needs its own case here
  // and in DecodedJson.
  return "?";
}

Json DecodedJson(const console::DecodedStatusCode& D) {
  // "kind" is present for every record and decides which other keys follow, so a reader of the
  // document must look at it first.
  Json J = {{"kind", KindName(D.Kind)}};
  switch (D.Kind) {
    case console::RecordKind::DebugMessage:
      J["level"] = D.ErrorLevel;
      J["levelNames"] = LevelNameList(D.ErrorLevel);
      J["format"] = D.Format;
      J["text"] = D.Text;
      J["packingMismatch"] = D.PackingMismatch;
      break;
    case console::RecordKind::Assertion:
      J["file"] = D.FileName;
      J["line"] = D.LineNumber;
      J["condition"] = D.Condition;
      break;
    case console::RecordKind::Malformed:
      J["problem"] = D.Problem;
      break;
    // Nothing beyond "kind" is given for such a record; its raw fields and data stand beside it in
    // StatusCodesJson.
    case console::RecordKind::Other:
      break;
  }
  return J;
}

Json StatusCodesJson(const RunReport& R, const Platform& P) {
  Json Codes = Json::array();
  // The loop runs over the formatted codes and takes the platform's record of the same index, so P
  // must hold at least as many records, in the same order. Records kept but not formatted do not
  // appear here; "statusCodesNotFormatted" gives their number.
  for (size_t I = 0; I < R.Codes.size(); ++I) {
    const StatusCodeRecord& C = P.StatusCodes()[I];
    // A record without a caller gets a null "callerId", so the key is there in every element.
    Codes.push_back({{"type", C.Type},
                     {"value", C.Value},
                     {"instance", C.Instance},
                     {"callerId", C.CallerId ? Json(C.CallerId->ToString()) : Json()},
                     {"dataAddress", C.DataAddress},
                     {"data", config::ToHex(C.Data)},
                     {"console", R.Codes[I].Line},
                     {"decoded", DecodedJson(R.Codes[I].Decoded)}});
  }
  return Codes;
}

Json ScenarioJson(const RunReport& R) {
  Json Fails = Json::array();
  // A null "call" means the failure was given without '#', and a null "outPointer" that it was
  // given without '@'; a pointer of 0 is written as 0.
  for (const Failure& F : R.Failures)
    Fails.push_back({{"service", F.Service},
                     {"status", StatusJson(F.Override.Status)},
                     {"outPointer", F.Override.OutPointer ? Json(*F.Override.OutPointer) : Json()},
                     {"call", F.Call ? Json(*F.Call) : Json()}});
  // The bounds come from the scenario the run used, not from the options as typed. "memoryBytes"
  // is therefore in bytes and already less the trace's share: --max-memory 64 gives 67108864
  // without --trace and a smaller number with it.
  return {{"variablePpi", TimingName(R.Used.VariablePpi)},
          {"debugSwitchHob", R.DebugSwitch ? Json(*R.DebugSwitch) : Json()},
          {"fail", Fails},
          {"listener", R.Used.Listener},
          {"zeroServicesPointer", R.Used.ZeroServicesPointer},
          {"instructionBudget", R.Used.InstructionBudget},
          {"bounds",
           {{"notifications", R.Used.MaxNotifications},
            {"callDepth", R.Used.MaxCallDepth},
            {"statusCodes", R.Used.MaxStatusCodes},
            {"memoryBytes", R.Used.MaxHostMemory}}}};
}

Json VariablesJson(const RunReport& R) {
  Json List = Json::array();
  // The name is converted to UTF-8 to be JSON text, while the data stays hex because it may be any
  // bytes.
  for (const Variable* V : R.Variables.All())
    List.push_back({{"name", config::ToUtf8(V->Name)},
                    {"guid", V->VendorGuid.ToString()},
                    {"attributes", V->Attributes},
                    {"attributeNames", vars::AttributeNames(V->Attributes)},
                    {"data", config::ToHex(V->Data)}});
  return {{"description", R.VariableLine}, {"variables", List}};
}

}  // namespace

// Joins two sources: R holds the input, the options and the results, and P the state of the guest,
// such as HOBs and status codes. P must therefore still hold the state of the same run when this
// is called.
Json RunJson(const RunReport& R, const Platform& P) {
  Json Peims = Json::array();
  for (const PeimRun& Run : R.Result.Peims)
    Peims.push_back({{"name", Run.Name}, {"entryStatus", StatusJson(Run.EntryStatus)}, {"figures", FiguresJson(Run.Entry)}});
  Json Notifications = Json::array();
  for (const NotificationRun& N : R.Result.Notifications)
    Notifications.push_back({{"ppi", N.Ppi.ToString()},
                             {"kind", N.Callback ? "callback" : "dispatch"},
                             {"descriptor", N.Descriptor},
                             {"function", N.Function},
                             {"status", StatusJson(N.Status)},
                             {"figures", FiguresJson(N.Figures)}});
  // Read once into a local, so "hobs" and "errorLevelHobs" describe the same list; the second loop
  // also gets its HOBs as pointers, which is a reason to keep the list alive until that loop ends.
  const auto Hobs = P.Hobs();
  Json HobList = Json::array();
  for (const Hob& H : Hobs)
    HobList.push_back({{"address", H.Address},
                       {"type", H.Type},
                       {"typeName", HobTypeName(H.Type)},
                       {"length", H.Length},
                       {"malformed", H.Bytes.empty() && H.Type != hobtype::EndOfHobList},
                       {"guid", H.Name() ? Json(H.Name()->ToString()) : Json()},
                       {"payload", config::ToHex(H.Payload())}});
  Json Levels = Json::array();
  for (const auto& [H, Mask] : ErrorLevelHobs(Hobs))
    Levels.push_back({{"address", H->Address}, {"mask", Mask}, {"maskHex", Hex32(Mask)}, {"names", LevelNameList(Mask)}});
  Json Input = {{"path", R.Image}, {"kind", FirmwareInputKindName(R.Kind)}, {"flashBase", R.FlashBase}};
  // Without a mapping the key is left out altogether, unlike the optional values elsewhere in the
  // document, which are written as null.
  if (R.Mapping)
    Input["mapping"] = {{"dumpOffset", R.Mapping->DumpOffset}, {"size", R.Mapping->Size},
                        {"address", R.Mapping->Address}, {"how", R.Mapping->How}};
  // Three entries together account for the status codes: those listed, those the platform did not
  // keep, and those kept but not formatted.
  return {{"input", Input},
          {"variable", VariablesJson(R)},
          {"scenario", ScenarioJson(R)},
          {"peims", Peims},
          {"notDispatched", R.Result.NotDispatched},
          {"notifications", Notifications},
          {"statusCodes", StatusCodesJson(R, P)},
          {"statusCodesNotKept",
           {{"count", P.DroppedStatusCodes().Count}, {"firstCallSite", P.DroppedStatusCodes().FirstCallSite}}},
          {"statusCodesNotFormatted", R.CodesNotFormatted},
          {"hobListAddress", P.HobListAddress()},
          {"hobs", HobList},
          {"errorLevelHobs", Levels},
          {"unsupportedServices", P.UnsupportedServiceLog()}};
}

// The document of a run that ended in bad input or a guard: the input, and
// when the run had begun, the status codes and HOBs up to the stop; the
// PEIM and notification results are not known then and left out.
Json FailedRunJson(const RunReport& R, const Platform* P, int ExitCode, const std::string& Message) {
  // A null P means the run had not begun, and the document then holds only the input's path and
  // the error.
  Json Doc = P ? RunJson(R, *P) : Json{{"input", {{"path", R.Image}}}};
  // Erasing a key that is not there does nothing, so the loop serves both forms of the document. A
  // result key added to RunJson that is unknown after a stop belongs in this list too.
  for (const char* Unknown : {"peims", "notDispatched", "notifications"}) Doc.erase(Unknown);
  Doc["error"] = ErrorJson(ExitCode, Message);
  return Doc;
}
Json FramesJson(const std::vector<backtrace::GuestFrame>& Frames) {
  Json Out = Json::array();
  for (const backtrace::GuestFrame& F : Frames) {
    Json J = {{"address", F.Address}, {"function", F.Function}};
    // The line number has no meaning without a file, so both keys are left out together when the
    // frame has no source position.
    if (!F.File.empty()) {
      J["file"] = F.File;
      J["line"] = F.Line;
    }
    Out.push_back(J);
  }
  return Out;
}

}  // namespace pei::tool::run

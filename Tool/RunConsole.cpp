// The run's console lines, printed as they happen, and the monitor's texts.
#include "RunConsole.h"

#include <algorithm>
#include <cstdio>

#include "ByteOrder.h"
#include "DebugConfig.h"

namespace pei::tool {
namespace {

// Turns the records of a run into text for the terminal and for the monitor commands. The line
// builders only return strings; whatever goes to stdout passes through PrintLine, which escapes
// and flushes it. LiveConsole hands its lines to a BoundedConsole, which prints until its byte
// bound is reached and counts from then on. The monitor's texts are not held to that bound and
// read the Platform at the moment they are asked.
constexpr size_t kHexBytesPerLine = 16;
// A payload up to this size is shown on the HOB's own line.
constexpr size_t kInlinePayloadBytes = 16;

std::string Hex16(uint16_t V) {
  // "0x", four digits and the terminating zero take 7 bytes, so no 16-bit value is cut.
  char T[8];
  std::snprintf(T, sizeof T, "0x%04X", V);
  return T;
}

// Bytes as hex, kHexBytesPerLine to a line, each line indented.
std::string HexLines(std::span<const uint8_t> Bytes, const char* Indent) {
  std::string Text;
  for (size_t At = 0; At < Bytes.size(); At += kHexBytesPerLine) {
    const size_t Count = std::min(kHexBytesPerLine, Bytes.size() - At);
    // The newline goes before every line but the first, so the text ends without one and the
    // caller decides what follows. 20 bytes give a line of 16 and a line of 4; no bytes give an
    // empty string.
    Text += (At ? "\n" : "") + std::string(Indent) + config::ToHex(Bytes.subspan(At, Count));
  }
  return Text;
}

std::string Figures(const CallFigures& F) {
  return std::to_string(F.Instructions) + " instructions, " + std::to_string(F.StackBytes) + " bytes of stack";
}

}  // namespace

std::string PeimLine(const PeimRun& P) {
  return "PEIM " + P.Name + ": entry point returned " + console::StatusName(P.EntryStatus) + " (" +
         Figures(P.Entry) + ")";
}

std::string NotificationLine(const NotificationRun& N) {
  return std::string(N.Callback ? "callback" : "dispatch") + " notification on " + N.Ppi.ToString() + ": returned " +
         console::StatusName(N.Status) + " (" + Figures(N.Figures) + ")";
}

std::string RawLines(const StatusCodeRecord& R) {
  // The fields and the data dump form one string with newlines inside, so BoundedConsole prints or
  // counts the block as a whole.
  std::string Text = "    raw: type " + Hex32(R.Type) + " value " + Hex32(R.Value) + " instance " + Hex32(R.Instance) +
                     " caller " + (R.CallerId ? R.CallerId->ToString() : "(none)");
  if (R.DataAddress == 0) return Text + ", no data";
  Text += ", data at " + Hex32(R.DataAddress) + ", " + std::to_string(R.Data.size()) + " bytes:\n";
  return Text + HexLines(R.Data, "      ");
}

const char* HobTypeName(uint16_t Type) {
  switch (Type) {
    case 0x0001: return "HANDOFF";
    case 0x0002: return "MEMORY_ALLOCATION";
    case 0x0003: return "RESOURCE_DESCRIPTOR";
    case 0x0004: return "GUID_EXTENSION";
    case 0x0005: return "FV";
    case 0x0006: return "CPU";
    case 0x0007: return "MEMORY_POOL";
    case 0x0009: return "FV2";
    case 0x000A: return "LOAD_PEIM_UNUSED";
    case 0x000B: return "UEFI_CAPSULE";
    case 0x000C: return "FV3";
    case 0xFFFE: return "UNUSED";
    case 0xFFFF: return "END_OF_HOB_LIST";
    default: return "unknown";
  }
}

std::string HobLine(const Hob& H) {
  std::string Line = "  " + Hex32(H.Address) + " " + HobTypeName(H.Type) + " length " + Hex16(H.Length);
  // Empty Bytes mark a bad length, except on the end marker, which goes on to the normal path.
  // RunJson uses the same test for "malformed", so the two must change together.
  if (H.Bytes.empty() && H.Type != hobtype::EndOfHobList) return Line + " (malformed length; the list ends here)";
  if (auto Name = H.Name()) Line += " GUID " + Name->ToString();
  const auto Payload = H.Payload();
  if (Payload.empty()) return Line;
  // A payload of 16 bytes stays on this line; one of 17 moves below it as lines of 16 and 1.
  if (Payload.size() <= kInlinePayloadBytes) return Line + ": " + config::ToHex(Payload);
  return Line + ":\n" + HexLines(Payload, "    ");
}

void PrintLine(const std::string& Line) {
  std::printf("%s\n", console::ForTerminal(Line, true).c_str());
  std::fflush(stdout);
}

// --- The bounded, live console -------------------------------------------------------

void BoundedConsole::Print(const std::string& Line) {
  // The bound is tested before the line, so the line that crosses it still goes out whole. With a
  // bound of 100 and 90 bytes out, a line of 50 is printed, Bytes becomes 141 and the next line is
  // counted.
  if (Bytes >= MaxBytes) return Count(1);
  Bytes += Line.size() + 1;
  PrintLine(Line);
}

void BoundedConsole::Close() const {
  if (Dropped != 0)
    PrintLine("console: " + std::to_string(Dropped) + " more lines not shown (console bound of " +
              std::to_string(MaxBytes) + " bytes; --max-console-bytes)");
}

void LiveConsole::Code(const ReportedCode& C, const StatusCodeRecord& Record) {
  Console.Print(C.Line);
  if (Raw) Console.Print(RawLines(Record));
}

void LiveConsole::Restart(const std::string& Why) {
  // Close must run first: the assignment below replaces the count of dropped lines. Why goes
  // through PrintLine directly, so it appears even when the old bound was used up.
  Console.Close();
  PrintLine(Why);
  Console = BoundedConsole(MaxBytes);
}

// --- The monitor's texts -------------------------------------------------------------

std::string HobsText(const Platform& P) {
  const auto Hobs = P.Hobs();
  std::string Text = "HOB list at " + Hex32(P.HobListAddress()) + ", " + std::to_string(Hobs.size()) + " HOBs:\n";
  for (const Hob& H : Hobs) Text += HobLine(H) + "\n";
  return Text;
}

std::string StatusCodesText(const Platform& P, const std::vector<ReportedCode>& Codes, uint64_t NotFormatted) {
  const auto& Records = P.StatusCodes();
  std::string Text = std::to_string(Records.size()) + " status codes so far" + (Records.empty() ? "" : ":") + "\n";
  // Codes[I] must describe Records[I]. Records can be the longer list when formatting stopped at
  // the console bound: with 10 records and 7 formatted codes, 7 lines appear and NotFormatted
  // accounts for the rest.
  for (size_t I = 0; I < Records.size() && I < Codes.size(); ++I)
    Text += "  " + std::to_string(I + 1) + ". type " + Hex32(Records[I].Type) + " value " + Hex32(Records[I].Value) +
            ": " + console::ForTerminal(Codes[I].Line) + "\n";
  if (NotFormatted != 0)
    Text += "  " + std::to_string(NotFormatted) + " more kept and not formatted (console bound; --max-console-bytes)\n";
  if (const uint64_t Dropped = P.DroppedStatusCodes().Count; Dropped != 0)
    Text += "  " + std::to_string(Dropped) + " more reported and not kept (--max-status-codes)\n";
  return Text;
}

std::string PpisText(const Platform& P) {
  const auto Ppis = P.InstalledPpis();
  std::string Text = std::to_string(Ppis.size()) + " PPIs installed" + (Ppis.empty() ? "" : ":") + "\n";
  for (const InstalledPpiInfo& I : Ppis)
    Text += "  " + I.Name.ToString() + " PPI at " + Hex32(I.Ppi) + ", descriptor at " + Hex32(I.Descriptor) + "\n";
  const auto Notifications = P.RegisteredNotifications();
  Text += std::to_string(Notifications.size()) + " notifications registered" + (Notifications.empty() ? "" : ":") + "\n";
  for (const NotificationInfo& N : Notifications)
    Text += std::string("  ") + (N.Callback ? "callback" : "dispatch") + " on " + N.Ppi.ToString() + ": " +
            P.SymbolAt(N.Function) + " (" + Hex32(N.Function) + "), descriptor at " + Hex32(N.Descriptor) + "\n";
  return Text;
}

}  // namespace pei::tool

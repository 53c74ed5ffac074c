// The console of `pei-emu run` as a serial port would show it, and what a
// debugger's monitor commands show of the run: the lines of the PEIM entry
// points, notifications and status codes, the HOB list decoded, the PPIs.
//
// The console is live: each line is printed and flushed when the guest
// reports it (a status code while ReportStatusCode runs, an entry point or a
// notification when it returns), so a debugger stopped in the guest, or a
// long run, shows everything up to that moment. Past the console bound lines
// are only counted, and the end of the run says how many.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ConsoleFormatter.h"
#include "Emulator/Platform.h"

namespace pei::tool {

// A status code as the console listener saw it during the report.
struct ReportedCode {
  std::string Line;
  console::DecodedStatusCode Decoded;
  size_t NotificationsDone = 0;  // size of the notification log at the report
};

std::string PeimLine(const PeimRun& P);
std::string NotificationLine(const NotificationRun& N);
// The raw fields and data bytes of a status code, under its console line (--raw).
std::string RawLines(const StatusCodeRecord& R);
const char* HobTypeName(uint16_t Type);
std::string HobLine(const Hob& H);

// A console line, its newlines kept, every other control character and any
// byte that is not UTF-8 escaped (a guest's text cannot drive the terminal);
// flushed at once.
void PrintLine(const std::string& Line);

// Prints lines in full until MaxBytes have gone out, then only counts them;
// Close says in one line how many were left out, and why.
class BoundedConsole {
 public:
  explicit BoundedConsole(uint64_t MaxBytes) : MaxBytes(MaxBytes) {}
  void Print(const std::string& Line);
  void Count(uint64_t Lines) { Dropped += Lines; }
  void Close() const;

 private:
  uint64_t MaxBytes;
  uint64_t Bytes = 0;
  uint64_t Dropped = 0;
};

// The console while the run goes: the status-code listener hands it each
// formatted code, and as an observer it sees the entry points and the
// notifications return.
class LiveConsole : public RunObserver {
 public:
  LiveConsole(uint64_t MaxBytes, bool Raw) : Console(MaxBytes), MaxBytes(MaxBytes), Raw(Raw) {}
  void Code(const ReportedCode& C, const StatusCodeRecord& Record);
  void OnEntryReturn(const PeimRun& Run) override { Console.Print(PeimLine(Run)); }
  void OnNotificationReturn(const NotificationRun& Run) override { Console.Print(NotificationLine(Run)); }
  BoundedConsole& Lines() { return Console; }
  // The run starts again (a debugger's reset): a line says so, and the bound
  // counts afresh.
  void Restart(const std::string& Why);

 private:
  BoundedConsole Console;
  uint64_t MaxBytes;
  bool Raw;
};

// What the monitor commands answer: the HOB list as it stands, the status
// codes so far (as the console showed them, and how many it could not), the
// PPIs installed and the notifications registered.
std::string HobsText(const Platform& P);
std::string StatusCodesText(const Platform& P, const std::vector<ReportedCode>& Codes, uint64_t NotFormatted);
std::string PpisText(const Platform& P);

}  // namespace pei::tool

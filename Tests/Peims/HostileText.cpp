// HostileTextPei: a PEIM whose reports carry what a terminal must never be
// sent raw — escape sequences, a carriage return, a bell, bytes that are not
// UTF-8 — in a debug message's format, in a %a argument, and in an
// assertion's file name and condition. The tool must show them escaped on
// its console and still write its JSON document.
#include <PiPei.h>
#include <Library/DebugLib.h>

EFI_STATUS EFIAPI HostileTextEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  EmitDebugMessage(DEBUG_ERROR, "\x1b[2J\rclear screen \xff\xfe then %a\n", "\x1b]0;title\x07 \xc2\x9b" "31m");
  ReportAssertion("Hostile\x1b[1mFile.cpp", 7, "Text\r\n\xff");
  return EFI_SUCCESS;
}

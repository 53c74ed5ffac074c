// Debug messages and assertion reports, carried as status codes. Nothing is
// formatted in the module: the format and the raw argument values travel in
// the record to the platform's status-code listeners.
#pragma once
#include <Uefi.h>

constexpr UINT32 DEBUG_ERROR = 0x80000000u;
// Messages whose level shares a bit with this mask pass the level gate.
constexpr UINT32 kFixedPrintMask = 0x8800004Fu;

VOID EmitDebugMessage(UINT32 ErrorLevel, const CHAR8* Format, ...);
// The same message, but its level gate reads the HOB list without reporting a
// failure of it: for the report of that very failure, so it cannot recur.
VOID EmitDebugMessageQuietGate(UINT32 ErrorLevel, const CHAR8* Format, ...);
VOID ReportAssertion(const CHAR8* FileName, UINT32 LineNumber, const CHAR8* Description);

// A checked condition: when false, the assertion is reported with this source
// file, this line and the condition's text; the value is the condition, so
// the caller goes on with its own failure path.
inline bool CheckAssertion(bool Condition, const CHAR8* FileName, UINT32 LineNumber, const CHAR8* Description) {
  if (!Condition) {
    ReportAssertion(FileName, LineNumber, Description);
  }
  return Condition;
}
#define CHECK_ASSERT(Condition, Text) CheckAssertion((Condition), __FILE__, __LINE__, (Text))

// A failed status check: the message with the status, then the assertion.
#define ASSERT_EFI_ERROR_QUIET_GATE(Status)                                          \
  do {                                                                               \
    if (EFI_ERROR(Status)) {                                                         \
      EmitDebugMessageQuietGate(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", (Status)); \
      ReportAssertion(__FILE__, __LINE__, "!EFI_ERROR (Status)");                   \
    }                                                                                \
  } while (0)

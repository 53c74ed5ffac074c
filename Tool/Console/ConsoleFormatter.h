// A PEI console listener on the host: turns the status codes the module
// reported into the lines a serial console would show.
//
// Conversions of a debug message's format, with flags "-" "+" " " "0" ",",
// width and precision (each may be "*"), and "l"/"L":
//   %d %i signed decimal, %u unsigned decimal, %x %X hex (lower/upper case),
//   %p pointer (8 upper-case hex digits, 16 with "l"), %c a CHAR16,
//   %a an ASCII string, %s (and %S) a UCS-2 string, %g a GUID in upper-case
//   registry form, %t an EFI_TIME as "MM/DD/YYYY  HH:MM", %r a status by its
//   EFI_ name ("EFI_NOT_FOUND"; unknown values in hex), %% a percent sign.
// Strings, GUIDs and times are read from guest memory through the reader.
// Arguments are taken from the record's argument area in format order: 32 bits
// each, 64 bits for "l"/"L" with p X x d u, and a 32-bit value first for each
// "*". The module's packer passes over neither "," nor stores a value for "i";
// a format using them is flagged, as its values may be shifted.
#pragma once
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "StatusCodeRecord.h"

namespace pei::console {

enum class RecordKind { DebugMessage, Assertion, Other, Malformed };

struct DecodedStatusCode {
  RecordKind Kind = RecordKind::Other;
  uint32_t ErrorLevel = 0;   // DebugMessage
  std::string Format;        // DebugMessage: the format string as recorded
  std::string Text;          // DebugMessage: the formatted text, newlines as sent
  bool PackingMismatch = false;  // DebugMessage: format uses "," or %i
  std::string FileName;      // Assertion
  uint32_t LineNumber = 0;   // Assertion
  std::string Condition;     // Assertion
  std::string Problem;       // Malformed: what is wrong with the record
};

DecodedStatusCode DecodeStatusCode(const StatusCodeRecord& Record, const GuestMemoryReader& Reader);

// One display line (a message's own inner newlines kept):
//   "[INFO|ERROR|WARN] HobErrorLevel : 0x8800004F"
//   "ASSERT Library/BaseLib/String.cpp(12): String != ((void *) 0)"
//   "[PROGRESS] Type 0x00000001 Value 0x03051001 Instance 0 Data <guid> (2 bytes): 01 02"
//   "[malformed debug record: format string has no NUL]"
// Leading and trailing newlines of a message are dropped.
std::string FormatStatusCode(const StatusCodeRecord& Record, const GuestMemoryReader& Reader);

// The text of a format applied to a packed argument area. Throws
// MalformedRecord for a pointer outside guest memory or arguments beyond the
// area.
std::string FormatDebugText(std::string_view Format, std::span<const uint8_t> Arguments, const GuestMemoryReader& Reader);

struct MalformedRecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "ErrorLevel HOB: 0x80000042 = INFO|ERROR|WARN" (names in the order of
// config::LevelNames(), unnamed bits in hex).
std::string FormatErrorLevelHob(uint32_t Mask);

// Text made safe to send to a terminal: control characters (C0 but tab, DEL,
// C1) and bytes that are not UTF-8 become "\x1b"-style escapes; a newline
// stays one when KeepNewlines, else becomes "\n". Backslashes are kept as
// they are (assertion file names may use them as path separators).
std::string ForTerminal(std::string_view Text, bool KeepNewlines = false);

// "EFI_INVALID_PARAMETER", "EFI_WARN_BUFFER_TOO_SMALL", or "0x8000001D".
std::string StatusName(uint32_t Status);

}  // namespace pei::console

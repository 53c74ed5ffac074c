// The PEI core's status-code listener: what a board's serial console shows
// for each status code reported, sent to COM1 (through SerialPortLib, so a
// "\n" goes out as "\r\n"). Each report gives at most one formatted text of
// up to kPrintLineBufferSize - 1 characters; a longer one is cut and ends
// with "[truncated]\n".
//
// What is printed:
// - A debug message (type EFI_DEBUG_CODE, data type
//   EFI_STATUS_CODE_DATA_TYPE_DEBUG_GUID, the module's DEBUG_MESSAGE_RECORD:
//   ErrorLevel u32 @0, 96-byte argument area @4, NUL-terminated format @100):
//   its text, formatted by PrintLib's engine from the packed arguments,
//   exactly as written, newlines as sent (no prefix, nothing added), e.g.
//     "HobErrorLevel : 0x8800004F\n"
// - An assertion (type EFI_ERROR_CODE with any severity, value 0x03050007,
//   data type EFI_STATUS_CODE_SPECIFIC_DATA_GUID, the DEBUG_ASSERT_RECORD:
//   LineNumber u32 @20, NUL-terminated file name @32, the condition behind
//   it, NUL-terminated):
//     "ASSERT <file>(<line>): <condition>\n"
// - A record that does not hold together: one line
//     "[malformed status code data]\n"  HeaderSize below 20
//     "[malformed debug record]\n"      no room for the format, a format
//                                       without NUL, an argument beyond the
//                                       area, a null string/GUID/time
//                                       pointer, a string without NUL
//     "[malformed assertion record]\n"  shorter than 34 bytes, a name or
//                                       condition without NUL
// - Any other code, on one line:
//     "<KIND> 0x<Value> <caller GUID or -> instance <Instance>"
//   followed, when there is data, by
//     " data <data type GUID> <Size> bytes"
//   KIND is PROGRESS, ERROR or DEBUG by the type's low byte, or
//   "CODE 0x<Type>" for any other type. Values are 8 upper-case hex digits,
//   the instance decimal, GUIDs in upper-case registry form, e.g.
//     "PROGRESS 0x03020006 9E2F1A8C-4D3B-4A71-8C5E-2B6F0D9A1E30 instance 0"
//     "ERROR 0x03058005 - instance 2 data 335984BD-E805-409A-B8F8-D27ECE5FF7A6 12 bytes"
// Only the bytes the record's header declares (HeaderSize + Size from Data)
// are read; strings that %a %s %g %t arguments point at are read from
// memory, bounded as PrintLib bounds them.
#pragma once
#include <PiPei.h>

VOID StatusCodeListenerReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data);

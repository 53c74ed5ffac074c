// SEC's exception handling: an IDT of the processor's 32 exception vectors
// in temporary RAM whose every handler reports the exception on COM1 in one
// line, ends QEMU through the debug-exit port and halts.
#pragma once
#include <Uefi.h>

// Builds the IDT at FlashLayout's kIdtBase with interrupt gates for the
// current code selector and loads IDTR (limit 8 * 32 - 1).
VOID InstallExceptionIdt();

// Port I/O of the IA32 processor, for the devices of the PC (COM1, the
// debug-exit port, the reset control register).
#pragma once
#include <Uefi.h>

inline VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

inline UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

// Stops the processor for good: interrupts off, then halt (again, should a
// non-maskable interrupt wake it).
[[noreturn]] inline VOID CpuDeadLoop() {
  for (;;) __asm__ volatile("cli; hlt");
}

// The exception IDT and its handlers. Each handler is an interrupt function
// of its own vector (a template instance), so the processor's frame says
// where the fault happened; all of them report through one function that
// never returns. The IDT lives in temporary RAM: SEC itself runs from flash
// and has no writable data.
#include "Exceptions.h"

#include <FlashLayout.h>
#include <Library/IoLib.h>
#include <Library/SerialPortLib.h>

namespace {

// What the processor pushes for an exception taken at ring 0 (no stack
// switch), above the error code of the vectors that have one.
struct INTERRUPT_FRAME {
  UINT32 Eip;
  UINT32 Cs;
  UINT32 Eflags;
};
static_assert(sizeof(INTERRUPT_FRAME) == 12);

// A 32-bit interrupt gate.
struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Reserved;
  UINT8 TypeAndAttributes;
  UINT16 OffsetHigh;
};
static_assert(sizeof(IDT_GATE) == 8);
static_assert(__builtin_offsetof(IDT_GATE, Selector) == 2);
static_assert(__builtin_offsetof(IDT_GATE, TypeAndAttributes) == 5);
static_assert(__builtin_offsetof(IDT_GATE, OffsetHigh) == 6);

// Present, ring 0, 32-bit interrupt gate (interrupts stay off in the handler).
constexpr UINT8 kInterruptGate32 = 0x8E;

// The operand of LIDT in 32-bit mode.
struct __attribute__((packed)) IDTR_VALUE {
  UINT16 Limit;
  UINT32 Base;
};
static_assert(sizeof(IDTR_VALUE) == 6);

using HANDLER = VOID (*)(INTERRUPT_FRAME*);
using HANDLER_WITH_ERROR_CODE = VOID (*)(INTERRUPT_FRAME*, UINTN);

// Prints the report line, asks QEMU to exit, halts. Interrupt functions may
// only call functions that keep every register; this one never returns, and
// so keeps them all.
[[noreturn]] __attribute__((no_caller_saved_registers)) VOID ReportException(UINT32 Vector, UINT32 ErrorCode,
                                                                             const INTERRUPT_FRAME* Frame);

template <UINT32 Vector>
__attribute__((interrupt)) VOID ExceptionHandler(INTERRUPT_FRAME* Frame) {
  ReportException(Vector, 0, Frame);
}

template <UINT32 Vector>
__attribute__((interrupt)) VOID ExceptionHandlerWithErrorCode(INTERRUPT_FRAME* Frame, UINTN ErrorCode) {
  ReportException(Vector, ErrorCode, Frame);
}

// One row per vector: its mnemonic and its handler, of the form the
// processor's frame for that vector needs (with or without an error code).
struct EXCEPTION_ROW {
  const CHAR8* Name;
  HANDLER Handler;
  HANDLER_WITH_ERROR_CODE HandlerWithErrorCode;
};

constexpr EXCEPTION_ROW kExceptions[] = {
    {"#DE", ExceptionHandler<0>, NULL},
    {"#DB", ExceptionHandler<1>, NULL},
    {"NMI", ExceptionHandler<2>, NULL},
    {"#BP", ExceptionHandler<3>, NULL},
    {"#OF", ExceptionHandler<4>, NULL},
    {"#BR", ExceptionHandler<5>, NULL},
    {"#UD", ExceptionHandler<6>, NULL},
    {"#NM", ExceptionHandler<7>, NULL},
    {"#DF", NULL, ExceptionHandlerWithErrorCode<8>},
    {"CSO", ExceptionHandler<9>, NULL},  // coprocessor segment overrun
    {"#TS", NULL, ExceptionHandlerWithErrorCode<10>},
    {"#NP", NULL, ExceptionHandlerWithErrorCode<11>},
    {"#SS", NULL, ExceptionHandlerWithErrorCode<12>},
    {"#GP", NULL, ExceptionHandlerWithErrorCode<13>},
    {"#PF", NULL, ExceptionHandlerWithErrorCode<14>},
    {"reserved", ExceptionHandler<15>, NULL},
    {"#MF", ExceptionHandler<16>, NULL},
    {"#AC", NULL, ExceptionHandlerWithErrorCode<17>},
    {"#MC", ExceptionHandler<18>, NULL},
    {"#XM", ExceptionHandler<19>, NULL},
    {"#VE", ExceptionHandler<20>, NULL},
    {"#CP", NULL, ExceptionHandlerWithErrorCode<21>},
    {"reserved", ExceptionHandler<22>, NULL},
    {"reserved", ExceptionHandler<23>, NULL},
    {"reserved", ExceptionHandler<24>, NULL},
    {"reserved", ExceptionHandler<25>, NULL},
    {"reserved", ExceptionHandler<26>, NULL},
    {"reserved", ExceptionHandler<27>, NULL},
    {"#HV", ExceptionHandler<28>, NULL},
    {"#VC", NULL, ExceptionHandlerWithErrorCode<29>},
    {"#SX", NULL, ExceptionHandlerWithErrorCode<30>},
    {"reserved", ExceptionHandler<31>, NULL},
};
static_assert(sizeof(kExceptions) / sizeof(kExceptions[0]) == flash_layout::kIdtEntries);

VOID ReportException(UINT32 Vector, UINT32 ErrorCode, const INTERRUPT_FRAME* Frame) {
  // The stack pointer before the fault: above the frame the processor pushed.
  const UINT32 FaultEsp = reinterpret_cast<UINTN>(Frame) + sizeof(INTERRUPT_FRAME);
  SerialPortWriteString("EXCEPTION vector ");
  SerialPortWriteHex(Vector, 2);
  SerialPortWriteString(" (");
  SerialPortWriteString(kExceptions[Vector].Name);
  SerialPortWriteString(") error code ");
  SerialPortWriteHex(ErrorCode, 8);
  SerialPortWriteString(" EIP ");
  SerialPortWriteHex(Frame->Eip, 8);
  SerialPortWriteString(" ESP ");
  SerialPortWriteHex(FaultEsp, 8);
  SerialPortWriteString("\n");
  IoWrite8(flash_layout::kDebugExitPort, flash_layout::kDebugExitException);
  CpuDeadLoop();
}

UINT16 CodeSelector() {
  UINT16 Selector;
  __asm__("movw %%cs, %0" : "=r"(Selector));
  return Selector;
}

UINT32 HandlerAddress(const EXCEPTION_ROW& Row) {
  return Row.Handler != NULL ? reinterpret_cast<UINTN>(Row.Handler) : reinterpret_cast<UINTN>(Row.HandlerWithErrorCode);
}

}  // namespace

VOID InstallExceptionIdt() {
  IDT_GATE* Idt = reinterpret_cast<IDT_GATE*>(flash_layout::kIdtBase);
  const UINT16 Selector = CodeSelector();
  for (UINT32 Vector = 0; Vector < flash_layout::kIdtEntries; ++Vector) {
    const UINT32 Handler = HandlerAddress(kExceptions[Vector]);
    Idt[Vector].OffsetLow = static_cast<UINT16>(Handler);
    Idt[Vector].Selector = Selector;
    Idt[Vector].Reserved = 0;
    Idt[Vector].TypeAndAttributes = kInterruptGate32;
    Idt[Vector].OffsetHigh = static_cast<UINT16>(Handler >> 16);
  }
  const IDTR_VALUE Idtr = {static_cast<UINT16>(flash_layout::kIdtEntries * sizeof(IDT_GATE) - 1),
                           flash_layout::kIdtBase};
  __asm__ volatile("lidt %0" : : "m"(Idtr) : "memory");
}

// The reset vector of the firmware: the first code the processor runs.
//
// After reset the processor is in real mode with CS selector 0xF000, CS base
// 0xFFFF0000 and IP 0xFFF0, so it fetches its first instruction 16 bytes
// below 4 GiB. This blob is the RAW section at the very end of the SEC core
// file, placed so that its last byte is the last byte of the flash
// (0xFFFFFFFF). It:
//   - jumps from the last 16 bytes back to its 16-bit code,
//   - loads a GDT with flat 32-bit code and data selectors and sets CR0.PE
//     (no paging: the PEI phase runs with linear = physical addresses),
//   - far-jumps to its 32-bit code, loads the flat data selectors and the
//     stack pointer (the top of temporary RAM),
//   - calls the SEC entry point with the boot firmware volume's base.
// The flash builder patches the SEC entry point's address into the word at
// 0xFFFFFFE0 and the BFV base into the word at 0xFFFFFFE4 once it knows where
// the SEC image landed; in this blob both words are zero.
//
// The blob is assembled into an object whose one section starts at offset 0
// and copied out as raw bytes, so nothing may need a relocation: every
// address is the distance of a label from the blob's end, which the
// assembler computes itself. The blob's end is 4 GiB, so a label lies at
//   flat address   0x100000000 - (BlobEnd - label)
//   offset from CS (base 0xFFFF0000 until the far jump)  0x10000 - (BlobEnd - label)

#define FLAT(label) (0 - (BlobEnd - label))
#define CS_OFFSET(label) (0x10000 - (BlobEnd - label))

// The selectors of the GDT below.
#define CODE_SELECTOR 0x08
#define DATA_SELECTOR 0x10

// The top of the stack: FlashLayout.h's kStackBase + kStackSize, the end of
// temporary RAM. The stack grows down from it.
#define STACK_TOP 0x00140000

// The PC's system control port A: bit 1 opens the A20 gate, bit 0 resets the
// machine (so it must be written as 0).
#define SYSTEM_CONTROL_PORT_A 0x92

  .text
  .code16
BlobStart:

// --- 16-bit code, reached from the reset vector ------------------------------
Real16Start:
  cli
  cld
  // Open the A20 gate: temporary RAM lies at 1 MiB, which would wrap to 0
  // with the gate closed. QEMU's PC starts with it open; opening it again
  // costs nothing.
  inb $SYSTEM_CONTROL_PORT_A, %al
  orb $0x02, %al
  andb $0xFE, %al
  outb %al, $SYSTEM_CONTROL_PORT_A
  // The GDT descriptor is read through CS, the only segment whose base
  // reaches the flash in real mode. The operand-size prefix makes LGDT take
  // the full 32-bit base.
  lgdtl %cs:CS_OFFSET(GdtDescriptor)
  movl %cr0, %eax
  orl $0x00000001, %eax  // CR0.PE: protected mode, paging stays off
  movl %eax, %cr0
  // A far jump with a 32-bit offset loads the flat code selector and leaves
  // real mode's CS base behind.
  ljmpl $CODE_SELECTOR, $FLAT(Protected32Start)

// --- The GDT -----------------------------------------------------------------
// Flat 4 GiB segments, ring 0. The accessed bit is preset so the processor
// never writes to the table, which lies in flash.
  .balign 8
Gdt:
  .quad 0x0000000000000000  // null selector
  .quad 0x00CF9B000000FFFF  // 0x08: code, base 0, limit 4 GiB, 32-bit, execute/read
  .quad 0x00CF93000000FFFF  // 0x10: data, base 0, limit 4 GiB, read/write
GdtEnd:
GdtDescriptor:
  .word GdtEnd - Gdt - 1
  .long FLAT(Gdt)

// --- 32-bit code ---------------------------------------------------------------
  .code32
Protected32Start:
  movw $DATA_SELECTOR, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %fs
  movw %ax, %gs
  movw %ax, %ss
  // Temporary RAM. A board without memory at reset would turn the
  // processor's cache into RAM here (cache-as-RAM: MTRRs for the region,
  // CR0.CD off, no-fill mode) before the first stack access; QEMU's PC has
  // RAM from reset, so temporary RAM is plain RAM and needs no setup.
  movl $STACK_TOP, %esp
  // SecStartup(BfvBase), cdecl. It never returns.
  pushl FLAT(BfvBaseSlot)
  calll *FLAT(SecEntrySlot)
Halt:
  cli
  hlt
  jmp Halt

// --- The fixed tail: 32 bytes, the last of them at 0xFFFFFFFF ----------------
  .balign 16, 0xF4
// 0xFFFFFFE0: the SEC entry point's flat address, patched by the flash builder.
SecEntrySlot:
  .long 0
// 0xFFFFFFE4: the boot firmware volume's base, patched by the flash builder.
BfvBaseSlot:
  .long 0
  .long 0
  .long 0
// 0xFFFFFFF0: the reset vector, 16 bytes below 4 GiB.
ResetVector:
  .code16
  jmp Real16Start
  .balign 16, 0xF4
BlobEnd:

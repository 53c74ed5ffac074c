// Base library: ASCII strings, unaligned 64-bit access, and the IDTR.
#pragma once
#include <Uefi.h>

// Characters of a string beyond this count are each reported as an assertion.
constexpr UINTN kAsciiLengthReportThreshold = 1000000;
// Capacity of AsciiCopyChecked's destination, NUL included: the format-string
// area of a debug message record.
constexpr UINTN kAsciiCopyDestMax = 104;

// The characters of String before its NUL, but at most Bound: one repne
// scasb, which stops at the first NUL or after Bound bytes (DF is clear on
// every call, so it scans upward).
inline UINTN ScanToNul(const CHAR8* String, UINTN Bound) {
  if (Bound == 0) {
    return 0;
  }
  const CHAR8* Next = String;
  UINTN Left = Bound;
  bool Found;
  __asm__ volatile("repne scasb" : "+D"(Next), "+c"(Left), "=@ccz"(Found) : "a"(0) : "memory");
  return Found ? static_cast<UINTN>(Next - String) - 1 : Bound;
}

UINTN AsciiLength(const CHAR8* String);
UINTN AsciiLengthBounded(const CHAR8* String, UINTN Bound);
BOOLEAN RangesOverlap(UINTN StartA, UINTN SizeA, UINTN StartB, UINTN SizeB);
EFI_STATUS AsciiCopyChecked(CHAR8* Destination, const CHAR8* Source);

// A 32-bit unit at any byte address: IA32 allows unaligned access, so one
// plain load or store moves it.
typedef UINT32 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT32;

inline VOID WriteDwordAt(VOID* Buffer, UINT32 Value) { *static_cast<UNALIGNED_UINT32*>(Buffer) = Value; }

UINT64 ReadQwordUnaligned(const VOID* Buffer);
VOID WriteQwordUnaligned(VOID* Buffer, UINT64 QwordValue);

// The IDTR as SIDT stores it in 32-bit mode: 6 bytes, byte-packed.
struct __attribute__((packed)) IDTR_RECORD {
  UINT16 Limit;
  UINT32 Base;  // at offset 2, not 4-aligned
};
static_assert(sizeof(IDTR_RECORD) == 6);
static_assert(__builtin_offsetof(IDTR_RECORD, Limit) == 0);
static_assert(__builtin_offsetof(IDTR_RECORD, Base) == 2);

VOID ReadIdtr(IDTR_RECORD* Idtr);

// The PPI that SEC hands to the PEI core to say where the exception IDT it
// built lies, and where the PEI services pointer is to be kept (the word just
// below the IDT base, which modules read through SIDT). SEC zeroes that word;
// the PEI core stores its services pointer there once its table exists.
#pragma once
#include <Uefi.h>

// 2C99FB01-AE5A-41E9-BABB-36B08E474885
inline constexpr EFI_GUID SEC_IDT_PPI_GUID = {
    0x2C99FB01, 0xAE5A, 0x41E9, {0xBA, 0xBB, 0x36, 0xB0, 0x8E, 0x47, 0x48, 0x85}};

struct SEC_IDT_PPI {
  UINT32 IdtBase;                // as loaded into IDTR
  UINT16 IdtLimit;               // as loaded into IDTR: 8 * entries - 1
  UINT16 IdtEntries;             // gates, one per processor exception
  UINT32 ServicesPointerAddress; // IdtBase - 4
};

static_assert(sizeof(SEC_IDT_PPI) == 12);
static_assert(__builtin_offsetof(SEC_IDT_PPI, IdtBase) == 0);
static_assert(__builtin_offsetof(SEC_IDT_PPI, IdtLimit) == 4);
static_assert(__builtin_offsetof(SEC_IDT_PPI, IdtEntries) == 6);
static_assert(__builtin_offsetof(SEC_IDT_PPI, ServicesPointerAddress) == 8);

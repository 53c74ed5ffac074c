// The PEI services pointer, kept by the PEI Foundation in the 32-bit word
// just below the IDT base.
#pragma once
#include <PiPei.h>

// The services pointer; reports "PeiServices != ((void *) 0)" and returns
// null when the word is 0.
const EFI_PEI_SERVICES** ReadPeiServicesPointer();
// The same word without any report, for code that itself carries reports and
// must not re-enter them; null when the word is 0.
const EFI_PEI_SERVICES** PeekPeiServicesPointer();

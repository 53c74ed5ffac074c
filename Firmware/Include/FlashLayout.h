// The flash map and the memory map of our firmware for QEMU's PC, shared by
// the firmware (SEC, PEI core, variable PEIM) and by the host tool that
// assembles the flash image. On a board these would be the flash layout of
// its build description; here they are fixed constants of one image shape.
// Plain unsigned constants only, so that host code and freestanding
// firmware code include the same file.
#pragma once

namespace flash_layout {

// The whole image: QEMU's -bios maps it so that it ends at 4 GiB; its size
// must be a multiple of 64 KiB.
inline constexpr unsigned kFlashSize = 0x00040000u;
inline constexpr unsigned kFlashBase = 0xFFFC0000u;  // 4 GiB - kFlashSize

// The NV-storage volume at the bottom of the flash: volume header, then the
// variable store up to the volume's end.
inline constexpr unsigned kNvStorageOffset = 0x00000000u;
inline constexpr unsigned kNvStorageSize = 0x00010000u;
inline constexpr unsigned kNvStorageBase = kFlashBase + kNvStorageOffset;

// The boot firmware volume: everything above the NV-storage volume, up to
// 4 GiB. Its volume top file (the SEC core) ends at 0xFFFFFFFF.
inline constexpr unsigned kBfvOffset = kNvStorageOffset + kNvStorageSize;
inline constexpr unsigned kBfvSize = kFlashSize - kBfvOffset;
inline constexpr unsigned kBfvBase = kFlashBase + kBfvOffset;

// The reset vector blob (the RAW section at the very end of the SEC core
// file) ends at 4 GiB. The flash builder patches two words into it, at fixed
// distances below 4 GiB, once it knows where the SEC image landed:
inline constexpr unsigned kResetVectorAddress = 0xFFFFFFF0u;    // first instruction
inline constexpr unsigned kSecEntrySlotAddress = 0xFFFFFFE0u;   // u32: SEC entry point
inline constexpr unsigned kBfvBaseSlotAddress = 0xFFFFFFE4u;    // u32: BFV base

// Temporary RAM. A board's SEC would turn the processor cache into RAM
// here (cache-as-RAM); QEMU's PC has real RAM from reset, so it is plain RAM
// at 1 MiB. Nothing in it is assumed zero.
inline constexpr unsigned kTemporaryRamBase = 0x00100000u;
inline constexpr unsigned kTemporaryRamSize = 0x00040000u;
// SEC's own data at the bottom of temporary RAM: the services-pointer word,
// then the IDT right above it (the PEI services pointer is the word below the
// IDT base).
inline constexpr unsigned kServicesPointerWord = kTemporaryRamBase + 0x0FCu;
inline constexpr unsigned kIdtBase = kTemporaryRamBase + 0x100u;
inline constexpr unsigned kIdtEntries = 32;  // the processor's exceptions
// What the PEI core gets for its HOB list and pool (EFI_SEC_PEI_HAND_OFF's
// PeiTemporaryRam).
inline constexpr unsigned kPeiTemporaryRamBase = kTemporaryRamBase + 0x1000u;
inline constexpr unsigned kPeiTemporaryRamSize = 0x0002F000u;
// The stack, at the top of temporary RAM, growing down from its end.
inline constexpr unsigned kStackBase = kPeiTemporaryRamBase + kPeiTemporaryRamSize;
inline constexpr unsigned kStackSize = kTemporaryRamBase + kTemporaryRamSize - kStackBase;

// Devices of QEMU's PC.
inline constexpr unsigned short kCom1Port = 0x3F8;       // 16550 UART
// isa-debug-exit: writing V ends QEMU with exit status (V << 1) | 1.
inline constexpr unsigned short kDebugExitPort = 0xF4;
inline constexpr unsigned char kDebugExitPeiComplete = 0x10;  // exit status 33
inline constexpr unsigned char kDebugExitException = 0x11;    // exit status 35
inline constexpr unsigned char kDebugExitCoreFailure = 0x12;  // exit status 37

}  // namespace flash_layout

static_assert(flash_layout::kFlashBase + flash_layout::kFlashSize == 0u, "the flash ends at 4 GiB");
static_assert(flash_layout::kFlashSize % 0x10000u == 0, "QEMU maps whole 64 KiB units");
static_assert(flash_layout::kStackBase + flash_layout::kStackSize ==
                  flash_layout::kTemporaryRamBase + flash_layout::kTemporaryRamSize,
              "the stack ends at the top of temporary RAM");

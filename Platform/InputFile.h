// The one way the host side reads an input file. Every file a command reads
// (an image, a volume, a flash or NVRAM dump, a record, an efivarfs file, a
// link map) must be a regular file no larger than the limit of its kind; both
// are checked from the file's status before a byte is read, and a FIFO is
// never waited on. Anything else is InputError: "<path>: offset 0x..: <problem>".
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pei {

enum class InputKind {
  Record,    // a raw DebugMessageConfig record
  EfiVar,    // a Linux efivarfs file
  Firmware,  // a PE32/TE image, FFS file, firmware volume, flash image or NVRAM dump
  MapFile,   // the link map beside an image
  Coverage,  // blocks collected across test runs (PEI_EMU_COVERAGE)
};

struct InputLimit {
  const char* What;  // "record files", ...
  uint64_t MaxBytes;
};

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;

// A variable's data is far below this on any platform; efivarfs files are
// the data plus a 4-byte attributes word.
inline constexpr InputLimit kRecordFileLimit = {"record files", 64 * kKiB};
inline constexpr InputLimit kEfiVarFileLimit = {"efivarfs files", 64 * kKiB};
// The largest SPI flash parts in use hold 64 MiB.
inline constexpr InputLimit kFirmwareFileLimit = {"firmware files", 64 * kMiB};
// A link map of a PEIM is a few KiB; a map of a large image a few MiB.
inline constexpr InputLimit kMapFileLimit = {"map files", 16 * kMiB};

// One line per block and image for each test process: a whole suite's runs
// stay within a few MiB.
inline constexpr InputLimit kCoverageFileLimit = {"coverage files", 256 * kMiB};

const InputLimit& LimitOf(InputKind Kind);

// The bytes of Path, or InputError naming the path, the offset and the problem.
std::vector<uint8_t> ReadInputFile(const std::string& Path, InputKind Kind);

// What a file of this mode is instead of a regular file: "a directory", "a FIFO", ...
const char* NonRegularFileName(mode_t Mode);

// Owns a file descriptor: closes it on every way out.
struct FileDescriptor {
  int Fd = -1;
  ~FileDescriptor();
};

}  // namespace pei

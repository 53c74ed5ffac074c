#include "InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ByteOrder.h"
#include "OutputFile.h"

namespace pei {
namespace {

// Bytes asked of read() at a time.
constexpr size_t kReadChunk = 64 * kKiB;

[[noreturn]] void NotRegular(const std::string& Path, mode_t Mode) {
  Fail(Path, std::string("is ") + NonRegularFileName(Mode) + ", not a regular file");
}

std::string SizeText(uint64_t Bytes) {
  if (Bytes % kMiB == 0) return std::to_string(Bytes / kMiB) + " MiB";
  if (Bytes % kKiB == 0) return std::to_string(Bytes / kKiB) + " KiB";
  return std::to_string(Bytes) + " bytes";
}

[[noreturn]] void TooLarge(const std::string& Path, uint64_t Size, const InputLimit& Limit) {
  Fail(Path, Limit.MaxBytes,
       "file of " + std::to_string(Size) + " bytes exceeds the limit for " + Limit.What + " (" +
           SizeText(Limit.MaxBytes) + ")");
}

}  // namespace

const char* NonRegularFileName(mode_t Mode) {
  if (S_ISDIR(Mode)) return "a directory";
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISSOCK(Mode)) return "a socket";
  return "not a regular file";
}

FileDescriptor::~FileDescriptor() {
  if (Fd >= 0) ::close(Fd);
}

const InputLimit& LimitOf(InputKind Kind) {
  switch (Kind) {
    case InputKind::Record: return kRecordFileLimit;
    case InputKind::EfiVar: return kEfiVarFileLimit;
    case InputKind::Firmware: return kFirmwareFileLimit;
    case InputKind::MapFile: return kMapFileLimit;
    case InputKind::Coverage: return kCoverageFileLimit;
  }
  return kFirmwareFileLimit;
}

std::vector<uint8_t> ReadInputFile(const std::string& Path, InputKind Kind) {
  const InputLimit& Limit = LimitOf(Kind);
  // The type from stat() first: a socket or a device is refused without being opened.
  struct stat Before {};
  if (::stat(Path.c_str(), &Before) != 0)
    Fail(Path, errno == ENOENT ? "no such file" : std::string("cannot open: ") + std::strerror(errno));
  if (!S_ISREG(Before.st_mode)) NotRegular(Path, Before.st_mode);
  if (static_cast<uint64_t>(Before.st_size) > Limit.MaxBytes) TooLarge(Path, Before.st_size, Limit);

  // O_NONBLOCK: should a FIFO have been put in its place since, open() does not wait for a writer.
  const FileDescriptor File{::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (File.Fd < 0) Fail(Path, std::string("cannot open: ") + std::strerror(errno));
  struct stat Opened {};
  if (::fstat(File.Fd, &Opened) != 0) Fail(Path, std::string("cannot open: ") + std::strerror(errno));
  if (!S_ISREG(Opened.st_mode)) NotRegular(Path, Opened.st_mode);
  if (static_cast<uint64_t>(Opened.st_size) > Limit.MaxBytes) TooLarge(Path, Opened.st_size, Limit);
  // No output of the process may be this file (OutputFile.h).
  NoteInputFile(Path, Opened);

  // Read to the end, which a file that grows meanwhile (or reports no size,
  // as /proc files do) may put past its size: never past the limit.
  std::vector<uint8_t> Bytes;
  // Room for the whole file and one chunk more, to see its end without growing.
  Bytes.reserve(static_cast<size_t>(Opened.st_size) + kReadChunk);
  for (;;) {
    const size_t At = Bytes.size();
    if (At > Limit.MaxBytes) TooLarge(Path, At, Limit);
    Bytes.resize(At + kReadChunk);
    const ssize_t Got = ::read(File.Fd, Bytes.data() + At, kReadChunk);
    if (Got < 0 && errno == EINTR) {
      Bytes.resize(At);
      continue;
    }
    if (Got < 0) Fail(Path, At, std::string("read failed: ") + std::strerror(errno));
    Bytes.resize(At + static_cast<size_t>(Got));
    if (Got == 0) return Bytes;
  }
}

}  // namespace pei

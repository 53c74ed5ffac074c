// Writing an output: a new file beside the destination renamed over it, and
// the locked append of whole records.
#include "OutputFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Error.h"

namespace pei {
namespace {

// The mode of a new file, less the umask (as open() with O_CREAT gives it).
constexpr mode_t kFileMode = 0666;
// Destinations that turn up or change between the check and the rename.
constexpr int kPlaceTries = 3;

std::string Reason(int Error) { return std::strerror(Error); }

// Writes all of Size bytes; 0, or the errno of the failure.
int WriteAll(int Fd, const uint8_t* Data, size_t Size) {
  for (size_t Done = 0; Done < Size;) {
    const ssize_t Wrote = ::write(Fd, Data + Done, Size - Done);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote < 0) return errno;
    if (Wrote == 0) return ENOSPC;  // a write that takes nothing would loop for ever
    Done += static_cast<size_t>(Wrote);
  }
  return 0;
}

// Renames From over To in Folder; with NoReplace, only when To does not
// exist (EEXIST otherwise). 0, or the errno of the failure.
int RenameIn(int Folder, const std::string& From, const std::string& To, bool NoReplace) {
  if (NoReplace) {
    if (::renameat2(Folder, From.c_str(), Folder, To.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A filesystem without RENAME_NOREPLACE: the check just made stands.
  }
  return ::renameat(Folder, From.c_str(), Folder, To.c_str()) == 0 ? 0 : errno;
}

}  // namespace

OutputFile::OutputFile(std::string Name, const std::filesystem::path& Path, bool Resolve)
    : Place(OpenOutputPlace(Name, Path, Resolve)) {
  IgnoreFileSizeSignal();
  const auto Existing = CheckedDestination(Place);
  Existed = Existing.has_value();
  for (int Try = 0; Try < kNameTries && File.Get() < 0; ++Try) {
    NewLeaf = NameBeside(Place.Leaf, "new");
    File = UniqueFd(::openat(Place.Folder.Get(), NewLeaf.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode));
    if (File.Get() < 0 && errno != EEXIST) RefuseOutput(Place.Name, std::string("cannot create: ") + Reason(errno));
  }
  if (File.Get() < 0) RefuseOutput(Place.Name, "cannot create: every name tried beside it exists");
  // The file replaced keeps its permissions.
  if (Existing && ::fchmod(File.Get(), Existing->st_mode & 07777) != 0)
    Abandon("cannot keep the file's permissions: " + Reason(errno));
  Buffer.reserve(kOutputBufferBytes);
}

OutputFile::~OutputFile() {
  if (!Done) RemoveNewFile();
}

void OutputFile::RemoveNewFile() {
  if (NewLeaf.empty()) return;
  File.Close();
  ::unlinkat(Place.Folder.Get(), NewLeaf.c_str(), 0);
  NewLeaf.clear();
}

void OutputFile::Abandon(const std::string& Problem) {
  RemoveNewFile();
  Done = true;
  RefuseOutput(Place.Name, Problem + (Existed ? " (the file is left as it was)" : " (no file written)"));
}

bool OutputFile::WriteOut(const uint8_t* Data, size_t Size) {
  if (Error == 0) Error = WriteAll(File.Get(), Data, Size);
  return Error == 0;
}

void OutputFile::Flush() {
  if (!Buffer.empty()) WriteOut(Buffer.data(), Buffer.size());
  Buffer.clear();
}

bool OutputFile::Write(std::span<const uint8_t> Bytes) {
  if (Error != 0 || Done) return false;
  Accepted += Bytes.size();
  if (Buffer.size() + Bytes.size() > kOutputBufferBytes) Flush();
  if (Bytes.size() >= kOutputBufferBytes) return WriteOut(Bytes.data(), Bytes.size());
  Buffer.insert(Buffer.end(), Bytes.begin(), Bytes.end());
  return Error == 0;
}

bool OutputFile::Write(std::string_view Text) {
  return Write(std::span(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
}

// The destination is checked once more right before the rename: a link, a
// FIFO or an input put there meanwhile is refused. Between the check and the
// rename nothing is followed or written through; the rename replaces the
// name alone.
bool OutputFile::PutInPlace() {
  for (int Try = 0; Try < kPlaceTries; ++Try) {
    const Destination Now = LookAtDestination(Place);
    if (!Now.Problem.empty()) Abandon(Now.Problem);
    const int Failure = RenameIn(Place.Folder.Get(), NewLeaf, Place.Leaf, !Now.Status);
    if (Failure == 0) return true;
    if (Failure != EEXIST) Abandon("cannot put the file in place: " + Reason(Failure));
  }
  return false;
}

void OutputFile::Commit() {
  if (Done) RefuseOutput(Place.Name, "written already");
  Flush();
  if (Error != 0) Abandon("write failed: " + Reason(Error));
  if (!File.Close()) Abandon("close failed: " + Reason(errno));
  if (!PutInPlace()) Abandon("cannot put the file in place: its name keeps changing");
  NewLeaf.clear();
  Done = true;
}

// --- Appends ---------------------------------------------------------------------------

namespace {

// Opens the destination for appending: created new when it is not there,
// else opened as it is; never through a link, never waiting on a FIFO.
UniqueFd OpenForAppend(const OutputPlace& Place) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd File(::openat(Place.Folder.Get(), Place.Leaf.c_str(), kFlags | O_CREAT | O_EXCL, kFileMode));
  if (File.Get() < 0 && errno == EEXIST) File = UniqueFd(::openat(Place.Folder.Get(), Place.Leaf.c_str(), kFlags));
  if (File.Get() < 0 && errno == ELOOP)
    RefuseOutput(Place.Name, "is a symbolic link put there since the path was resolved (not followed)");
  if (File.Get() < 0) RefuseOutput(Place.Name, "cannot open: " + Reason(errno));
  struct stat Opened {};
  if (::fstat(File.Get(), &Opened) != 0) RefuseOutput(Place.Name, "cannot open: " + Reason(errno));
  if (!S_ISREG(Opened.st_mode)) RefuseOutput(Place.Name, "is not a regular file; the tool writes plain files only");
  if (const auto Input = InputLike(Opened))
    RefuseOutput(Place.Name, "is the run's input " + *Input + " (the same file); the tool does not write over its inputs");
  return File;
}

// Holds an exclusive lock on the file while it lives.
class FileLock {
 public:
  FileLock(int Fd, const std::string& Name) : Fd(Fd) {
    while (::flock(Fd, LOCK_EX) != 0)
      if (errno != EINTR) RefuseOutput(Name, "cannot lock: " + Reason(errno));
  }
  ~FileLock() { ::flock(Fd, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int Fd;
};

// Appends under the lock; 0, or the errno of a write that failed and was undone.
int AppendLocked(int Fd, const std::string& Name, std::string_view Text) {
  const FileLock Hold(Fd, Name);
  struct stat Before {};
  if (::fstat(Fd, &Before) != 0) RefuseOutput(Name, "cannot append: " + Reason(errno));
  const int Failure = WriteAll(Fd, reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
  // What went in of a failed append comes out again, under the same lock.
  if (Failure != 0 && ::ftruncate(Fd, Before.st_size) != 0)
    RefuseOutput(Name, "append failed: " + Reason(Failure) + ", and cutting the partial record off failed: " +
                           Reason(errno));
  return Failure;
}

}  // namespace

void AppendWholeRecords(const std::string& Name, const std::string& Path, std::string_view Text) {
  IgnoreFileSizeSignal();
  const OutputPlace Place = OpenOutputPlace(Name, Path);
  CheckedDestination(Place);
  UniqueFd File = OpenForAppend(Place);
  if (const int Failure = AppendLocked(File.Get(), Name, Text))
    RefuseOutput(Name, "append failed: " + Reason(Failure) + " (nothing appended)");
  if (!File.Close()) RefuseOutput(Name, "close failed: " + Reason(errno));
}

}  // namespace pei

// The one way the host side writes a file. Every output (a command's --out,
// the trace, the coverage files, the suite's coverage append) goes through it:
//  - the path is resolved through every symbolic link, a dangling one too,
//    and refused when it leads into a kernel interface (a live efivarfs,
//    procfs, sysfs and their kind), to anything but a regular file (a device,
//    FIFO, socket or folder), or to a file this process read as an input (the
//    same file by any name: through links, or a hard link);
//  - the bytes go to a new file created beside the destination, with
//    O_CREAT|O_EXCL|O_NOFOLLOW in its folder as opened; every write and the
//    close are checked; only a file written whole is renamed over the
//    destination, once the destination has been checked again: a link, FIFO
//    or input put there meanwhile is refused, never followed or written into;
//  - on any failure the new file is removed and the destination is left as
//    it was.
// Messages are one line, "<name>: <problem>", with the system's reason.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pei {

// --- The inputs of the process -------------------------------------------------

// Every file ReadInputFile reads is noted by its identity (device and inode),
// so that no output of the same process can be one of them.
void NoteInputFile(const std::string& Path, const struct stat& Status);
// Notes the file at Path (followed through links) when it exists.
void NoteInputPath(const std::string& Path);
// The path an input of this identity was read by, when it is one.
std::optional<std::string> InputLike(const struct stat& Status);

// --- Paths --------------------------------------------------------------------------

// Path with every symbolic link followed, a dangling one as well (to where it
// points, as open() with O_CREAT would create the file), "." and ".."
// removed; InputError for a link loop, naming Name (the path when empty).
std::filesystem::path ResolveFully(const std::filesystem::path& Path, const std::string& Name = {});

inline constexpr char LiveEfivarfsDir[] = "/sys/firmware/efi/efivars";
// The path resolves under /sys/firmware/efi/efivars, or to a file or folder
// on an efivarfs mounted anywhere.
bool IsLiveEfivarfsPath(const std::filesystem::path& Path);

// Owns a file descriptor; movable, closed on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int Fd) : Fd(Fd) {}
  UniqueFd(UniqueFd&& Other) noexcept : Fd(Other.Release()) {}
  UniqueFd& operator=(UniqueFd&& Other) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return Fd; }
  int Release();
  // close() of the descriptor, checked: false with errno set when it failed.
  bool Close();

 private:
  int Fd = -1;
};

// Where an output goes: its folder, opened (every later step is relative to
// it, whatever its path leads to by then), and its name in that folder.
struct OutputPlace {
  std::string Name;                 // the output in messages ("--trace run.trace")
  std::filesystem::path Resolved;   // the destination, every link followed
  UniqueFd Folder;
  std::string Leaf;
};

// Resolves Path (unless Resolve is false: the path is taken as it is and a
// link at its end is refused) and opens its folder; InputError when the
// destination lies in a kernel interface or its folder cannot be opened.
OutputPlace OpenOutputPlace(const std::string& Name, const std::filesystem::path& Path, bool Resolve = true);

// The destination as it stands now (no Status: there is none), and the
// Problem when it may not be written: anything but a regular file (a link is
// refused, not followed), a file on a kernel interface, or one of the
// process's inputs.
struct Destination {
  std::optional<struct stat> Status;
  std::string Problem;
};
Destination LookAtDestination(const OutputPlace& Place);
// The same, as nullopt when there is none; InputError
// when it is anything but a regular file (a link is refused, not followed) or
// is one of the process's inputs.
std::optional<struct stat> CheckedDestination(const OutputPlace& Place);

// "<name>: <problem>" as the InputError of an output.
[[noreturn]] void RefuseOutput(const std::string& Name, const std::string& Problem);

// While the tool writes, a file size limit (RLIMIT_FSIZE) makes a write fail
// with EFBIG instead of ending the process with SIGXFSZ.
void IgnoreFileSizeSignal();

// --- Files ------------------------------------------------------------------------------

// Bytes kept before they go to the file: the output's whole memory.
inline constexpr size_t kOutputBufferBytes = 256 * 1024;

// A whole-file output: written as a new file beside the destination, put in
// its place by Commit. Writes never throw: the first failure is kept, later
// writes are dropped, and Commit reports it. Not committed, the new file is
// removed with the object.
class OutputFile {
 public:
  // Refuses the destination as OpenOutputPlace and CheckedDestination do,
  // then creates the new file (InputError when it cannot).
  OutputFile(std::string Name, const std::filesystem::path& Path, bool Resolve = true);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False once a write has failed (this one or an earlier one).
  bool Write(std::span<const uint8_t> Bytes);
  bool Write(std::string_view Text);
  bool Failed() const { return Error != 0; }
  // Bytes given to Write so far.
  uint64_t Size() const { return Accepted; }
  const std::string& Name() const { return Place.Name; }
  // The destination, every link followed.
  const std::filesystem::path& Resolved() const { return Place.Resolved; }

  // Writes what is buffered, closes the new file and renames it over the
  // destination, checked again first; InputError on any failure, the new
  // file then removed.
  void Commit();

 private:
  void Flush();
  bool WriteOut(const uint8_t* Data, size_t Size);
  [[noreturn]] void Abandon(const std::string& Problem);
  void RemoveNewFile();
  bool PutInPlace();

  OutputPlace Place;
  bool Existed = false;
  std::string NewLeaf;
  UniqueFd File;
  std::vector<uint8_t> Buffer;
  uint64_t Accepted = 0;
  int Error = 0;
  bool Done = false;
};

// Appends Text (whole records, each ending in a newline) to the file at Path
// as one write under an exclusive lock on it, so that appends of parallel
// processes never interleave; a write that fails is undone (the file cut
// back to its length before it), so the file only ever holds whole records.
// The path is refused as for OutputFile; the file is created with
// O_EXCL|O_NOFOLLOW when it does not exist, else opened with O_NOFOLLOW.
// InputError names Name and the problem.
void AppendWholeRecords(const std::string& Name, const std::string& Path, std::string_view Text);

// A new name for a file or folder beside the destination Leaf:
// ".<leaf>.pei-emu-<role>-<random>".
std::string NameBeside(const std::string& Leaf, const char* Role);
// Tries at a new name before giving up.
inline constexpr int kNameTries = 16;

// Creates a new folder beside Place's destination, named after it, in its
// folder as opened; its name in that folder.
std::string MakeFolderBeside(const OutputPlace& Place, const char* Role);

}  // namespace pei

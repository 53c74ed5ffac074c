// Where an output may go: the path resolved, kernel interfaces refused, the
// destination checked against its kind and against the process's inputs.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "Error.h"
#include "InputFile.h"
#include "OutputFile.h"

namespace pei {
namespace {

// --- The inputs ----------------------------------------------------------------

struct InputRegistry {
  std::mutex Lock;
  std::map<std::pair<dev_t, ino_t>, std::string> Files;  // identity -> the path it was read by
};

// Never destroyed: an output written while the process exits (the suite's
// coverage append) still consults it.
InputRegistry& Inputs() {
  static InputRegistry* Registry = new InputRegistry;
  return *Registry;
}

// --- Kernel interfaces -------------------------------------------------------------

// statfs f_type of efivarfs, whose files are the machine's firmware variables.
constexpr long kEfivarfsMagic = 0xde5e81e4;

// Filesystems whose files are the kernel's controls and reports, not data.
struct KernelFilesystem {
  long Magic;
  const char* Name;
};
constexpr KernelFilesystem kKernelFilesystems[] = {
    {0x9fa0, "procfs"},        {0x62656572, "sysfs"},      {0x64626720, "debugfs"},   {0x74726163, "tracefs"},
    {0x73636673, "securityfs"}, {0x27e0eb, "cgroupfs"},    {0x63677270, "cgroup2fs"}, {0x62656570, "configfs"},
    {0x6165676C, "pstore"},     {0xcafe4a11, "bpffs"},     {0xf97cff8c, "selinuxfs"}, {0x42494e4d, "binfmt_misc"},
    {0x65735543, "fusectl"},    {0x1cd1, "devpts"},        {0x6e736673, "nsfs"}};

// Most links followed on the way to one path (the kernel's own limit).
constexpr int kMaxLinkHops = 40;
// How much of the destination's name a new name beside it keeps (a name is
// at most 255 bytes).
constexpr size_t kKeptNameBytes = 160;

bool UnderLiveEfivarfsDir(const std::filesystem::path& Full) {
  const auto Live = std::filesystem::path(LiveEfivarfsDir);
  return std::mismatch(Live.begin(), Live.end(), Full.begin(), Full.end()).first == Live.end();
}

std::string Errno(const std::string& What) { return What + ": " + std::strerror(errno); }

std::string LiveProblem(const std::filesystem::path& Full) {
  return "refusing to write a live efivarfs (the path resolves to " + Full.string() +
         "); write a plain file and install it yourself";
}

// Why a destination on this filesystem may not be written: it is efivarfs or
// another kernel interface. Empty when it may.
std::string KernelFilesystemProblem(const std::filesystem::path& Full, const struct statfs& Info) {
  const long Type = static_cast<long>(Info.f_type);
  if (Type == kEfivarfsMagic) return LiveProblem(Full);
  for (const KernelFilesystem& K : kKernelFilesystems)
    if (Type == K.Magic)
      return std::string("is on ") + K.Name + ", a kernel interface, not a plain file (the path resolves to " +
             Full.string() + "); the tool writes plain files only";
  return "";
}

void RefuseKernelFilesystem(const std::string& Name, const std::filesystem::path& Full, const struct statfs& Info) {
  if (const std::string Problem = KernelFilesystemProblem(Full, Info); !Problem.empty()) RefuseOutput(Name, Problem);
}

// The file, or the nearest folder on its way that exists, as statfs sees it.
std::optional<struct statfs> NearestFilesystem(const std::filesystem::path& Full) {
  for (auto At = Full; !At.empty(); At = At.parent_path()) {
    struct statfs Info {};
    if (::statfs(At.c_str(), &Info) == 0) return Info;
    if (At == At.root_path()) break;
  }
  return std::nullopt;
}

// What a destination that is no regular file is. Outputs are opened with
// O_NOFOLLOW, so a link at the end of a resolved path is one swapped in.
std::string NonRegularProblem(mode_t Mode) {
  if (S_ISLNK(Mode)) return "is a symbolic link put there since the path was resolved (not followed)";
  return std::string("is ") + NonRegularFileName(Mode) + "; the tool writes plain files only";
}

}  // namespace

// --- Inputs ----------------------------------------------------------------------

void NoteInputFile(const std::string& Path, const struct stat& Status) {
  InputRegistry& R = Inputs();
  std::lock_guard<std::mutex> Hold(R.Lock);
  R.Files.emplace(std::make_pair(Status.st_dev, Status.st_ino), Path);
}

void NoteInputPath(const std::string& Path) {
  struct stat Status {};
  if (::stat(Path.c_str(), &Status) == 0 && S_ISREG(Status.st_mode)) NoteInputFile(Path, Status);
}

std::optional<std::string> InputLike(const struct stat& Status) {
  InputRegistry& R = Inputs();
  std::lock_guard<std::mutex> Hold(R.Lock);
  const auto Found = R.Files.find({Status.st_dev, Status.st_ino});
  if (Found == R.Files.end()) return std::nullopt;
  return Found->second;
}

// --- Descriptors -------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& Other) noexcept {
  if (this != &Other) {
    if (Fd >= 0) ::close(Fd);
    Fd = Other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (Fd >= 0) ::close(Fd);
}

int UniqueFd::Release() { return std::exchange(Fd, -1); }

bool UniqueFd::Close() { return Fd < 0 || ::close(Release()) == 0; }

// --- Paths -----------------------------------------------------------------------------

std::filesystem::path ResolveFully(const std::filesystem::path& Path, const std::string& Name) {
  namespace fs = std::filesystem;
  const std::string Named = Name.empty() ? Path.string() : Name;
  std::error_code Ec;
  const fs::path Absolute = fs::absolute(Path, Ec);
  if (Ec) RefuseOutput(Named, "cannot resolve the path: " + Ec.message());
  const fs::path Start = Absolute.relative_path();
  std::deque<fs::path> Rest(Start.begin(), Start.end());
  fs::path Done = Absolute.root_path();
  int Hops = 0;
  while (!Rest.empty()) {
    const fs::path Part = Rest.front();
    Rest.pop_front();
    if (Part.empty() || Part == ".") continue;
    if (Part == "..") {
      Done = Done.parent_path();
      continue;
    }
    const fs::path Next = Done / Part;
    if (!fs::is_symlink(fs::symlink_status(Next, Ec))) {
      Done = Next;
      continue;
    }
    if (++Hops > kMaxLinkHops) RefuseOutput(Named, "too many levels of symbolic links");
    const fs::path Target = fs::read_symlink(Next, Ec);
    if (Ec) RefuseOutput(Named, "cannot read the link " + Next.string() + ": " + Ec.message());
    if (Target.is_absolute()) Done = Target.root_path();
    const fs::path Relative = Target.relative_path();
    Rest.insert(Rest.begin(), Relative.begin(), Relative.end());
  }
  return Done;
}

bool IsLiveEfivarfsPath(const std::filesystem::path& Path) {
  const auto Full = ResolveFully(Path);
  if (UnderLiveEfivarfsDir(Full)) return true;
  const auto Info = NearestFilesystem(Full);
  return Info && static_cast<long>(Info->f_type) == kEfivarfsMagic;
}

void RefuseOutput(const std::string& Name, const std::string& Problem) { throw InputError(Name + ": " + Problem); }

void IgnoreFileSizeSignal() {
  static std::once_flag Once;
  std::call_once(Once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

OutputPlace OpenOutputPlace(const std::string& Name, const std::filesystem::path& Path, bool Resolve) {
  OutputPlace Place;
  Place.Name = Name;
  Place.Resolved = Resolve ? ResolveFully(Path, Name) : Path;
  if (UnderLiveEfivarfsDir(Place.Resolved)) RefuseOutput(Name, LiveProblem(Place.Resolved));
  if (const auto Info = NearestFilesystem(Place.Resolved)) RefuseKernelFilesystem(Name, Place.Resolved, *Info);
  Place.Leaf = Place.Resolved.filename().string();
  if (Place.Leaf.empty() || Place.Leaf == "." || Place.Leaf == "..")
    RefuseOutput(Name, "is a directory; the tool writes plain files only");
  Place.Folder = UniqueFd(::open(Place.Resolved.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Place.Folder.Get() < 0) RefuseOutput(Name, Errno("cannot create"));
  // The folder as opened, whatever its path leads to now.
  struct statfs Mount {};
  if (::fstatfs(Place.Folder.Get(), &Mount) != 0) RefuseOutput(Name, Errno("cannot create"));
  RefuseKernelFilesystem(Name, Place.Resolved, Mount);
  return Place;
}

Destination LookAtDestination(const OutputPlace& Place) {
  Destination D;
  struct stat Status {};
  if (::fstatat(Place.Folder.Get(), Place.Leaf.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) D.Problem = Errno("cannot create");
    return D;
  }
  D.Status = Status;
  if (!S_ISREG(Status.st_mode)) {
    D.Problem = NonRegularProblem(Status.st_mode);
    return D;
  }
  // A file mounted over the name lies on a filesystem of its own.
  const UniqueFd Node(::openat(Place.Folder.Get(), Place.Leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statfs Mount {};
  if (Node.Get() >= 0 && ::fstatfs(Node.Get(), &Mount) == 0) D.Problem = KernelFilesystemProblem(Place.Resolved, Mount);
  if (const auto Input = InputLike(Status); Input && D.Problem.empty())
    D.Problem = "is the run's input " + *Input + " (the same file); the tool does not write over its inputs";
  return D;
}

std::optional<struct stat> CheckedDestination(const OutputPlace& Place) {
  const Destination D = LookAtDestination(Place);
  if (!D.Problem.empty()) RefuseOutput(Place.Name, D.Problem);
  return D.Status;
}

std::string NameBeside(const std::string& Leaf, const char* Role) {
  uint32_t Random = 0;
  if (::getrandom(&Random, sizeof Random, 0) != sizeof Random) Random = static_cast<uint32_t>(::getpid()) ^ 0x5bd1e995u;
  char Suffix[32];
  std::snprintf(Suffix, sizeof Suffix, "-%08x", Random);
  return "." + Leaf.substr(0, kKeptNameBytes) + ".pei-emu-" + Role + Suffix;
}

std::string MakeFolderBeside(const OutputPlace& Place, const char* Role) {
  constexpr mode_t kFolderMode = 0777;  // less the umask
  for (int Try = 0; Try < kNameTries; ++Try) {
    const std::string Name = NameBeside(Place.Leaf, Role);
    if (::mkdirat(Place.Folder.Get(), Name.c_str(), kFolderMode) == 0) return Name;
    if (errno != EEXIST) RefuseOutput(Place.Name, Errno("cannot create a folder beside it"));
  }
  RefuseOutput(Place.Name, "cannot create a folder beside it: every name tried exists");
}

}  // namespace pei

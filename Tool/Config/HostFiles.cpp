/*
 * Writes whole files for the tool and converts efivarfs content, file names and text encodings. A
 * write resolves the path link by link, refuses it if it leads to a live efivarfs, then opens the
 * folder and does the rest relative to that descriptor. File system and file type are checked
 * again on what was really opened, because the path can change between the steps. Errors carry the
 * path as the caller gave it, not the resolved one. The conversions at the end touch no files.
 */
#include "HostFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "ByteOrder.h"
#include "InputFile.h"
#include "VariableStore.h"

namespace pei::config {

namespace {

// statfs f_type of efivarfs.
constexpr long EfivarfsMagic = 0xde5e81e4;
// Bytes of the attributes word in front of the data of an efivarfs file.
constexpr size_t EfiVarAttributesSize = 4;
// "-" and a GUID in registry form end an efivarfs file name.
constexpr size_t EfiVarGuidSuffix = 37;

// Most links followed on the way to one path (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

// The type of f_type differs between architectures, so it is cast to the type of the constant.
bool IsEfivarfs(const struct statfs& Info) { return static_cast<long>(Info.f_type) == EfivarfsMagic; }

// False when statfs fails. WriteResolvedFile repeats the test on the open folder and there counts
// a failure as a refusal.
bool OnEfivarfs(const std::filesystem::path& Path) {
  struct statfs Info {};
  return ::statfs(Path.c_str(), &Info) == 0 && IsEfivarfs(Info);
}

// Compares whole path components, so a sibling folder named efivars2 does not match while efivars
// itself does. Full must be resolved already, since a link or ".." would hide the match.
bool UnderLiveEfivarfsDir(const std::filesystem::path& Full) {
  const auto Live = std::filesystem::path(LiveEfivarfsDir);
  return std::mismatch(Live.begin(), Live.end(), Full.begin(), Full.end()).first == Live.end();
}

[[noreturn]] void RefuseLive(const std::string& Path, const std::filesystem::path& Full) {
  Fail(Path, 0,
         "refusing to write a live efivarfs (the path resolves to " + Full.string() +
             "); write a plain file and install it yourself");
}

// Files are written with O_NOFOLLOW, so here a link is one swapped in meanwhile.
const char* NonRegularName(mode_t Mode) {
  if (S_ISLNK(Mode)) return "a symbolic link put there since the path was resolved (not followed)";
  return NonRegularFileName(Mode);
}

// Reads errno, so call it before anything that may change it. As an argument of Abandon it is
// evaluated before the unlink there.
std::string Errno(const char* What) { return std::string(What) + ": " + std::strerror(errno); }

}  // namespace

// Done is the part already walked, free of links; Rest is what remains. A link puts its target's
// parts in front of Rest: for /a/l/f with l pointing to ../b, Done is /a and Rest becomes "..",
// "b", "f", which ends at /b/f.
std::filesystem::path ResolveFully(const std::filesystem::path& Path) {
  namespace fs = std::filesystem;
  std::error_code Ec;
  const fs::path Absolute = fs::absolute(Path, Ec);
  if (Ec) Fail(Path.string(), 0, "cannot resolve the path: " + Ec.message());
  const fs::path Start = Absolute.relative_path();
  std::deque<fs::path> Rest(Start.begin(), Start.end());
  fs::path Done = Absolute.root_path();
  int Hops = 0;
  while (!Rest.empty()) {
    const fs::path Part = Rest.front();
    Rest.pop_front();
    if (Part.empty() || Part == ".") continue;
    if (Part == "..") {
      // Done holds no links, so its parent is the real parent folder; the parent of the root is
      // the root itself.
      Done = Done.parent_path();
      continue;
    }
    const fs::path Next = Done / Part;
    // A part that does not exist is no link either and is kept, so the path of a file yet to be
    // created resolves.
    if (!fs::is_symlink(fs::symlink_status(Next, Ec))) {
      Done = Next;
      continue;
    }
    // Counts the links of the whole walk, so a loop ends at the 41st.
    if (++Hops > kMaxLinkHops) Fail(Path.string(), 0, "too many levels of symbolic links");
    const fs::path Target = fs::read_symlink(Next, Ec);
    if (Ec) Fail(Path.string(), 0, "cannot read the link " + Next.string() + ": " + Ec.message());
    // A relative target goes on from Done, which is still the folder that holds the link.
    if (Target.is_absolute()) Done = Target.root_path();
    const fs::path Relative = Target.relative_path();
    Rest.insert(Rest.begin(), Relative.begin(), Relative.end());
  }
  return Done;
}

bool IsLiveEfivarfsPath(const std::filesystem::path& Path) {
  const auto Full = ResolveFully(Path);
  if (UnderLiveEfivarfsDir(Full)) return true;
  // The file, or the nearest folder on its way that exists, on an efivarfs mounted anywhere.
  for (auto At = Full; !At.empty(); At = At.parent_path()) {
    std::error_code Ec;
    // The first existing path on the way up decides, so a new file is judged by the folder it
    // would be created in.
    if (std::filesystem::exists(At, Ec)) return OnEfivarfs(At);
    // The parent of the root is the root, so without this the loop would not end.
    if (At == At.root_path()) break;
  }
  return false;
}

void WriteResolvedFile(const std::string& Path, const std::filesystem::path& Resolved, std::span<const uint8_t> Bytes) {
  const std::string Leaf = Resolved.filename().string();
  // The name is empty when the path resolves to the root folder.
  if (Leaf.empty() || Leaf == "." || Leaf == "..") Fail(Path, 0, "is a directory, not a regular file");
  // Later calls use this descriptor and the bare name, so renaming or replacing the folder no
  // longer redirects the write.
  const FileDescriptor Dir{::open(Resolved.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (Dir.Fd < 0) Fail(Path, 0, Errno("cannot create"));
  // The folder as opened, whatever its path now leads to.
  struct statfs Mount {};
  if (::fstatfs(Dir.Fd, &Mount) != 0 || IsEfivarfs(Mount)) RefuseLive(Path, Resolved);
  struct stat Existing {};
  // Checked before the open, because merely opening a device can have effects. A missing file
  // makes fstatat fail and is fine.
  if (::fstatat(Dir.Fd, Leaf.c_str(), &Existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(Existing.st_mode))
    Fail(Path, 0, std::string("is ") + NonRegularName(Existing.st_mode) + "; the tool writes plain files only");

  // O_NOFOLLOW: a link swapped in since is refused, not followed; O_NONBLOCK:
  // a FIFO swapped in is not waited on. An existing file is emptied only once
  // it is known to be a regular file.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  constexpr mode_t kMode = 0666;  // less the umask
  bool Created = true;
  // O_EXCL makes success mean that this call created the file, which Abandon relies on. Otherwise
  // the second open takes the existing file, without O_CREAT.
  FileDescriptor File{::openat(Dir.Fd, Leaf.c_str(), kFlags | O_CREAT | O_EXCL, kMode)};
  if (File.Fd < 0 && errno == EEXIST) {
    Created = false;
    File.Fd = ::openat(Dir.Fd, Leaf.c_str(), kFlags);
  }
  if (File.Fd < 0 && errno == ELOOP) Fail(Path, 0, std::string("is ") + NonRegularName(S_IFLNK));
  if (File.Fd < 0) Fail(Path, 0, Errno("cannot create"));
  // Removes the file only if this call created it; one that existed before stays, perhaps emptied
  // or partly written. Does not return, since Fail throws.
  const auto Abandon = [&](uint64_t Offset, const std::string& Problem) {
    if (Created) ::unlinkat(Dir.Fd, Leaf.c_str(), 0);
    Fail(Path, Offset, Problem);
  };
  struct stat Opened {};
  if (::fstat(File.Fd, &Opened) != 0) Abandon(0, Errno("cannot create"));
  // Asked of the descriptor, so it holds for the very file about to be written.
  if (!S_ISREG(Opened.st_mode))
    Abandon(0, std::string("is ") + NonRegularName(Opened.st_mode) + "; the tool writes plain files only");
  if (!Created && ::ftruncate(File.Fd, 0) != 0) Abandon(0, Errno("cannot empty the file"));

  // write may take fewer bytes than asked, so Done advances by what it took. With no bytes the
  // file is just left empty.
  for (size_t Done = 0; Done < Bytes.size();) {
    const ssize_t Wrote = ::write(File.Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote <= 0) Abandon(Done, Wrote < 0 ? Errno("write failed") : "write failed: nothing written");
    Done += static_cast<size_t>(Wrote);
  }
  // Taken out of File first: after close the number may belong to another file, even when close
  // reports an error.
  const int Fd = std::exchange(File.Fd, -1);
  if (::close(Fd) != 0) Abandon(Bytes.size(), Errno("close failed"));
}

void WriteFileBytes(const std::string& Path, std::span<const uint8_t> Bytes) {
  const auto Resolved = ResolveFully(Path);
  // The path checked and the path written are the same resolved one; resolving anew for the write
  // could lead elsewhere.
  if (IsLiveEfivarfsPath(Resolved)) RefuseLive(Path, Resolved);
  WriteResolvedFile(Path, Resolved, Bytes);
}

EfiVarFile ParseEfiVar(std::span<const uint8_t> Bytes, const std::string& Path) {
  if (Bytes.size() < EfiVarAttributesSize)
    throw InputError(Path + ": offset 0: efivarfs file of " + std::to_string(Bytes.size()) +
                     " bytes lacks its 4-byte attributes word");
  EfiVarFile Var;
  Var.Attributes = Get32(Bytes, 0);
  Var.Data.assign(Bytes.begin() + EfiVarAttributesSize, Bytes.end());
  // Defaults, replaced only when the file name ends in a GUID that parses.
  Var.Name = DebugMessageConfigName;
  Var.VendorGuid = guids::DebugMessageConfig;

  std::string File = std::filesystem::path(Path).filename().string();
  // Found by counting from the end, since the GUID has dashes of its own. "DebugMessageConfig" has
  // 18 characters, so its 55-character file name has the dash at index 18. At least one character
  // must precede it.
  if (File.size() > EfiVarGuidSuffix && File[File.size() - EfiVarGuidSuffix] == '-') {
    auto Parsed = Guid::Parse(std::string_view(File).substr(File.size() - EfiVarGuidSuffix + 1));
    if (Parsed) {
      Var.Name = FromUtf8(std::string_view(File).substr(0, File.size() - EfiVarGuidSuffix));
      Var.VendorGuid = *Parsed;
      Var.NamedByFile = true;
    }
  }
  return Var;
}

// The reverse of ParseEfiVar: a 23-byte record becomes 27 bytes.
std::vector<uint8_t> EncodeEfiVar(uint32_t Attributes, std::span<const uint8_t> Data) {
  std::vector<uint8_t> Out(EfiVarAttributesSize + Data.size());
  Put32(Out, 0, Attributes);
  std::copy(Data.begin(), Data.end(), Out.begin() + EfiVarAttributesSize);
  return Out;
}

std::string EfiVarFileName(const std::u16string& Name, const Guid& VendorGuid) {
  return ToUtf8(Name) + "-" + VendorGuid.ToLowerString();
}

// Takes one UTF-16 unit at a time, so each half of a surrogate pair becomes its own '?'. U+00E9
// gives C3 A9, and U+20AC gives E2 82 AC.
void AppendUtf8(std::string& Out, char16_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | C >> 6);
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C >= 0xD800 && C <= 0xDFFF) {
    Out += '?';
  } else {
    Out += static_cast<char>(0xE0 | C >> 12);
    Out += static_cast<char>(0x80 | (C >> 6 & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

std::string ToUtf8(std::u16string_view Text) {
  std::string Out;
  for (char16_t C : Text) AppendUtf8(Out, C);
  return Out;
}

std::u16string FromUtf8(std::string_view Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    auto B = static_cast<unsigned char>(Text[I]);
    // Gives 0 past the end, so a sequence cut short does not read beyond Text.
    auto Cont = [&](size_t At) { return At < Text.size() ? static_cast<unsigned char>(Text[At]) & 0x3F : 0; };
    if (B < 0x80) {
      Out += static_cast<char16_t>(B);
      I += 1;
    } else if ((B & 0xE0) == 0xC0) {
      Out += static_cast<char16_t>((B & 0x1F) << 6 | Cont(I + 1));
      I += 2;
    } else if ((B & 0xF0) == 0xE0) {
      Out += static_cast<char16_t>((B & 0x0F) << 12 | Cont(I + 1) << 6 | Cont(I + 2));
      I += 3;
    } else {
      // A four-byte sequence lies beyond one char16_t and becomes a single '?'; a stray byte
      // becomes one '?' by itself.
      Out += u'?';
      I += (B & 0xF8) == 0xF0 ? 4 : 1;
    }
  }
  return Out;
}

}  // namespace pei::config

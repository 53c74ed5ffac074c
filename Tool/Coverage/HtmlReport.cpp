// The --html folder: checked, made beside the destination, swapped in whole.
#include "HtmlReport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "Error.h"
#include "HostFiles.h"
#include "InputFile.h"
#include "SuiteCoverage.h"

namespace pei::coverage {
namespace {

namespace fs = std::filesystem;

// The first line of the list: what the folder is and what becomes of it.
constexpr char kReportListHeader[] =
    "pei-emu coverage --html report: every entry of this folder is listed below; the tool replaces the folder whole";

// The entries of a folder, relative to it, links and all (none is followed);
// InputError for one that is neither a regular file nor a folder.
std::vector<fs::path> EntriesOf(const fs::path& Folder, const std::string& Name) {
  std::vector<fs::path> Entries;
  std::error_code Ec;
  for (fs::recursive_directory_iterator It(Folder, Ec), End; !Ec && It != End; It.increment(Ec)) {
    const fs::file_status Status = It->symlink_status();
    const fs::path Relative = It->path().lexically_relative(Folder);
    if (!fs::is_regular_file(Status) && !fs::is_directory(Status))
      RefuseOutput(Name, "holds " + Relative.string() +
                             ", which is neither a file nor a folder of a report; give a new or empty folder");
    Entries.push_back(Relative);
  }
  if (Ec) RefuseOutput(Name, "cannot list the folder: " + Ec.message());
  return Entries;
}

// The entries the list names, or nullopt when the folder holds no list.
std::optional<std::set<std::string>> ListedEntries(const fs::path& Folder) {
  const fs::path List = Folder / kReportListName;
  std::error_code Ec;
  if (!fs::is_regular_file(fs::symlink_status(List, Ec))) return std::nullopt;
  const auto Bytes = ReadInputFile(List.string(), InputKind::MapFile);
  std::istringstream In(std::string(Bytes.begin(), Bytes.end()));
  std::string Line;
  if (!std::getline(In, Line) || Line != kReportListHeader) return std::nullopt;
  std::set<std::string> Listed;
  while (std::getline(In, Line))
    if (const auto Decoded = DecodeCoverageName(Line)) Listed.insert(*Decoded);
  return Listed;
}

// A folder that may be replaced: empty, or every entry a listed part of a
// report of the tool's.
void CheckReplaceable(const fs::path& Folder, const std::string& Name) {
  const auto Entries = EntriesOf(Folder, Name);
  if (Entries.empty()) return;
  const auto Listed = ListedEntries(Folder);
  if (!Listed)
    RefuseOutput(Name, "is a folder that is not empty and is not a report pei-emu wrote (no " +
                           std::string(kReportListName) + " of the tool's lists its entries); give a new or empty folder");
  for (const fs::path& Entry : Entries)
    if (Entry != kReportListName && !Listed->count(Entry.string()))
      RefuseOutput(Name, "holds " + Entry.string() +
                             ", which is not part of the report pei-emu wrote there; give a new or empty folder");
}

std::string Reason(int Error) { return std::strerror(Error); }

}  // namespace

HtmlReportFolder::HtmlReportFolder(const std::string& Dir) : Place(OpenOutputPlace("--html " + Dir, Dir)) {
  CheckDestination();
  NewLeaf = MakeFolderBeside(Place, "report");
}

HtmlReportFolder::~HtmlReportFolder() {
  if (!Done) RemoveStaging();
}

std::string HtmlReportFolder::Staging() const { return (Place.Resolved.parent_path() / NewLeaf).string(); }

void HtmlReportFolder::RemoveStaging() {
  if (NewLeaf.empty()) return;
  std::error_code Ec;
  fs::remove_all(Staging(), Ec);
  NewLeaf.clear();
}

// Nothing there, or a folder that may be replaced; a link put at the
// resolved path meanwhile is refused, not followed.
void HtmlReportFolder::CheckDestination() const {
  struct stat Status {};
  if (::fstatat(Place.Folder.Get(), Place.Leaf.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    RefuseOutput(Place.Name, "cannot create: " + Reason(errno));
  }
  if (S_ISLNK(Status.st_mode))
    RefuseOutput(Place.Name, "is a symbolic link put there since the path was resolved (not followed)");
  if (!S_ISDIR(Status.st_mode))
    RefuseOutput(Place.Name, std::string("is ") + (S_ISREG(Status.st_mode) ? "a file" : NonRegularFileName(Status.st_mode)) +
                                 "; --html writes a folder");
  CheckReplaceable(Place.Resolved, Place.Name);
}

void HtmlReportFolder::Commit() {
  const fs::path Made = Staging();
  try {
    // The list, then the check and the swap.
    std::string List = std::string(kReportListHeader) + "\n";
    for (const fs::path& Entry : EntriesOf(Made, Place.Name)) List += EncodeCoverageName(Entry.string()) + "\n";
    config::WriteFileBytes((Made / kReportListName).string(), std::span(reinterpret_cast<const uint8_t*>(List.data()), List.size()));
    CheckDestination();
  } catch (const InputError&) {
    RemoveStaging();
    Done = true;
    throw;
  }
  const int Folder = Place.Folder.Get();
  // A new name: in place of nothing; else the two folders swapped, the old
  // one then at the new folder's name.
  if (::renameat2(Folder, NewLeaf.c_str(), Folder, Place.Leaf.c_str(), RENAME_NOREPLACE) != 0) {
    const int NoReplace = errno;
    if (NoReplace != EEXIST && NoReplace != EINVAL && NoReplace != ENOSYS) {
      RemoveStaging();
      Done = true;
      RefuseOutput(Place.Name, "cannot put the report in place: " + Reason(NoReplace) + " (left as it was)");
    }
    if (::renameat2(Folder, NewLeaf.c_str(), Folder, Place.Leaf.c_str(), RENAME_EXCHANGE) != 0) {
      // No exchange on this filesystem: the old folder aside, the new one in.
      const std::string Old = NameBeside(Place.Leaf, "old");
      if (::renameat(Folder, Place.Leaf.c_str(), Folder, Old.c_str()) != 0 ||
          ::renameat(Folder, NewLeaf.c_str(), Folder, Place.Leaf.c_str()) != 0) {
        const int Failure = errno;
        ::renameat(Folder, Old.c_str(), Folder, Place.Leaf.c_str());
        RemoveStaging();
        Done = true;
        RefuseOutput(Place.Name, "cannot put the report in place: " + Reason(Failure) + " (left as it was)");
      }
      NewLeaf = Old;
    }
  } else {
    NewLeaf.clear();
  }
  RemoveStaging();  // the old report, when there was one
  Done = true;
}

}  // namespace pei::coverage

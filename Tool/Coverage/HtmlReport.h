// `coverage --html DIR`: the folder genhtml's report goes to. DIR may be new,
// an empty folder, or a folder holding a report this tool wrote there (every
// entry of it listed in DIR/.pei-emu-report, and nothing else in it): such a
// folder is replaced whole. Any other folder is refused, so that no file of
// the user's is mixed into a report or lost with an old one. The report is
// made in a new folder beside DIR and put in its place once it is whole.
#pragma once
#include <string>

#include "OutputFile.h"

namespace pei::coverage {

// The file in a report folder that lists every entry of it.
inline constexpr char kReportListName[] = ".pei-emu-report";

class HtmlReportFolder {
 public:
  // Refuses DIR as the tool's output path refuses a destination, and when it
  // is anything but a folder that is new, empty or a report of this tool's;
  // then makes the new folder beside it. InputError names "--html DIR".
  explicit HtmlReportFolder(const std::string& Dir);
  ~HtmlReportFolder();
  HtmlReportFolder(const HtmlReportFolder&) = delete;
  HtmlReportFolder& operator=(const HtmlReportFolder&) = delete;

  // Where the report is made meanwhile.
  std::string Staging() const;
  const std::string& Name() const { return Place.Name; }
  // DIR, every link followed.
  const std::filesystem::path& Resolved() const { return Place.Resolved; }
  // Lists the report in it, checks DIR again and puts the new folder in its
  // place, the old report (or empty folder) removed; InputError on failure,
  // the new folder then removed and DIR left as it was.
  void Commit();

 private:
  void CheckDestination() const;
  void RemoveStaging();

  OutputPlace Place;
  std::string NewLeaf;
  bool Done = false;
};

}  // namespace pei::coverage

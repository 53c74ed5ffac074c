// The JSON documents of the tool (`run --json`, `measure --json`).
//
// Every string is taken as UTF-8. A byte that is not part of a valid UTF-8
// sequence (in a file name or path, a variable name, a guest's text) is
// written as U+FFFD, so a document is always written, whatever the bytes.
// The document is plain ASCII: control characters and every character beyond
// ASCII are \u escapes ("\u001b", "\u00f6"), safe on any terminal.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pei::tool {

using Json = nlohmann::ordered_json;

// Set once a document is on stdout: a command that fails after writing its
// own (with its error) gets no second one from main.
inline bool& JsonDocumentWritten() {
  static bool Written = false;
  return Written;
}

inline std::string JsonText(const Json& Document) {
  return Document.dump(2, ' ', true, Json::error_handler_t::replace) + "\n";
}

// The bound of a document (`run --json --max-json-bytes`), as the console's
// bound is of its text: past it the document is still whole JSON, its longest
// lists cut to their first elements, and a last member "notShown" says how
// much was left out.
inline constexpr uint64_t kDefaultMaxJsonBytes = 4 << 20;
inline constexpr uint64_t kSmallestMaxJsonBytes = 16384;  // a run's document with every list empty fits

namespace json_bound {

// A list of the document (an array not inside another one), where it is and
// the bytes each of its elements takes there (with its indentation and comma).
struct List {
  Json* Array;
  std::string Path;
  std::vector<uint64_t> Sizes;
};

inline void FindLists(Json& Value, const std::string& Path, uint64_t Depth, std::vector<List>& Out) {
  if (Value.is_array()) {
    List L{&Value, Path.empty() ? "/" : Path, {}};
    for (const Json& Element : Value) {
      const std::string Text = Element.dump(2, ' ', true, Json::error_handler_t::replace);
      const auto Lines = static_cast<uint64_t>(std::count(Text.begin(), Text.end(), '\n')) + 1;
      L.Sizes.push_back(Text.size() + Lines * 2 * (Depth + 1) + 2);
    }
    Out.push_back(std::move(L));
  } else if (Value.is_object()) {
    for (auto Member : Value.items()) FindLists(Member.value(), Path + "/" + Member.key(), Depth + 1, Out);
  }
}

// How many first elements of L fit in Share bytes.
inline size_t Kept(const List& L, uint64_t Share) {
  size_t N = 0;
  for (uint64_t Sum = 0; N < L.Sizes.size() && Sum + L.Sizes[N] <= Share; ++N) Sum += L.Sizes[N];
  return N;
}

inline uint64_t KeptBytes(const List& L, uint64_t Share) {
  uint64_t Sum = 0;
  for (size_t I = 0; I < Kept(L, Share); ++I) Sum += L.Sizes[I];
  return Sum;
}

// The largest share of bytes each list may keep (a list smaller than the
// share keeps all of it) for the lists to take at most Room bytes together.
inline uint64_t LargestShare(const std::vector<List>& Lists, uint64_t Room) {
  uint64_t Low = 0, High = 0;
  for (const List& L : Lists) High = std::max(High, KeptBytes(L, UINT64_MAX));
  while (Low < High) {
    const uint64_t Mid = Low + (High - Low + 1) / 2;
    uint64_t Total = 0;
    for (const List& L : Lists) Total += KeptBytes(L, Mid);
    if (Total <= Room) Low = Mid; else High = Mid - 1;
  }
  return Low;
}

// Document with its lists cut to Share bytes each, and the "notShown" member.
inline std::string CutText(const Json& Document, uint64_t Share, uint64_t MaxBytes, uint64_t WholeBytes) {
  Json Cut = Document;
  std::vector<List> Lists;
  FindLists(Cut, "", 0, Lists);
  Json Left = Json::array();
  for (const List& L : Lists) {
    const size_t Keep = Kept(L, Share);
    if (Keep == L.Sizes.size()) continue;
    L.Array->erase(L.Array->begin() + static_cast<std::ptrdiff_t>(Keep), L.Array->end());
    Left.push_back({{"list", L.Path}, {"shown", Keep}, {"notShown", L.Sizes.size() - Keep}});
  }
  Cut["notShown"] = {{"bound", "JSON bound of " + std::to_string(MaxBytes) + " bytes; --max-json-bytes"},
                     {"wholeDocumentBytes", WholeBytes},
                     {"lists", Left}};
  return JsonText(Cut);
}

}  // namespace json_bound

// The document within MaxBytes: whole when it fits, else cut as above: the
// lists share the room the document leaves with all of them cut (elements'
// sizes measured where they stand); should the cut document still be past
// the bound, the room is made smaller by what it is over and it is cut again.
inline std::string BoundedJsonText(const Json& Document, uint64_t MaxBytes) {
  const std::string Whole = JsonText(Document);
  if (Whole.size() <= MaxBytes || !Document.is_object()) return Whole;
  Json Copy = Document;
  std::vector<json_bound::List> Lists;
  json_bound::FindLists(Copy, "", 0, Lists);
  const uint64_t Frame = json_bound::CutText(Document, 0, MaxBytes, Whole.size()).size();
  uint64_t Room = MaxBytes > Frame ? MaxBytes - Frame : 0;
  for (;;) {
    std::string Text = json_bound::CutText(Document, json_bound::LargestShare(Lists, Room), MaxBytes, Whole.size());
    if (Text.size() <= MaxBytes || Room == 0) return Text;
    const uint64_t Over = Text.size() - MaxBytes;
    Room = Room > Over ? Room - Over : 0;
  }
}

inline void PrintJson(const Json& Document, uint64_t MaxBytes = UINT64_MAX) {
  std::fputs(BoundedJsonText(Document, MaxBytes).c_str(), stdout);
  JsonDocumentWritten() = true;
}

// What the tool printed on stderr, for a document of a command that failed:
// "kind" is "input" (exit 2, bad input) or "guard" (exit 3, a guard of the
// platform fired).
inline Json ErrorJson(int ExitCode, const std::string& Message) {
  return {{"exitCode", ExitCode}, {"kind", ExitCode == 3 ? "guard" : "input"}, {"message", Message}};
}

}  // namespace pei::tool

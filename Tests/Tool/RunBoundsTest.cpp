// `pei-emu run` on the hostile PEIMs: each runaway is a guard stop (exit 3)
// naming its bound, in bounded memory (the peak resident size of the tool,
// from getrusage) and bounded output; the console keeps the first lines in
// full and says in one line how many more it left out.
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "ToolRunner.h"

namespace pei::testing {
namespace {

std::string HostileImage(const std::string& Name) { return std::string(PEI_BUILD_DIR) + "/Tests/Peims/" + Name + ".efi"; }

// Peak resident size of the largest child run so far, in bytes.
uint64_t ChildPeakResidentBytes() {
  rusage Usage{};
  getrusage(RUSAGE_CHILDREN, &Usage);
  return uint64_t(Usage.ru_maxrss) * 1024;
}

constexpr uint64_t kPeakResidentLimit = uint64_t(300) << 20;
// The console bound (1 MiB) and one last line that may cross it, at most
// 24 arguments of 4095 characters, shown as UTF-8 of up to 3 bytes each.
constexpr size_t kOutputLimit = (1 << 20) + 24 * 4095 * 3 + 4096;

struct HostileCase {
  const char* Name;
  friend void PrintTo(const HostileCase& C, std::ostream* Os) { *Os << C.Name; }
  const char* Image;
  const char* Guard;  // the start of the guard's message
};

class HostileRun : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileRun, IsAGuardStopInBoundedMemoryAndOutput) {
  const ToolRun R = PeiEmuRun({HostileImage(GetParam().Image)});
  EXPECT_EQ(R.ExitCode, 3) << R.Err;
  EXPECT_TRUE(R.Err.starts_with(std::string("pei-emu: guest fault: ") + GetParam().Guard)) << R.Err;
  EXPECT_NE(R.Err.find(" at 0xFFF00"), std::string::npos) << "no guest address: " << R.Err;
  EXPECT_LE(R.Out.size(), kOutputLimit);
  EXPECT_LT(ChildPeakResidentBytes(), kPeakResidentLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, HostileRun,
    ::testing::Values(HostileCase{"NotificationRequeuesItself", "RequeueNotifyPei", "notification bound of 10000"},
                      HostileCase{"NotificationFlood", "NotificationFloodPei", "notification bound of 10000"},
                      HostileCase{"CallbackRecursion", "CallbackRecursionPei", "call nesting bound of 64"},
                      HostileCase{"SmallReportFlood", "SmallReportFloodPei", "instruction budget of 20000000"},
                      HostileCase{"LargeReportFlood", "LargeReportFloodPei", "memory bound of 134217728 bytes"},
                      HostileCase{"LongTextFlood", "LongTextFloodPei", "instruction budget of 20000000"},
                      HostileCase{"LongNameLookups", "LongNameLookupPei", "instruction budget of 20000000"},
                      HostileCase{"LookupsPastTheLastPpi", "LocateFloodPei", "instruction budget of 20000000"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

size_t CountLines(const std::string& Text, const std::string& Start) {
  size_t Count = 0;
  for (size_t At = 0; (At = Text.find("\n" + Start, At)) != std::string::npos; ++At) ++Count;
  return Count + (Text.starts_with(Start) ? 1 : 0);
}

TEST(ConsoleBound, PrintsTheFirstLinesInFullAndCountsTheRestInOneLine) {
  const ToolRun R = PeiEmuRun({"--max-console-bytes", "100", "--budget", "100000", HostileImage("SmallReportFloodPei")});
  EXPECT_EQ(R.ExitCode, 3) << R.Err;
  // "[INFO] flood N" lines of 15 or 16 bytes: 7 fit below 100 bytes, the 7th reaches past it.
  EXPECT_EQ(CountLines(R.Out, "[INFO] flood "), 7u) << R.Out;
  EXPECT_NE(R.Out.find("[INFO] flood 6\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find(" more lines not shown (console bound of 100 bytes; --max-console-bytes)"), std::string::npos)
      << R.Out;
}

// The bound holds for every guest-driven line, the notifications' among them.
TEST(ConsoleBound, HoldsForNotificationLinesToo) {
  const ToolRun R = PeiEmuRun({"--max-notifications", "100001", "--max-console-bytes", "1000",
                               HostileImage("NotificationFloodPei")});
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  const size_t Shown = CountLines(R.Out, "dispatch notification on ");
  EXPECT_GE(Shown, 1u);
  EXPECT_LE(Shown, 10u) << "lines of about 100 bytes past a bound of 1000";
  EXPECT_NE(R.Out.find(" more lines not shown (console bound of 1000 bytes"), std::string::npos) << R.Out;
}

TEST(StatusCodeBound, SaysHowManyWereNotKeptAndWhereTheFirstCameFrom) {
  const ToolRun R = PeiEmuRun({"--max-status-codes", "3", "--budget", "100000", HostileImage("SmallReportFloodPei")});
  EXPECT_EQ(R.ExitCode, 3) << R.Err;
  EXPECT_EQ(CountLines(R.Out, "[INFO] flood "), 3u) << R.Out;
  EXPECT_NE(R.Out.find(" more reported and not kept (status-code bound of 3; --max-status-codes), the first by 0xFFF"),
            std::string::npos)
      << R.Out;
}

// --- The JSON document's bound ------------------------------------------------------------

// A flood of 40 kept status codes (about 30 KB of JSON), its document whole.
const std::vector<std::string> kJsonFlood = {"--json", "--budget", "100000", "--max-status-codes", "40"};

ToolRun JsonRun(std::vector<std::string> Args) {
  Args.insert(Args.begin(), kJsonFlood.begin(), kJsonFlood.end());
  Args.push_back(HostileImage("SmallReportFloodPei"));
  return PeiEmuRun(Args);
}

// Past the bound the document is still one JSON document with its error:
// the status codes keep their first elements in order, the short lists
// stay whole, and "notShown" says what was left out of which list.
TEST(JsonBound, KeepsTheFirstStatusCodesWithinTheBoundAndSaysHowManyWereLeftOut) {
  const ToolRun Whole = JsonRun({"--max-json-bytes", "1000000"});
  const ToolRun Cut = JsonRun({"--max-json-bytes", "16384"});
  ASSERT_EQ(Cut.ExitCode, 3) << Cut.Err;
  EXPECT_LE(Cut.Out.size(), 16384u);
  const auto W = nlohmann::json::parse(Whole.Out), C = nlohmann::json::parse(Cut.Out);
  ASSERT_EQ(W["statusCodes"].size(), 40u);
  EXPECT_FALSE(W.contains("notShown"));
  const size_t Shown = C["statusCodes"].size();
  ASSERT_GE(Shown, 1u);
  ASSERT_LT(Shown, 40u);
  for (size_t I = 0; I < Shown; ++I) EXPECT_EQ(C["statusCodes"][I]["console"], "[INFO] flood " + std::to_string(I));
  EXPECT_EQ(C["notShown"]["lists"], nlohmann::json::parse(R"([{"list": "/statusCodes", "shown": )" +
                                                          std::to_string(Shown) + R"(, "notShown": )" +
                                                          std::to_string(40 - Shown) + "}]"));
  EXPECT_EQ(C["notShown"]["wholeDocumentBytes"], Whole.Out.size());
  EXPECT_EQ(C["notShown"]["bound"], "JSON bound of 16384 bytes; --max-json-bytes");
  EXPECT_EQ(C["hobs"], W["hobs"]);
  EXPECT_EQ(C["error"], W["error"]);
  EXPECT_EQ(C["error"]["kind"], "guard");
}

// A document of exactly the bound is whole, byte for byte; one byte more is cut.
TEST(JsonBound, ADocumentOfTheBoundsSizeIsWholeAndOneByteMoreIsCut) {
  const ToolRun Whole = JsonRun({"--max-json-bytes", "1000000"});
  ASSERT_EQ(Whole.ExitCode, 3) << Whole.Err;
  const std::string Size = std::to_string(Whole.Out.size());
  EXPECT_EQ(JsonRun({"--max-json-bytes", Size}).Out, Whole.Out);
  const ToolRun Over = JsonRun({"--max-json-bytes", std::to_string(Whole.Out.size() - 1)});
  EXPECT_LT(Over.Out.size(), Whole.Out.size());
  EXPECT_TRUE(nlohmann::json::parse(Over.Out).contains("notShown")) << Over.Out.substr(0, 200);
}

// The default bound holds for a flood whose whole document is 8 MB: at most
// 4 MiB, still closed, and about half of the status codes said to be left out.
TEST(JsonBound, TheDefaultKeepsAFloodToFourMebibytes) {
  const ToolRun R = PeiEmuRun({"--json", HostileImage("SmallReportFloodPei")});
  EXPECT_EQ(R.ExitCode, 3) << R.Err;
  EXPECT_LE(R.Out.size(), 4u << 20);
  const auto Doc = nlohmann::json::parse(R.Out);
  ASSERT_EQ(Doc["notShown"]["lists"].size(), 1u) << Doc["notShown"];
  EXPECT_EQ(Doc["notShown"]["lists"][0]["list"], "/statusCodes");
  EXPECT_EQ(Doc["notShown"]["lists"][0]["shown"], Doc["statusCodes"].size());
  EXPECT_GT(Doc["notShown"]["lists"][0]["notShown"].get<uint64_t>(), 1000u);
  EXPECT_GT(Doc["notShown"]["wholeDocumentBytes"].get<uint64_t>(), 4u << 20);
}

// Each bound's flag moves it: raised, the flood completes; lowered, the
// guard names the value given.
struct FlagCase {
  const char* Name;
  friend void PrintTo(const FlagCase& C, std::ostream* Os) { *Os << C.Name; }
  std::vector<std::string> Args;
  int ExitCode;
  const char* Err;  // the start of stderr; "" when it must be empty
};

class BoundFlag : public ::testing::TestWithParam<FlagCase> {};

TEST_P(BoundFlag, MovesTheBound) {
  const ToolRun R = PeiEmuRun(GetParam().Args);
  EXPECT_EQ(R.ExitCode, GetParam().ExitCode) << R.Err;
  EXPECT_TRUE(R.Err.starts_with(GetParam().Err)) << R.Err;
  if (GetParam().Err[0] == '\0') EXPECT_EQ(R.Err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BoundFlag,
    ::testing::Values(
        FlagCase{"NotificationsRaised", {"--max-notifications", "100001", HostileImage("NotificationFloodPei")}, 0, ""},
        FlagCase{"NotificationsLowered",
                 {"--max-notifications", "5", HostileImage("RequeueNotifyPei")},
                 3,
                 "pei-emu: guest fault: notification bound of 5 reached"},
        FlagCase{"DepthLowered",
                 {"--max-depth", "3", HostileImage("CallbackRecursionPei")},
                 3,
                 "pei-emu: guest fault: call nesting bound of 3 reached"},
        FlagCase{"DepthAtItsLimit",
                 {"--max-depth", "1024", HostileImage("CallbackRecursionPei")},
                 3,
                 "pei-emu: guest fault: call nesting bound of 1024 reached"},
        FlagCase{"DepthAboveItsLimit", {"--max-depth", "1025"}, 2, "pei-emu: error: --max-depth"},
        FlagCase{"MemoryLowered",
                 {"--max-memory", "1", HostileImage("LargeReportFloodPei")},
                 3,
                 "pei-emu: guest fault: memory bound of 1048576 bytes for the run reached"},
        FlagCase{"MemoryZero", {"--max-memory", "0"}, 2, "pei-emu: error: --max-memory"},
        FlagCase{"ConsoleZero", {"--max-console-bytes", "0"}, 2, "pei-emu: error: --max-console-bytes"},
        FlagCase{"JsonBelowItsLeast", {"--json", "--max-json-bytes", "16383"}, 2,
                 "pei-emu: error: --max-json-bytes: '16383' is outside 16384 to"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei::testing

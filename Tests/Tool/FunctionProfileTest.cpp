// The per-function profile of measure, over the real module's notification:
// its counts add up to what the platform counts, and calls, returns and the
// tail call of CopyBytes into MoveBytes land in the right functions.
#include <gtest/gtest.h>

#include <map>

#include "FunctionProfile.h"

namespace pei::tool {
namespace {

class NotificationProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    Emu.AddObserver(Profiler);
    Result = Emu.Dispatch();
    Emu.RemoveObserver(Profiler);
    for (const FunctionFigures& F : Profiler.Figures()) ByName[F.Name] = F;
  }
  Platform Emu{PEI_MODULE_IMAGE};
  FunctionProfiler Profiler{Emu, "OnReadOnlyVariableReady"};
  DispatchResult Result;
  std::map<std::string, FunctionFigures> ByName;
};

TEST_F(NotificationProfile, CountsExactlyTheNotificationsInstructions) {
  ASSERT_EQ(Result.Notifications.size(), 1u);
  const uint64_t Counted = Result.Notifications[0].Figures.Instructions;
  EXPECT_EQ(Profiler.Total(), Counted);
  EXPECT_EQ(ByName["OnReadOnlyVariableReady"].Inclusive, Counted);
  uint64_t SelfSum = 0;
  for (const auto& [Name, F] : ByName) {
    SelfSum += F.Self;
    EXPECT_LE(F.Self, F.Inclusive) << Name;
  }
  EXPECT_EQ(SelfSum, Counted);
  EXPECT_EQ(ByName.count("ErrorLevelPeiEntry"), 0u) << "the entry point is not part of the notification";
}

TEST_F(NotificationProfile, FollowsCallsReturnsAndTailCalls) {
  const FunctionFigures& Move = ByName["MoveBytes"];
  EXPECT_GT(Move.Self, 0u);
  EXPECT_EQ(Move.Inclusive, Move.Self) << "MoveBytes calls nothing";
  // CopyBytes ends by jumping into MoveBytes, which returns for both.
  EXPECT_EQ(ByName["CopyBytes"].Inclusive, ByName["CopyBytes"].Self + Move.Inclusive);
  // FindGuidHob is the only caller of these two in the notification.
  EXPECT_EQ(ByName["FindGuidHob"].Inclusive,
            ByName["FindGuidHob"].Self + ByName["FindHobOfType"].Inclusive + ByName["GuidsEqual"].Inclusive);
  // A service call (GetHobList) comes straight back and enters no function:
  // FetchHobList's callees are only the services pointer read.
  const FunctionFigures& Fetch = ByName["FetchHobList"];
  EXPECT_GT(Fetch.Inclusive, Fetch.Self);
  EXPECT_LE(Fetch.Inclusive - Fetch.Self, ByName["ReadPeiServicesPointer"].Inclusive);
}

}  // namespace
}  // namespace pei::tool

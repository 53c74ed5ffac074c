// `pei-emu measure`: the module's figures — image sizes, instructions and
// stack per scenario, the cost of a debug message as the HOB list grows, and
// the emulator's own speed. Instruction counts are exact and repeatable; only
// the speed figure depends on the machine.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Commands.h"
#include "FunctionProfile.h"
#include "Emulator/Platform.h"
#include "HostFiles.h"
#include "Image/PeImage.h"
#include "InputFile.h"
#include "JsonOutput.h"
#include "MeasureScenarios.h"
#include "OptionChecks.h"

namespace pei::tool {
namespace {

using nlohmann::ordered_json;

struct MeasureOptions {
  // Empty means that RunMeasure takes the default image from the context.
  std::string Image;
  bool Json = false;
  // Applies to each of the two timings, so the speed figures take at least twice this long.
  double SpeedSeconds = 1.0;
};

// File size of a build output beside the image, or -1 when absent.
long long SizeBeside(const std::string& Image, const char* Extension) {
  // The error_code overload reports a missing file without throwing. The TE and FFS files are
  // optional: for build/X.efi and .te this looks for build/X.te, and -1 stays in the JSON while
  // the table shows n/a.
  std::error_code Ec;
  auto Size = std::filesystem::file_size(std::filesystem::path(Image).replace_extension(Extension), Ec);
  return Ec ? -1 : static_cast<long long>(Size);
}

// The code and read-only figures add up the virtual sizes of the sections with those names, so
// they leave out file padding and are not meant to sum to the file size.
ordered_json ImageSizes(const std::string& Path) {
  auto Bytes = ReadInputFile(Path, InputKind::Firmware);
  PeImage Image = ParseImage(Bytes, Path);
  uint32_t Code = 0, ReadOnly = 0;
  for (const ImageSection& S : Image.Sections) {
    if (S.Name == ".text") Code += S.VirtualSize;
    if (S.Name == ".rdata") ReadOnly += S.VirtualSize;
  }
  ordered_json Sizes;
  Sizes["pe32"] = Bytes.size();
  Sizes["te"] = SizeBeside(Path, ".te");
  Sizes["ffs"] = SizeBeside(Path, ".ffs");
  Sizes["code"] = Code;
  Sizes["rodata"] = ReadOnly;
  return Sizes;
}

// One scenario's figures on the platform the scenarios share, reset to it.
ordered_json MeasureScenario(Platform& P, const NamedScenario& Named) {
  // Each row starts from a default Scenario, so the settings of one setup do not reach the next.
  // Reset has to come after Setup, since it is what hands the settings to the platform.
  Scenario S;
  Named.Setup(S);
  P.Reset(S);
  DispatchResult Result = P.Dispatch();
  uint64_t NotifyInstructions = 0;
  uint32_t Stack = Result.Entry.StackBytes;
  // Instructions add up over the notifications, but stack is a peak, so the largest value counts.
  // With 200 bytes at entry and notifications of 300 and 250 bytes, the row reports 300.
  for (const NotificationRun& Run : Result.Notifications) {
    NotifyInstructions += Run.Figures.Instructions;
    Stack = std::max(Stack, Run.Figures.StackBytes);
  }
  ordered_json Row;
  Row["scenario"] = Named.Name;
  Row["entry_instructions"] = Result.Entry.Instructions;
  Row["notify_instructions"] = NotifyInstructions;
  Row["stack_bytes"] = Stack;
  Row["status_codes"] = P.StatusCodes().size();
  return Row;
}

// Instructions of one "HobErrorLevel" message with ExtraHobs other HOBs ahead
// of the end of the list (the gate walks them all for every message), on a
// platform with room for them all, reset to each list.
constexpr uint32_t kMessageCostHobRegion = 0x00100000;

// Returns the figures of the one call alone, so the work of resetting and filling the list is not
// in the count.
uint64_t MessageCost(Platform& P, unsigned ExtraHobs) {
  Scenario S;
  S.HobRegionSize = kMessageCostHobRegion;
  // Every extra HOB has the same 40-byte body, so the lists differ only in length. A thousand
  // bodies take 40,000 bytes, well within the region of 1,048,576.
  std::vector<uint8_t> Body(40, 0);
  for (unsigned I = 0; I < ExtraHobs; I++) S.ExtraHobs.push_back(MakeHob(0x0003, Body));
  P.Reset(S);
  // Allocated after Reset, so the address belongs to the guest state in which the call runs.
  uint32_t Format = P.AllocString("HobErrorLevel : 0x%X\n");
  return P.Call("EmitDebugMessage", {0x80000042, Format, 0x8800004F, 0}).Figures.Instructions;
}

// Measures the cost at four list lengths and fits a straight line by least squares. The slope is
// the price of one more HOB, without the fixed cost of the message.
ordered_json MessageCosts(const std::string& Image) {
  const unsigned Counts[] = {0, 10, 100, 1000};
  ordered_json Points = ordered_json::array();
  double SumX = 0, SumY = 0, SumXX = 0, SumXY = 0;
  Scenario Roomy;
  // The platform is created with the same region size that MessageCost asks for at each reset.
  Roomy.HobRegionSize = kMessageCostHobRegion;
  Platform P(Image, Roomy);
  for (unsigned N : Counts) {
    uint64_t Cost = MessageCost(P, N);
    Points.push_back({{"other_hobs", N}, {"instructions", Cost}});
    SumX += N;
    SumY += static_cast<double>(Cost);
    SumXX += double(N) * N;
    SumXY += double(N) * static_cast<double>(Cost);
  }
  const double Count = std::size(Counts);
  // If the costs were 500 + 20N, the sums would be 1110, 24200, 1010100 and 20757000 for X, Y, XX
  // and XY, giving 56166000 / 2808300 = 20. The divisor is zero unless at least two counts differ.
  double Slope = (Count * SumXY - SumX * SumY) / (Count * SumXX - SumX * SumX);
  ordered_json Costs;
  Costs["points"] = Points;
  Costs["instructions_per_extra_hob"] = Slope;
  return Costs;
}

// Instructions per function of the default scenario's notification.
ordered_json NotificationProfile(const std::string& Image) {
  Platform P(Image);
  FunctionProfiler Profiler(P, "OnReadOnlyVariableReady");
  P.AddObserver(Profiler);
  P.Dispatch();
  // The profiler is declared after the platform and so destroyed first. Detaching it keeps the
  // platform from holding a reference to a dead observer.
  P.RemoveObserver(Profiler);
  ordered_json Rows = ordered_json::array();
  for (const FunctionFigures& F : Profiler.Figures())
    Rows.push_back({{"function", F.Name}, {"self", F.Self}, {"inclusive", F.Inclusive}});
  return Rows;
}

// Default runs per second, timed for Seconds each way: a fresh platform per
// run (engine, memory, image and map parsed again), and one platform reset
// between runs.
ordered_json RunsPerSecond(const std::string& Image, double Seconds) {
  using Clock = std::chrono::steady_clock;
  // Returns runs divided by the time really spent, which may exceed Seconds because a run is never
  // cut short. At least three runs are made: with Seconds 1 and runs of 0.6 s, it stops after 1.8
  // s and reports about 1.67. The steady clock is not moved by changes to the system time.
  auto Time = [Seconds](const std::function<void()>& Run) {
    const auto Start = Clock::now();
    unsigned Runs = 0;
    double Elapsed = 0;
    do {
      Run();
      Runs++;
      Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
    } while (Elapsed < Seconds || Runs < 3);
    return Runs / Elapsed;
  };
  ordered_json Speed;
  // The platform is built inside the timed function, so its construction is part of the figure.
  Speed["fresh"] = Time([&] {
    Platform P(Image);
    P.Dispatch();
  });
  Platform Reused(Image);
  Reused.Dispatch();  // translated once, outside the timing
  Speed["reused"] = Time([&] {
    // The platform has already been dispatched once, so each run resets it first, and that cost is
    // counted too.
    Reused.Reset();
    Reused.Dispatch();
  });
  return Speed;
}

// Reads the document that RunMeasure fills in, so the keys and number types here must match the
// ones written there. Looking up a missing key in a const JSON object is undefined in this
// library, not an error.
void PrintTable(const ordered_json& Figures) {
  const auto& Sizes = Figures["image_bytes"];
  auto Size = [&](const char* Key) {
    // Read as signed, because an absent TE or FFS file is stored as -1.
    long long V = Sizes[Key].get<long long>();
    return V < 0 ? std::string("n/a") : std::to_string(V);
  };
  std::printf("Image sizes (bytes)\n");
  std::printf("  PE32 %s   TE %s   FFS %s   code %s   read-only data %s\n", Size("pe32").c_str(), Size("te").c_str(),
              Size("ffs").c_str(), Size("code").c_str(), Size("rodata").c_str());
  std::printf("\nScenarios (instructions inside the image, deepest stack, status codes)\n");
  std::printf("  %-26s %12s %12s %8s %6s\n", "scenario", "entry", "notify", "stack", "codes");
  for (const auto& Row : Figures["scenarios"])
    std::printf("  %-26s %12llu %12llu %8u %6zu\n", Row["scenario"].get<std::string>().c_str(),
                Row["entry_instructions"].get<unsigned long long>(),
                Row["notify_instructions"].get<unsigned long long>(), Row["stack_bytes"].get<unsigned>(),
                Row["status_codes"].get<size_t>());
  std::printf("\nDefault notification by function (instructions; rep iterations count one each)\n");
  std::printf("  %-28s %10s %10s\n", "function", "self", "inclusive");
  for (const auto& Row : Figures["default_notification_profile"])
    std::printf("  %-28s %10llu %10llu\n", Row["function"].get<std::string>().c_str(),
                Row["self"].get<unsigned long long>(), Row["inclusive"].get<unsigned long long>());
  std::printf("\nOne debug message as the HOB list grows\n");
  for (const auto& Point : Figures["message_cost"]["points"])
    std::printf("  %5u other HOBs: %8llu instructions\n", Point["other_hobs"].get<unsigned>(),
                Point["instructions"].get<unsigned long long>());
  std::printf("  fitted: %.2f instructions per extra HOB\n",
              Figures["message_cost"]["instructions_per_extra_hob"].get<double>());
  std::printf("\nEmulator speed (default scenario, dispatch-and-notify runs per second)\n");
  std::printf("  fresh platform per run %10.0f\n", Figures["runs_per_second"]["fresh"].get<double>());
  std::printf("  one platform, reset    %10.0f\n", Figures["runs_per_second"]["reused"].get<double>());
}

// Collects every figure before printing any, so a failure part way leaves stdout empty, and main
// can still write its error document under --json. The object keeps insertion order, so the order
// of these assignments is the order of the JSON.
void RunMeasure(const MeasureOptions& Options, const CommandContext& Context) {
  const std::string Image = Options.Image.empty() ? Context.DefaultImage : Options.Image;
  ordered_json Figures;
  Figures["image"] = Image;
  Figures["image_bytes"] = ImageSizes(Image);
  Figures["scenarios"] = ordered_json::array();
  // One platform serves all the scenarios, so the image is loaded once for them. The later figures
  // use platforms of their own.
  Platform Shared(Image);
  for (const NamedScenario& Named : MeasureScenarios()) Figures["scenarios"].push_back(MeasureScenario(Shared, Named));
  Figures["default_notification_profile"] = NotificationProfile(Image);
  Figures["message_cost"] = MessageCosts(Image);
  Figures["runs_per_second"] = RunsPerSecond(Image, Options.SpeedSeconds);
  if (Options.Json)
    PrintJson(Figures);
  else
    PrintTable(Figures);
}

}  // namespace

void AddMeasureCommand(CLI::App& App, const CommandContext& Context) {
  auto Options = std::make_shared<MeasureOptions>();
  CLI::App* Command = App.add_subcommand(
      "measure", "Print the module's figures: image sizes, instructions and stack per scenario, message cost "
                 "per HOB, emulator speed");
  Command->add_option("image", Options->Image, "PE32 image to measure (default: the module image beside the tool), e.g. build/ErrorLevelPei.efi");
  Command->add_flag("--json", Options->Json, "print the figures as one JSON document, e.g. --json > figures.json");
  Command->add_option("--speed-seconds", Options->SpeedSeconds, "seconds spent timing the emulator's speed (default 1), e.g. --speed-seconds 5")
      ->check(FiniteNumber(0.01, 60.0));
  Command->footer("Examples:\n  pei-emu measure\n  pei-emu measure --json > figures.json\n  pei-emu measure --speed-seconds 5");
  // Options is shared by value, but Context is held by reference, so the caller's object has to
  // outlive the parse. In main it is declared before the App.
  Command->callback([Options, &Context] { RunMeasure(*Options, Context); });
}

}  // namespace pei::tool

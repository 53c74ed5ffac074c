// The emulated PEI phase: memory, loading the flash, dispatch and host calls.
#include "Platform.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ByteOrder.h"
#include "Depex.h"
#include "Image/SourceNames.h"
#include "InputFile.h"
#include "PlatformImpl.h"

namespace pei {
namespace {

// Rounds up to whole pages: 0x1001 gives 0x2000, 0x1000 stays, 0 stays 0. The sum is taken in 64
// bits, and the result has to fit 32.
uint32_t PageRound(uint64_t Size) {
  return static_cast<uint32_t>((Size + memmap::kPageSize - 1) & ~uint64_t(memmap::kPageSize - 1));
}

std::string ReadText(const std::string& Path) {
  const auto Bytes = ReadInputFile(Path, InputKind::MapFile);
  return std::string(Bytes.begin(), Bytes.end());
}

// The path beside Image with extension .map, when that file exists.
std::string MapBeside(const std::string& ImagePath) {
  std::filesystem::path P(ImagePath);
  P.replace_extension(".map");
  // The error_code overload reports a failed lookup as false instead of throwing. The empty path
  // then means "no map", and LoadImages skips MapOf.
  std::error_code Ec;
  return std::filesystem::is_regular_file(P, Ec) ? P.string() : std::string();
}

// One image in a flash of its own: laid out at the default flash base.
FlashLayout SingleImageFlash(std::span<const uint8_t> Bytes, const std::string& Name, const std::string& MapPath) {
  const PeImage Image = ParseImage(Bytes, Name);
  FlashLayout Flash;
  Flash.Base = memmap::kDefaultFlashBase;
  uint32_t ImageAddress = Flash.Base;
  if (Image.Format == ImageFormat::Te) {
    // A TE image runs in place as its file: its RVA 0 lies before its first byte.
    const int64_t Delta = Image.RvaToFileDelta();
    // LoadImages takes the image base as file address minus delta. With a delta of 0x1B8 the file
    // goes to 0xFFF001B8 and RVA 0 falls on the flash base 0xFFF00000; without that room the base
    // would lie below the flash and be refused. A negative delta adds no room.
    ImageAddress = static_cast<uint32_t>(Flash.Base + std::max<int64_t>(Delta, 0));
    Flash.Bytes.assign(ImageAddress - Flash.Base, 0);
    const auto Rebased = RebaseInPlace(Image, ImageAddress);
    Flash.Bytes.insert(Flash.Bytes.end(), Rebased.begin(), Rebased.end());
  } else {
    Flash.Bytes = LayoutImage(Image, Flash.Base);
  }
  // Has to precede the resize below, which would cut an image longer than the flash instead of
  // reporting it. From base 0xFFF00000 there is room for 0x100000 bytes.
  const uint64_t FlashEnd = uint64_t(Flash.Base) + Flash.Bytes.size();
  if (FlashEnd > memmap::kFlashWindowEnd)
    throw InputError(Name + ": offset 0x0: image of " + Hex32(Flash.Bytes.size()) + " bytes does not fit the flash");
  // The rest of the flash, up to the top of the address space, reads as erased.
  constexpr uint8_t kErased = 0xFF;
  Flash.Bytes.resize(memmap::kFlashWindowEnd - Flash.Base, kErased);
  // The name is the file name without directory or extension. No depex is given, so DispatchPass
  // runs the image without waiting for a PPI.
  Flash.Peims.push_back({std::filesystem::path(Name).stem().string(), ImageAddress, memmap::kDefaultFileHandle,
                         std::nullopt, MapPath});
  return Flash;
}

// Both the constructor and Reset(Scenario) call this before they act on the scenario, so the code
// after them can rely on these ranges.
void CheckScenario(const Scenario& S) {
  if (S.StackSize < memmap::kPageSize || S.StackSize % memmap::kPageSize != 0 || S.StackSize > memmap::kMaxStackSize)
    throw InputError("scenario: stack size " + std::to_string(S.StackSize) +
                     " is not a multiple of 4 KiB within 4 KiB..4 MiB");
  // The minimum of 0x40 is the PHIT of 0x38 bytes plus the 8-byte end-of-list HOB, the smallest
  // list WriteHobTail writes with an end marker.
  if (S.HobRegionSize < 0x40 || S.HobRegionSize % 8 != 0 || S.HobRegionSize > memmap::kMaxHobRegionSize)
    throw InputError("scenario: HOB region size " + std::to_string(S.HobRegionSize) +
                     " is not a multiple of 8 within 64 bytes..1 MiB");
  if (S.InstructionBudget == 0) throw InputError("scenario: the instruction budget is 0");
  // A bound of 0 would block the run itself: with MaxCallDepth 0, for instance, CallGuest would
  // stop at the first top-level call, where the depth is already 0.
  if (S.MaxNotifications == 0 || S.MaxCallDepth == 0 || S.MaxStatusCodes == 0 || S.MaxLoggedServiceCalls == 0 ||
      S.MaxHostMemory == 0)
    throw InputError("scenario: a bound of the run is 0");
  if (S.MaxCallDepth > kMaxCallDepthLimit)
    throw InputError("scenario: call nesting bound " + std::to_string(S.MaxCallDepth) + " is above " +
                     std::to_string(kMaxCallDepthLimit));
  const auto& Known = KnownOverrideNames();
  // Names are matched exactly, so a misspelt service is reported here rather than leaving an
  // override that applies to nothing.
  for (const auto& [Name, Override] : S.Overrides)
    if (std::find(Known.begin(), Known.end(), Name) == Known.end())
      throw InputError("scenario: no service \"" + Name + "\" to override");
}

// A symbol named as in source matches its name, qualified or not
// ("RequeueItself" finds "(anonymous namespace)::RequeueItself").
bool NamedInSource(const std::string& Decorated, const std::string& Wanted) {
  const std::string Name = SourceName(Decorated);
  if (Name == Wanted) return true;
  // Only the part after the last "::" is compared. For "A::B::C", both "C" and the full name
  // match, but "B::C" does not.
  const size_t Colons = Name.rfind("::");
  return Colons != std::string::npos && Name.compare(Colons + 2, std::string::npos, Wanted) == 0;
}

}  // namespace

// --- Construction -------------------------------------------------------------------

Platform::Impl::Impl(FlashLayout Flash, Scenario Given) : S(std::move(Given)) {
  using namespace memmap;
  CheckScenario(S);
  // The end is computed in 64 bits because a flash that reaches the top of the address space ends
  // at 0x100000000, which would wrap to 0 in 32.
  if (Flash.Bytes.empty() || Flash.Base % kPageSize != 0 || Flash.Base < kFlashWindowBase ||
      uint64_t(Flash.Base) + Flash.Bytes.size() > kFlashWindowEnd)
    throw InputError("flash at " + Hex32(Flash.Base) + " of " + Hex32(Flash.Bytes.size()) +
                     " bytes is not page-aligned inside " + Hex32(kFlashWindowBase) + ".." + Hex32(kFlashWindowEnd - 1));
  constexpr uint32_t RW = GuestCpu::Read | GuestCpu::WriteAccess;
  constexpr uint32_t RX = GuestCpu::Read | GuestCpu::Execute;
  Cpu.Map(kIdtPage, kPageSize, RW);
  Cpu.Map(kCoreData, kCoreDataSize, RW);
  Cpu.Map(kThunkPage, kPageSize, RX);
  Cpu.Map(kScratchBase, kScratchSize, RW);
  // The mapping covers whole pages, while HobTop uses the exact size. With a region of 0x1008
  // bytes two pages are mapped, but the list may fill only the first 0x1008 bytes.
  Cpu.Map(kHobBase, PageRound(S.HobRegionSize), RW);
  Cpu.Map(kStackTop - S.StackSize, S.StackSize, RW);
  Cpu.Map(Flash.Base, PageRound(Flash.Bytes.size()), RX);
  // The guest has no write access here, but the host can still fill the flash: TryWrite asks only
  // whether the range is mapped, and sends executable memory through the engine.
  Cpu.WriteOrFault(Flash.Base, Flash.Bytes.data(), Flash.Bytes.size(), "flash");
  Cpu.AddFlashRange(Flash.Base, PageRound(Flash.Bytes.size()));
  // FillStack finds the region by the stack's bounds and throws when it is not mapped, so Map and
  // SetStack come first.
  Cpu.SetStack(kStackTop - S.StackSize, kStackTop);
  FillStack();

  Cpu.SetIdtr(kIdtBase, kIdtLimit);
  Cpu.Write32(kServicesPointerWord, S.ZeroServicesPointer ? 0 : kPeiServicesCell, "IDT");
  SetUpServices();
  SetUpHobList();
  LoadImages(Flash);
  // The observer is attached only when the environment names a coverage file; the destructor of
  // Platform then collects the results.
  if (!SuiteCoverage::FileFromEnvironment().empty()) {
    Suite = std::make_unique<SuiteCoverage>();
    Cpu.AddObserver(Suite.get());
  }
  ApplyEngineOptions();
  // Taken last, so Reset returns to the finished setup: flash loaded, services and HOB list in
  // place, no guest code run. A guest write added after Cpu.Snapshot() would be undone by the
  // first Reset.
  Initial = S;
  InitialHobEnd = HobEnd;
  InitialHobWritten = HobWritten;
  Cpu.Snapshot();
}

// The engine holds its own copy of these settings, so this has to run again whenever S is
// replaced, as both Reset functions do.
void Platform::Impl::ApplyEngineOptions() {
  Cpu.SetMode(S.EveryInstructionHooked ? EngineMode::Instructions : EngineMode::Blocks);
  Cpu.SetRecordWrites(S.RecordWrites);
}

// Cpu.Restore rewinds guest memory and registers; the rest rewinds the host's records of the run.
// Loaded images, their symbols, warnings, listeners and observers are kept. A new member that
// collects data during a run needs clearing here too, or it leaks into the next run.
void Platform::Impl::Reset() {
  Cpu.Restore();
  S = Initial;
  ApplyEngineOptions();
  CallCounts.clear();
  Unsupported.clear();
  CallLog.clear();
  CallsNotLogged = 0;
  Ppis.clear();
  PpisByName.clear();
  Notifications.clear();
  PendingDispatch.clear();
  NotificationLog.clear();
  NotificationRuns = 0;
  Records.clear();
  Dropped = {};
  MemoryTaken = 0;
  Created.clear();
  // These must agree with the list that the restore brought back: CreateHob appends at HobEnd, and
  // WriteHobTail clears up to HobWritten.
  HobEnd = InitialHobEnd;
  HobWritten = InitialHobWritten;
  // Memory equals the snapshot again, so ReplaceHobTail can go by HobWritten instead of clearing
  // the whole HOB region.
  MemoryTouched = false;
  ScratchNext = memmap::kScratchBase;
  for (LoadedImage& Image : Images) Image.Dispatched = false;
}

void Platform::Impl::Reset(Scenario Next) {
  // This check and the size check run before Reset(), so a scenario they reject leaves the
  // platform's state untouched.
  CheckScenario(Next);
  // The stack and HOB region were mapped with these sizes at construction, and a reset maps
  // nothing anew.
  if (Next.StackSize != Initial.StackSize || Next.HobRegionSize != Initial.HobRegionSize)
    throw InputError("scenario: a reset keeps the stack size (" + std::to_string(Initial.StackSize) +
                     ") and the HOB region size (" + std::to_string(Initial.HobRegionSize) + ")");
  Reset();
  // Has to follow Reset(), which sets S back to Initial and would overwrite the new scenario. The
  // engine options are applied a second time for the same reason.
  S = std::move(Next);
  ApplyEngineOptions();
  // The snapshot holds what Initial asked for, so guest memory needs a write only where the new
  // scenario differs from it.
  if (S.ZeroServicesPointer != Initial.ZeroServicesPointer)
    Cpu.Write32(memmap::kServicesPointerWord, S.ZeroServicesPointer ? 0 : memmap::kPeiServicesCell, "IDT");
  if (S.ExtraHobs != Initial.ExtraHobs) ReplaceHobTail(S.ExtraHobs, true);
}

void Platform::Impl::LoadImages(const FlashLayout& Flash) {
  const uint64_t FlashEnd = uint64_t(Flash.Base) + Flash.Bytes.size();
  for (const FlashPeim& P : Flash.Peims) {
    const std::string Where = "image " + P.Name + " at " + Hex32(P.ImageAddress);
    if (P.ImageAddress < Flash.Base || P.ImageAddress >= FlashEnd)
      throw InputError(Where + ": outside the flash " + Hex32(Flash.Base) + ".." + Hex32(FlashEnd - 1));
    // The image's length is not known yet, so the parser gets everything from its first byte to
    // the end of the flash.
    const auto Bytes = std::span<const uint8_t>(Flash.Bytes).subspan(P.ImageAddress - Flash.Base);
    const PeImage Image = ParseImage(Bytes, P.Name);
    if (!RunsInPlace(Image))
      throw InputError(Where + ": its sections do not lie at their RVAs in the file, it cannot run in place");
    // The address the image has to be linked for. A file at 0xFFF001B8 with a delta of 0x1B8 needs
    // the base 0xFFF00000; with a delta of 0 the base is the file's own address. Nothing is
    // relocated here, so a mismatch is an error.
    const int64_t Expected = int64_t(P.ImageAddress) - Image.RvaToFileDelta();
    if (Image.ImageBase != Expected)
      throw InputError(Where + ": linked for " + Hex32(Image.ImageBase) + ", relocations do not match");
    // Checked apart from the file address, because the base of a TE image can lie below its first
    // byte and so below the flash.
    if (Image.ImageBase < Flash.Base || uint64_t(Image.ImageBase) + Image.SizeOfImage > FlashEnd)
      throw InputError(Where + ": the image of " + Hex32(Image.SizeOfImage) + " bytes runs past the flash");
    LoadedImage L;
    L.Name = P.Name;
    L.Address = P.ImageAddress;
    L.Base = Image.ImageBase;
    L.Size = Image.SizeOfImage;
    L.Entry = Image.ImageBase + Image.EntryPointRva;
    L.FileHandle = P.FileHandle;
    // Checked while loading, ahead of the EvaluateDepex calls made during dispatch.
    if (P.Depex) CheckDepex(*P.Depex, P.Name + " depex");
    L.Depex = P.Depex;
    // MapOf reads L.Name and L.Size, so both have to be set before this call.
    if (!P.MapPath.empty()) L.Symbols = MapOf(P.MapPath, Image, L);
    Cpu.AddImageRange(L.Base, L.Size);
    Images.push_back(std::move(L));
  }
}

// The symbols of the map file at MapPath when it is a map of the image: a
// readable link map, every symbol inside the image, one at its entry point.
// Any other map is ignored with a warning: names are a convenience, the run
// does not need them.
std::vector<MapSymbol> Platform::Impl::MapOf(const std::string& MapPath, const PeImage& Image, const LoadedImage& L) {
  try {
    std::vector<MapSymbol> Symbols = ParseMapFile(ReadText(MapPath), MapPath);
    for (const MapSymbol& M : Symbols)
      if (M.Rva >= L.Size && M.Rva != 0)
        throw InputError(MapPath + ": symbol " + M.Name + " at RVA " + Hex32(M.Rva) + " lies outside image " + L.Name +
                         " (" + Hex32(L.Size) + " bytes)");
    // A map left over from another build can have all its symbols within the image's size, so a
    // symbol exactly at the entry point is required as well.
    if (std::none_of(Symbols.begin(), Symbols.end(), [&](const MapSymbol& M) { return M.Rva == Image.EntryPointRva; }))
      throw InputError(MapPath + ": no symbol at the entry point (RVA " + Hex32(Image.EntryPointRva) + ") of image " +
                       L.Name + ": not a map of it");
    // SymbolAt does a binary search by RVA and needs this order. The stable sort keeps symbols at
    // one address in map order, of which DescribeAddress takes the first and SymbolAt the last.
    std::stable_sort(Symbols.begin(), Symbols.end(), [](auto& A, auto& B) { return A.Rva < B.Rva; });
    return Symbols;
  } catch (const InputError& E) {
    // Only an InputError becomes a warning; other exceptions leave the constructor.
    Warnings.push_back(std::string(E.what()) + "; the map file is ignored");
    return {};
  }
}

const std::vector<std::string>& Platform::Warnings() const { return Self->Warnings; }

Platform::Platform(FlashLayout Flash, Scenario S) : Self(std::make_unique<Impl>(std::move(Flash), std::move(S))) {}

Platform::Platform(std::span<const uint8_t> Image, const std::string& Name, const std::string& MapPath, Scenario S)
    : Platform(SingleImageFlash(Image, Name, MapPath), std::move(S)) {}

Platform::Platform(const std::string& ImagePath, Scenario S)
    : Platform(SingleImageFlash(ReadInputFile(ImagePath, InputKind::Firmware), ImagePath, MapBeside(ImagePath)), std::move(S)) {}

Platform::~Platform() {
  // Collected in the destructor's body, while the images and symbols still exist; Self is released
  // after it.
  if (Self && Self->Suite) Self->Suite->Collect(LoadedImages());
}

void Platform::Reset() { Self->Reset(); }
void Platform::Reset(Scenario Next) { Self->Reset(std::move(Next)); }

// --- Calls --------------------------------------------------------------------------

// The stack as a top-level call finds it: every byte the scenario's fill, so
// what one call left on it never passes for what the next one wrote.
void Platform::Impl::FillStack() { Cpu.FillStack(S.MemoryFill); }

CallResult Platform::Impl::CallGuest(uint32_t Address, const std::vector<uint32_t>& Args, const std::string& What) {
  // Depth is compared before the new call is entered: with a bound of 1 a top-level call at depth
  // 0 proceeds, and one made at depth 1 stops the run.
  if (Cpu.Depth() >= S.MaxCallDepth)
    Cpu.StopAtCallSite("call nesting bound of " + std::to_string(S.MaxCallDepth) + " reached: " + What +
                       " would nest deeper");
  Cpu.SetBudget(S.InstructionBudget);
  // Guest code may write anywhere in the HOB region, so from here on HobWritten no longer tells
  // which bytes are in use.
  MemoryTouched = true;
  // Top-level calls only: during a nested call the frames of the outer ones are on the stack, and
  // filling it would destroy them.
  if (!Cpu.InCall()) FillStack();
  return Cpu.Call(Address, Args, What);
}

// Names an address only when a symbol starts exactly there; otherwise it gives the image and
// offset, and outside the images the bare address. SymbolAt is the variant that looks for the
// nearest symbol below.
std::string Platform::Impl::DescribeAddress(uint32_t Address) const {
  for (const LoadedImage& I : Images) {
    // The end is a 64-bit sum: an image at 0xFFF00000 of 0x100000 bytes ends at 0x100000000, and a
    // 32-bit sum of 0 would exclude each of its addresses.
    if (Address < I.Base || Address >= uint64_t(I.Base) + I.Size) continue;
    for (const MapSymbol& M : I.Symbols)
      if (I.Base + M.Rva == Address) return SourceName(M.Name);
    return I.Name + "+" + Hex32(Address - I.Base);
  }
  return Hex32(Address);
}

// Accepts "Symbol" or "Image!Symbol". The image part must equal the loaded image's name; without
// it, or when it is empty, the symbols of all images are searched.
uint32_t Platform::Impl::ResolveSymbol(std::string_view Wanted) const {
  std::string Name(Wanted);
  std::string ImageName;
  if (auto Bang = Name.find('!'); Bang != std::string::npos) {
    ImageName = Name.substr(0, Bang);
    Name.erase(0, Bang + 1);
  }
  // Matches on the name as the map spells it take precedence; matches by source name count only
  // when there is no exact one.
  std::vector<std::pair<std::string, uint32_t>> Exact, ByBase;
  for (const LoadedImage& I : Images) {
    if (!ImageName.empty() && I.Name != ImageName) continue;
    for (const MapSymbol& M : I.Symbols) {
      if (M.Name == Name) Exact.emplace_back(M.Name, I.Base + M.Rva);
      else if (NamedInSource(M.Name, Name)) ByBase.emplace_back(M.Name, I.Base + M.Rva);
    }
  }
  const auto& Found = Exact.empty() ? ByBase : Exact;
  if (Found.empty()) throw InputError("symbol \"" + std::string(Wanted) + "\": not in the map file of any image");
  // Several matches are accepted when they share one address, since the call target is then the
  // same. Different addresses are an error that lists the candidates, which an image prefix or the
  // map's own spelling can tell apart.
  const bool OneAddress =
      std::all_of(Found.begin(), Found.end(), [&](const auto& F) { return F.second == Found[0].second; });
  if (!OneAddress) {
    std::string List;
    for (const auto& F : Found) List += (List.empty() ? "" : ", ") + F.first;
    throw InputError("symbol \"" + std::string(Wanted) + "\" is ambiguous: " + List);
  }
  return Found[0].second;
}

CallResult Platform::Call(std::string_view Function, const std::vector<uint32_t>& Args) {
  return Self->CallGuest(Self->ResolveSymbol(Function), Args, std::string(Function));
}

CallResult Platform::CallAddress(uint32_t Address, const std::vector<uint32_t>& Args) {
  return Self->CallGuest(Address, Args, Self->DescribeAddress(Address));
}

uint32_t Platform::SymbolAddress(std::string_view Name) const { return Self->ResolveSymbol(Name); }

// Answers whether Call would resolve the name, so an ambiguous symbol gives false just as an
// absent one does.
bool Platform::HasSymbol(std::string_view Name) const {
  try {
    Self->ResolveSymbol(Name);
    return true;
  } catch (const InputError&) {
    return false;
  }
}

// --- Dispatch -----------------------------------------------------------------------

void Platform::Impl::RunPeim(LoadedImage& Image, DispatchResult& Result) {
  // Set before the call, so a PEIM whose entry point ends in an exception still counts as
  // dispatched and is not started again by a later pass.
  Image.Dispatched = true;
  for (RunObserver* O : Cpu.Observers()) O->OnEntryPoint(Image.Name);
  const CallResult R = CallGuest(Image.Entry, {Image.FileHandle, memmap::kPeiServicesCell},
                                 "entry point of " + Image.Name);
  // EntryStatus and Entry describe the first PEIM run, which for a single image is the whole
  // dispatch.
  if (Result.Peims.empty()) {
    Result.EntryStatus = R.Eax;
    Result.Entry = R.Figures;
  }
  // The two counts are taken before the pending notifications run, so they mark where the entry
  // point's own records end; what the notifications add lies beyond them.
  Result.Peims.push_back({Image.Name, R.Eax, R.Figures, Records.size(), NotificationLog.size()});
  for (RunObserver* O : Cpu.Observers()) O->OnEntryReturn(Result.Peims.back());
  // Notifications queued for dispatch level run once the entry point has returned and before the
  // next depex is evaluated, so PPIs they install count for it.
  RunPendingDispatch();
}

bool Platform::Impl::PpiInstalled(const Guid& PpiGuid) const {
  return PpisByName.contains(PpiGuid);
}

// One pass over the PEIMs in flash order; true when any was dispatched.
bool Platform::Impl::DispatchPass(DispatchResult& Result) {
  bool Progress = false;
  // Looks at the live PPI table, so a PPI installed by one PEIM can satisfy the depex of a later
  // one in the same pass.
  const auto Installed = [this](const Guid& G) { return PpiInstalled(G); };
  for (size_t I = 0; I < Images.size(); ++I) {
    if (Images[I].Dispatched) continue;
    if (Images[I].Depex && !EvaluateDepex(*Images[I].Depex, Installed)) continue;
    RunPeim(Images[I], Result);
    Progress = true;
  }
  return Progress;
}

DispatchResult Platform::Dispatch() {
  Impl& I = *Self;
  DispatchResult Result;
  // The log may hold runs from before this dispatch; only those from this index on go into the
  // result.
  const size_t LogStart = I.NotificationLog.size();
  if (I.S.VariablePpi == VariablePpiTiming::Before) {
    I.InstallPpiList(memmap::kVariablePpiDescriptor);
    I.RunPendingDispatch();
  }
  // Passes repeat until one starts nothing. If A waits for a PPI that B installs and A comes first
  // in flash, pass 1 runs B, pass 2 runs A and pass 3 ends the loop. It terminates because each
  // productive pass marks at least one image as dispatched.
  while (I.DispatchPass(Result)) {
  }
  // The PPI arrives once no further PEIM can start without it, so those whose depex names it run
  // in this second round, after the others.
  if (I.S.VariablePpi == VariablePpiTiming::After) {
    I.InstallPpiList(memmap::kVariablePpiDescriptor);
    I.RunPendingDispatch();
    while (I.DispatchPass(Result)) {
    }
  }
  for (const LoadedImage& Image : I.Images)
    if (!Image.Dispatched) Result.NotDispatched.push_back(Image.Name);
  Result.Notifications.assign(I.NotificationLog.begin() + LogStart, I.NotificationLog.end());
  return Result;
}

std::string DescribeDispatchOrder(const DispatchResult& Result) {
  std::string Text;
  for (size_t I = 0; I < Result.Peims.size(); ++I)
    Text += std::to_string(I + 1) + ". " + Result.Peims[I].Name + ": entry status " + Hex32(Result.Peims[I].EntryStatus) +
            "\n";
  for (const std::string& Name : Result.NotDispatched) Text += "-. " + Name + ": not dispatched\n";
  return Text;
}

// Builds a one-entry descriptor list in scratch memory: flags at offset 0, the GUID's address at
// 4, the PPI's address at 8. The terminate flag marks this entry as the last. Scratch buffers are
// not freed before a Reset, so the descriptor and GUID stay in place for the guest.
uint32_t Platform::InstallPpi(const Guid& PpiGuid, uint32_t Ppi) {
  const uint32_t GuidAddress = AllocGuid(PpiGuid);
  const uint32_t Descriptor = Alloc(kDescriptorSize, 4);
  Write32(Descriptor, ppiflag::Ppi | ppiflag::TerminateList);
  Write32(Descriptor + 4, GuidAddress);
  Write32(Descriptor + 8, Ppi);
  return Self->InstallPpiList(Descriptor);
}

void Platform::InstallVariablePpi() { Self->InstallPpiList(memmap::kVariablePpiDescriptor); }

std::vector<NotificationRun> Platform::RunDispatchNotifications() { return Self->RunPendingDispatch(); }

bool Platform::PpiInstalled(const Guid& PpiGuid) const { return Self->PpiInstalled(PpiGuid); }

std::vector<InstalledPpiInfo> Platform::InstalledPpis() const {
  return Self->Ppis;
}

std::vector<NotificationInfo> Platform::RegisteredNotifications() const {
  return Self->Notifications;
}

// --- Memory ---------------------------------------------------------------------------

uint32_t Platform::Alloc(uint32_t Size, uint32_t Align) {
  if (Align == 0 || (Align & (Align - 1)) != 0) throw InputError("scratch allocation: alignment " + std::to_string(Align) + " is not a power of two");
  // Rounds up to the alignment, which the mask requires to be a power of two: 0x00100005 with
  // Align 8 gives 0x00100008. In 64 bits neither this nor the limit check can wrap.
  const uint64_t At = (uint64_t(Self->ScratchNext) + Align - 1) & ~uint64_t(Align - 1);
  if (At + Size > uint64_t(memmap::kScratchBase) + memmap::kScratchSize)
    throw InputError("scratch allocation of " + std::to_string(Size) + " bytes: scratch memory exhausted");
  // Advanced only after the limit check, so a refused allocation takes nothing. A Size of 0 does
  // not move past At, and the next buffer may get the same address.
  Self->ScratchNext = static_cast<uint32_t>(At + Size);
  // Zeroed explicitly, because the guest may already have written to scratch memory that was not
  // yet handed out.
  std::vector<uint8_t> Zero(Size, 0);
  Write(static_cast<uint32_t>(At), Zero);
  return static_cast<uint32_t>(At);
}

uint32_t Platform::AllocBytes(std::span<const uint8_t> Bytes) {
  const uint32_t At = Alloc(static_cast<uint32_t>(Bytes.size()));
  Write(At, Bytes);
  return At;
}

uint32_t Platform::AllocString(std::string_view Text) {
  std::vector<uint8_t> Bytes(Text.begin(), Text.end());
  Bytes.push_back(0);
  return AllocBytes(Bytes);
}

uint32_t Platform::AllocString16(std::u16string_view Text) { return AllocBytes(Ucs2WithNul(Text)); }

uint32_t Platform::AllocGuid(const Guid& G) { return AllocBytes(G.Bytes); }

void Platform::Write(uint32_t Address, std::span<const uint8_t> Bytes) {
  // A host write may land in the HOB region, so ReplaceHobTail must clear all of it afterwards, as
  // after a guest call.
  Self->MemoryTouched = true;
  Self->Cpu.WriteOrFault(Address, Bytes.data(), Bytes.size(), "host write");
}

void Platform::Write32(uint32_t Address, uint32_t Value) {
  Self->MemoryTouched = true;
  Self->Cpu.Write32(Address, Value, "host write");
}

std::vector<uint8_t> Platform::Read(uint32_t Address, uint32_t Size) const {
  std::vector<uint8_t> Bytes(Size);
  Self->Cpu.ReadOrFault(Address, Bytes.data(), Size, "host read");
  return Bytes;
}

// Returns false instead of throwing. Out may then be partly filled, since the bytes ahead of the
// first unmapped address are copied before the failure shows.
bool Platform::TryRead(uint32_t Address, std::span<uint8_t> Out) const {
  return Self->Cpu.TryRead(Address, Out.data(), Out.size());
}

uint32_t Platform::Read32(uint32_t Address) const { return Self->Cpu.Read32(Address, "host read"); }

std::string Platform::ReadString(uint32_t Address, uint32_t Max) const {
  std::string Text;
  // Reads one byte at a time, so a string that ends just before unmapped memory is still readable.
  // Without a NUL the text ends after Max bytes, and that is not an error.
  for (uint32_t I = 0; I < Max; ++I) {
    char C;
    Self->Cpu.ReadOrFault(Address + I, &C, 1, "host read");
    if (C == '\0') break;
    Text.push_back(C);
  }
  return Text;
}

GuestMemoryReader Platform::Reader() const { return Self->Reader(); }

// --- Status codes, HOBs, state -------------------------------------------------------

const std::vector<StatusCodeRecord>& Platform::StatusCodes() const { return Self->Records; }
void Platform::ClearStatusCodes() { Self->Records.clear(); }
const StatusCodesNotKept& Platform::DroppedStatusCodes() const { return Self->Dropped; }
uint64_t Platform::HostMemoryTaken() const { return Self->MemoryTaken; }

void Platform::Impl::TakeMemory(uint64_t Bytes, const char* What) {
  // Checked before the bytes are counted; a total exactly equal to the bound is still allowed.
  if (MemoryTaken + Bytes > S.MaxHostMemory)
    Cpu.StopAtCallSite("memory bound of " + std::to_string(S.MaxHostMemory) + " bytes for the run reached (" + What +
                       ")");
  MemoryTaken += Bytes;
}
void Platform::AddStatusCodeListener(StatusCodeListener Listener) { Self->Listeners.push_back(std::move(Listener)); }

std::vector<Hob> Platform::Hobs() const { return Self->DecodeHobs(); }
std::vector<Hob> Platform::CreatedHobs() const {
  std::vector<Hob> Result;
  // Decoded from guest memory at the time of the call, in order of creation, so changes the guest
  // made to a HOB after creating it are visible.
  for (uint32_t At : Self->Created) Result.push_back(Self->DecodeHob(At));
  return Result;
}
uint32_t Platform::HobListAddress() const { return memmap::kHobBase; }
void Platform::ReplaceHobs(std::span<const std::vector<uint8_t>> Hobs, bool EndMarker) {
  Self->ReplaceHobTail(Hobs, EndMarker);
}

void Platform::SetServicesPointerWord(uint32_t Value) { Write32(memmap::kServicesPointerWord, Value); }
uint32_t Platform::PeiServices() const { return memmap::kPeiServicesCell; }
Scenario& Platform::Current() { return Self->S; }

const std::vector<ServiceCallRecord>& Platform::ServiceCalls() const { return Self->CallLog; }
// Returns copies, which outlast ClearServiceCalls and Reset; the overload without a name returns a
// reference to the live log.
std::vector<ServiceCallRecord> Platform::ServiceCalls(std::string_view Service) const {
  std::vector<ServiceCallRecord> Of;
  for (const ServiceCallRecord& R : Self->CallLog)
    if (R.Service == Service) Of.push_back(R);
  return Of;
}
uint64_t Platform::ServiceCallsNotLogged() const { return Self->CallsNotLogged; }
void Platform::ClearServiceCalls() { Self->CallLog.clear(); }

const std::vector<std::string>& Platform::UnsupportedServiceLog() const { return Self->Unsupported; }
const std::vector<NotificationRun>& Platform::NotificationLog() const { return Self->NotificationLog; }
const std::vector<GuestWrite>& Platform::GuestWrites() const {
  // Throws rather than returning an empty list, which would read as "the guest wrote nothing".
  if (!Self->Cpu.RecordsWrites()) throw std::logic_error("GuestWrites: the scenario does not record guest writes");
  return Self->Cpu.Writes;
}
void Platform::ClearGuestWrites() { Self->Cpu.Writes.clear(); }
std::string Platform::Disassemble(uint32_t Address) const { return Self->Cpu.Disassemble(Address); }

void Platform::AddObserver(RunObserver& Observer) { Self->Cpu.AddObserver(&Observer); }
void Platform::RemoveObserver(RunObserver& Observer) { Self->Cpu.RemoveObserver(&Observer); }
uint32_t Platform::ReadRegister(GuestRegister R) const { return Self->Cpu.ReadRegister(R); }
bool Platform::RegisterWritable(GuestRegister R, uint32_t Value) const { return Self->Cpu.RegisterWritable(R, Value); }
bool Platform::WriteRegister(GuestRegister R, uint32_t Value) { return Self->Cpu.WriteRegister(R, Value); }
void Platform::StopRun(const std::string& Problem) { Self->Cpu.StopRun(Problem); }

std::vector<LoadedImageInfo> Platform::LoadedImages() const {
  std::vector<LoadedImageInfo> Infos;
  for (const LoadedImage& I : Self->Images) Infos.push_back({I.Name, I.Base, I.Size, I.Entry, I.Symbols});
  return Infos;
}

std::vector<GuestInstruction> Platform::DisassembleBlock(uint32_t Address, uint32_t Size) const {
  return Self->Cpu.DisassembleBlock(Address, Size);
}

std::string Platform::SymbolAt(uint32_t Address) const {
  for (const LoadedImage& I : Self->Images) {
    if (Address < I.Base || Address >= uint64_t(I.Base) + I.Size) continue;
    const uint32_t Rva = Address - I.Base;
    // The last symbol at or below the address; symbols at RVA 0 are absolute.
    auto After = std::upper_bound(I.Symbols.begin(), I.Symbols.end(), Rva,
                                  [](uint32_t R, const MapSymbol& M) { return R < M.Rva; });
    if (After == I.Symbols.begin() || std::prev(After)->Rva == 0) return I.Name + "+" + Hex(Rva);
    const MapSymbol& M = *std::prev(After);
    return Rva == M.Rva ? SourceName(M.Name) : SourceName(M.Name) + "+" + Hex(Rva - M.Rva);
  }
  // The thunks: the return point of host-made calls (where a tail call from a
  // function the host called returns) and each service.
  const uint32_t Offset = Address - memmap::kThunkPage;
  // Offset is unsigned and wraps for addresses below the thunk page, hence the first test. Address
  // 0x00030010 has offset 0x10 and so index 2; an address between two thunks, or past the last
  // one, is printed as a plain number.
  if (Address >= memmap::kThunkPage && Offset % memmap::kThunkSpacing == 0 &&
      Offset / memmap::kThunkSpacing < Self->Thunks.size())
    return Offset == 0 ? "[return point]" : "[" + Self->Thunks[Offset / memmap::kThunkSpacing].Name + "]";
  return Hex32(Address);
}

}  // namespace pei

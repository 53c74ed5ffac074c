// What steers libFuzzer through the module: the guest's own code, not the
// host's. Each block the guest enters bumps one 8-bit counter of a table as
// long as the image's code (one per code byte, registered with libFuzzer as a
// module of its own), and each cmp, test or xor of the module reports the
// values it compares to libFuzzer's compare tracing: the table of recent
// compares that its mutations draw magic values from, and the value profile
// (-use_value_profile=1) that keeps inputs coming closer to a match. The
// module's GUID check compiles to xor and or, so xor of two different
// operands counts as a comparison. And as the parts of a wide value are
// compared one by one and the results combined (a GUID as four xors and an
// or), each run of compares with no branch between them is also reported as
// one comparison of all its operands side by side (as a memcmp: libFuzzer
// then puts the whole wide value into the input at once), and has counters
// of its own, one per number of its compares found equal: an input that gets
// one more part right is new to the fuzzer, though each part alone was not.
// A compare on values the input does not reach (a format string's characters,
// a pointer's null test) soon gives no pair it has not given before: a run
// of compares none of whose sites has in many runs of it is no longer watched,
// which spares the engine its calls. Nor is a run of compares in code no
// input has reached yet: the engine walks every hook at each call it makes,
// so a hook costs even where the guest never goes. Its compares are watched
// from the run after the first to enter a block over them.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Platform.h"

namespace pei::fuzz {

// A register (or its low or high byte or word), an immediate or a memory
// operand of a compare site.
struct SiteOperand {
  enum class Kind : uint8_t { Register, Immediate, Memory };
  Kind What = Kind::Immediate;
  GuestRegister Reg = GuestRegister::Eax;  // Register, and a memory operand's base
  uint8_t Shift = 0;                       // 8 for AH, CH, DH, BH
  bool HasBase = false, HasIndex = false;
  GuestRegister Index = GuestRegister::Eax;
  uint8_t Scale = 1;
  uint32_t Value = 0;  // the immediate, or the displacement
};

struct CompareSite {
  uint32_t Address = 0;
  uint8_t Width = 4;   // operand bytes: 1, 2 or 4
  bool Masks = false;  // test: the bits both operands have, against zero
  SiteOperand A, B;
  uint32_t Group = 0;  // the run of compares without a branch between them it is in
  uint32_t Position = 0;  // its place in that run
};

// The compare sites of Size bytes of code at Address, from a linear sweep.
std::vector<CompareSite> FindCompareSites(std::span<const uint8_t> Code, uint32_t Address);

class GuestFeedback : public RunObserver {
 public:
  // Reads the image's code sections as loaded; registers the counters with
  // libFuzzer, which must happen before it starts (LLVMFuzzerInitialize).
  // Without Compares only the blocks steer (a control for the comparisons).
  GuestFeedback(Platform& P, const std::string& ImagePath, bool Compares = true);
  GuestFeedback(const GuestFeedback&) = delete;
  GuestFeedback& operator=(const GuestFeedback&) = delete;

  // Before each input; true when the instructions watched changed (the
  // observer is then to be added again).
  bool StartRun();
  void OnBlock(uint32_t Address, uint32_t Size) override;
  std::span<const uint32_t> WatchedInstructions() const override { return Watched; }
  void OnInstruction(uint32_t Address, uint32_t Size) override;

  size_t Counters() const { return BlockCounters.size(); }
  size_t Sites() const { return CompareSites.size(); }

 private:
  bool Value(const SiteOperand& O, uint8_t Width, uint32_t& Out) const;
  bool FirstSeen(size_t Site, uint32_t A, uint32_t B);
  bool NeverSeen(uint64_t Key);
  bool FirstInRun(uint64_t Key);
  void NoteFirstEntry(uint32_t Address, uint32_t Size);
  void DropQuietGroups();
  void WatchGroupsThatRan();
  void ReportGroup(const CompareSite& Last);

  Platform& P;
  uint32_t CodeBegin = 0;
  std::vector<uint8_t> BlockCounters;  // one per code byte, then per group (see GroupSlot)
  std::vector<uint32_t> GroupSlot;     // per group: its first counter (for one equal compare)
  std::vector<uint32_t> GroupSize;     // per group: its compares
  std::vector<uint8_t> GroupState;     // per group: a GroupState value
  std::vector<uint8_t> Entered;        // per code byte: a block starting there ran
  bool GroupsReached = false;          // since the last StartRun, a group's first block ran
  std::vector<uint8_t> Left, Right;    // the operands of the group running, side by side
  std::vector<uint8_t> WholeLeft, WholeRight;  // a whole group's, as reported (kept to spare allocations)
  size_t LastSite = SIZE_MAX;          // the site that ran last, and how many of its
  uint32_t EqualInGroup = 0;           // group's compares were equal up to it
  std::vector<uintptr_t> PcTable;      // (guest address, flags) per counter
  std::vector<CompareSite> CompareSites;
  std::vector<uint32_t> Addresses;     // their addresses, ascending
  std::vector<uint32_t> Watched;       // of the groups still watched (see StartRun)
  std::vector<uint32_t> Quiet;         // per site: the runs it ran in since it gave a pair no run had
  std::vector<uint64_t> EverSeen;      // the pairs of every run so far (a flat table)
  struct SeenSlot {
    uint64_t Key = 0;
    uint32_t Run = 0;  // the run that wrote it
  };
  std::vector<SeenSlot> SeenPairs;  // this run's reported pairs (see FirstSeen)
  uint32_t Run = 0;
};

}  // namespace pei::fuzz

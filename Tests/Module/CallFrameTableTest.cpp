// The debug companion's call-frame table against the running module: at every
// instruction the module executes in the measured scenarios, the frame
// address the table gives (decoded by llvm-dwarfdump, evaluated with the
// guest's registers there) is the one the run itself shows, and the caller's
// callee-saved registers are where the table says: at the slot it names, or
// (no rule) still in the register.
//
// The run's frames are followed from ESP alone: a function's first
// instruction reached with ESP below the current frame's return address
// opens a frame whose CFA is ESP+4 (its return address on top); one reached
// with ESP at the current return address is a tail call in the same frame;
// a frame ends once ESP is back at or above its CFA.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "MeasureScenarios.h"
#include "PlatformFixture.h"

namespace pei::test {
namespace {

constexpr uint32_t kDwarfEbx = 3, kDwarfEsp = 4, kDwarfEbp = 5, kDwarfEsi = 6, kDwarfEdi = 7;

struct TableRow {
  uint32_t Cfa = kDwarfEsp;
  int32_t Offset = 0;
  std::map<uint32_t, int32_t> Saved;  // register -> CFA - slot
  std::vector<uint32_t> Lost;          // "undefined"
};
struct TableFunction {
  uint32_t End = 0;
  std::map<uint32_t, TableRow> Rows;  // by address
};
using FrameTable = std::map<uint32_t, TableFunction>;  // by first address

std::string RunText(const std::string& Command) {
  std::string Out;
  if (FILE* Pipe = popen(Command.c_str(), "r")) {
    char Buffer[4096];
    for (size_t N; (N = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0;) Out.append(Buffer, N);
    pclose(Pipe);
  }
  return Out;
}

uint32_t RegisterNumber(const std::string& Name) {
  static const std::map<std::string, uint32_t> kNumbers = {
      {"EBX", kDwarfEbx}, {"ESP", kDwarfEsp}, {"EBP", kDwarfEbp}, {"ESI", kDwarfEsi}, {"EDI", kDwarfEdi}};
  const auto It = kNumbers.find(Name);
  return It == kNumbers.end() ? 0 : It->second;
}

// The rows llvm-dwarfdump prints for each FDE: "pc=00000220...00000241",
// then "0x220: CFA=ESP+4: EBX=[CFA-12], EIP=[CFA-4]".
FrameTable ReadTable(const std::string& Companion) {
  const std::string Text = RunText(std::string(PEI_LLVM_DWARFDUMP) + " --debug-frame " + Companion);
  const std::regex Fde(R"(FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+))");
  const std::regex Row(R"(^\s*0x([0-9a-f]+): CFA=(E[A-Z]+)\+(\d+):(.*)$)");
  const std::regex Saved(R"((E[A-Z]+)=\[CFA-(\d+)\])");
  const std::regex Lost(R"((E[A-Z]+)=undefined)");
  FrameTable Table;
  TableFunction* Current = nullptr;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    std::smatch M;
    if (std::regex_search(Line, M, Fde)) {
      Current = &Table[std::stoul(M[1], nullptr, 16)];
      Current->End = std::stoul(M[2], nullptr, 16);
    } else if (Current != nullptr && std::regex_match(Line, M, Row)) {
      TableRow R{RegisterNumber(M[2]), std::stoi(M[3])};
      const std::string Rules = M[4];
      for (auto It = std::sregex_iterator(Rules.begin(), Rules.end(), Saved); It != std::sregex_iterator(); ++It)
        if (const uint32_t Reg = RegisterNumber((*It)[1])) R.Saved[Reg] = std::stoi((*It)[2]);
      for (auto It = std::sregex_iterator(Rules.begin(), Rules.end(), Lost); It != std::sregex_iterator(); ++It)
        R.Lost.push_back(RegisterNumber((*It)[1]));
      Current->Rows[std::stoul(M[1], nullptr, 16)] = R;
    }
  }
  return Table;
}

class FrameChecker : public RunObserver {
 public:
  FrameChecker(Platform& P, const FrameTable& Table) : P(P), Table(Table) {
    const LoadedImageInfo Image = P.LoadedImages().front();
    Base = Image.Base;
    Size = Image.Size;
  }
  bool WantsInstructions() const override { return true; }

  void OnInstruction(uint32_t Address, uint32_t) override {
    if (Address - Base >= Size) return;
    const uint32_t Rva = Address - Base;  // the module is linked at 0
    const uint32_t Esp = P.ReadRegister(GuestRegister::Esp);
    while (!Frames.empty() && Esp >= Frames.back().Cfa) Frames.pop_back();
    if (Table.count(Rva) != 0 && (Frames.empty() || Esp + 4 < Frames.back().Cfa)) Frames.push_back(Open(Esp));
    ++Checked;
    const TableRow* Row = RowAt(Rva);
    if (Row == nullptr) return Mismatch(Address, "no row in the table");
    if (Frames.empty()) return Mismatch(Address, "no frame open");
    const uint32_t Register = P.ReadRegister(Row->Cfa == kDwarfEbp ? GuestRegister::Ebp : GuestRegister::Esp);
    const uint32_t Cfa = Register + Row->Offset;
    if (Cfa != Frames.back().Cfa)
      return Mismatch(Address, "the table's CFA is " + Hex(Cfa) + ", the run's " + Hex(Frames.back().Cfa));
    if (!Row->Lost.empty()) return Mismatch(Address, "register " + std::to_string(Row->Lost.front()) + " undefined");
    for (const auto& [Reg, Caller] : Frames.back().Entry) {
      const auto Slot = Row->Saved.find(Reg);
      const uint32_t Value = Slot != Row->Saved.end() ? P.Read32(Cfa - Slot->second) : P.ReadRegister(Guest(Reg));
      if (Value != Caller)
        return Mismatch(Address, "register " + std::to_string(Reg) + (Slot != Row->Saved.end() ? " at its slot" : "") +
                                     " is " + Hex(Value) + ", the caller's " + Hex(Caller));
    }
  }

  uint64_t Checked = 0;
  std::vector<std::string> Mismatches;

 private:
  struct Frame {
    uint32_t Cfa = 0;
    std::map<uint32_t, uint32_t> Entry;  // the caller's callee-saved registers
  };

  static GuestRegister Guest(uint32_t Dwarf) {
    switch (Dwarf) {
      case kDwarfEbx: return GuestRegister::Ebx;
      case kDwarfEbp: return GuestRegister::Ebp;
      case kDwarfEsi: return GuestRegister::Esi;
      default: return GuestRegister::Edi;
    }
  }

  Frame Open(uint32_t Esp) const {
    return {Esp + 4,
            {{kDwarfEbx, P.ReadRegister(GuestRegister::Ebx)},
             {kDwarfEbp, P.ReadRegister(GuestRegister::Ebp)},
             {kDwarfEsi, P.ReadRegister(GuestRegister::Esi)},
             {kDwarfEdi, P.ReadRegister(GuestRegister::Edi)}}};
  }

  const TableRow* RowAt(uint32_t Rva) const {
    auto F = Table.upper_bound(Rva);
    if (F == Table.begin()) return nullptr;
    --F;
    if (Rva >= F->second.End) return nullptr;
    auto R = F->second.Rows.upper_bound(Rva);
    if (R == F->second.Rows.begin()) return nullptr;
    return &std::prev(R)->second;
  }

  void Mismatch(uint32_t Address, const std::string& What) {
    if (Mismatches.size() < 8) Mismatches.push_back(P.SymbolAt(Address) + " (" + Hex(Address) + "): " + What);
  }

  Platform& P;
  const FrameTable& Table;
  uint32_t Base = 0, Size = 0;
  std::vector<Frame> Frames;
};

const FrameTable& ModuleTable() {
  static const FrameTable Table = ReadTable(BuildPath("ErrorLevelPei.debug.efi"));
  return Table;
}

class CallFrameTable : public ::testing::TestWithParam<tool::NamedScenario> {};

TEST_P(CallFrameTable, GivesTheRunsFrameAtEveryExecutedInstruction) {
  ASSERT_FALSE(ModuleTable().empty()) << "llvm-dwarfdump shows no FDE in the debug companion";
  Scenario S;
  GetParam().Setup(S);
  Platform P(ModuleImage(), S);
  FrameChecker Checker(P, ModuleTable());
  P.AddObserver(Checker);
  P.Dispatch();
  P.RemoveObserver(Checker);
  EXPECT_GT(Checker.Checked, 0u) << "no instruction of the module ran";
  for (const std::string& M : Checker.Mismatches) ADD_FAILURE() << M;
}

INSTANTIATE_TEST_SUITE_P(Measured, CallFrameTable, ::testing::ValuesIn(tool::MeasureScenarios()), [](const auto& Info) {
  std::string Out;
  for (const char Ch : std::string(Info.param.Name)) Out += std::isalnum(static_cast<unsigned char>(Ch)) ? Ch : '_';
  return Out;
});

}  // namespace
}  // namespace pei::test

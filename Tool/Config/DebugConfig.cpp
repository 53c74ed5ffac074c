/*
 * Converts between the bytes of a debug configuration record, level names and the error-level
 * mask. Two tables carry the names: LevelTable describes any mask, while SwitchTable ties a
 * position in the record to a bit. ConfigMaskModel is the one place where a record becomes a mask,
 * and PublishedMask and ExplainRecord both go through it. DescribeRecord only words the facts that
 * ExplainRecord gathered. The encoders and ParseHex go the other way, from user text to bytes.
 */
#include "DebugConfig.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "ByteOrder.h"

namespace pei::config {

namespace {

// The order here is the order in which DescribeMask prints names. POOL, PAGE and MANAGEABILITY
// have no entry in SwitchTable, so they can be described but not switched on.
constexpr std::array<LevelName, 20> LevelTable{{
    {"INFO", 0x40},        {"ERROR", 0x80000000},    {"WARN", 0x2},
    {"INIT", 0x1},         {"LOAD", 0x4},            {"FS", 0x8},
    {"POOL", 0x10},        {"PAGE", 0x20},           {"DISPATCH", 0x80},
    {"VARIABLE", 0x100},   {"BM", 0x400},            {"BLKIO", 0x1000},
    {"NET", 0x4000},       {"UNDI", 0x10000},        {"LOADFILE", 0x20000},
    {"EVENT", 0x80000},    {"GCD", 0x100000},        {"CACHE", 0x200000},
    {"VERBOSE", 0x400000}, {"MANAGEABILITY", 0x800000},
}};

// LevelBitEnable[i] adds SwitchTable[i].Bit.
constexpr std::array<LevelName, SwitchCount> SwitchTable{{
    {"INIT", 0x1},        {"WARN", 0x2},       {"LOAD", 0x4},       {"FS", 0x8},
    {"INFO", 0x40},       {"DISPATCH", 0x80},  {"VARIABLE", 0x100}, {"BM", 0x400},
    {"BLKIO", 0x1000},    {"NET", 0x4000},     {"UNDI", 0x10000},   {"LOADFILE", 0x20000},
    {"EVENT", 0x80000},   {"GCD", 0x100000},   {"CACHE", 0x200000}, {"VERBOSE", 0x400000},
    {"ERROR", 0x80000000},
}};

// Indexed by the preset byte. Preset 0, 0x8800004F, reads as
// INFO|ERROR|WARN|INIT|LOAD|FS|0x08000000; preset 4 sets every bit but POOL and PAGE.
constexpr std::array<uint32_t, PresetCount> PresetTable{0x8800004F, 0x00000040, 0x80000000, 0x00000002,
                                                        0xFFFFFFCF};

std::string ValidSwitchNames() {
  std::string Out;
  for (const auto& S : SwitchTable) Out += (Out.empty() ? "" : ",") + std::string(S.Name);
  return Out;
}

std::string Upper(std::string_view Text) {
  std::string Out(Text);
  for (char& C : Out) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Out;
}

// The result is a view into the caller's text, which must outlive it; text of blanks alone gives
// an empty view.
std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.front()))) Text.remove_prefix(1);
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.back()))) Text.remove_suffix(1);
  return Text;
}

// The record as the module reads it: cleared, then filled with at most 23 bytes.
std::array<uint8_t, RecordSize> ZeroExtended(std::span<const uint8_t> Record) {
  std::array<uint8_t, RecordSize> Bytes{};
  std::copy_n(Record.begin(), std::min(Record.size(), RecordSize), Bytes.begin());
  return Bytes;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

std::span<const LevelName> LevelNames() { return LevelTable; }
std::span<const LevelName> Switches() { return SwitchTable; }

std::string DescribeMask(uint32_t Mask) {
  if (Mask == 0) return "none";
  std::string Out;
  auto Add = [&](std::string_view Part) { Out += (Out.empty() ? "" : "|") + std::string(Part); };
  // Collects the bits of the whole table, set in Mask or not, so that the second loop adds only
  // bits without a name. Mask 0x08000042 gives "INFO|WARN|0x08000000".
  uint32_t Named = 0;
  for (const auto& L : LevelTable) {
    if (Mask & L.Bit) Add(L.Name);
    Named |= L.Bit;
  }
  for (int Bit = 0; Bit < 32; ++Bit) {
    uint32_t Value = 1u << Bit;
    if ((Mask & Value) && !(Named & Value)) Add(Hex32(Value));
  }
  return Out;
}

// The preset is a raw record byte and can be up to 255, so it is checked before it indexes the
// table.
uint32_t PresetMask(uint8_t Preset) { return Preset < PresetCount ? PresetTable[Preset] : 0; }

uint32_t ConfigMaskModel(std::span<const uint8_t> Record) {
  const auto Bytes = ZeroExtended(Record);
  // Any non-zero CustomMode selects the switches, and the preset byte then has no effect.
  if (Bytes[CustomModeOffset] == 0) return PresetMask(Bytes[PresetLevelOffset]);
  uint32_t Mask = 0;
  // Switches take bytes 5 to 21, and any non-zero value counts as on. With bytes 6 and 9 set,
  // indexes 1 and 4 give WARN 0x2 and INFO 0x40, so the mask is 0x42.
  for (size_t I = 0; I < SwitchCount; ++I)
    if (Bytes[FirstSwitchOffset + I] != 0) Mask |= SwitchTable[I].Bit;
  return Mask;
}

std::optional<uint32_t> PublishedMask(std::span<const uint8_t> Record) {
  // Size must be tested here, because ConfigMaskModel would quietly use the first 23 bytes of a
  // longer record. Short and even empty records still give a mask.
  if (Record.size() > RecordSize) return std::nullopt;
  return ConfigMaskModel(Record);
}

// CustomMode stays 0, which makes the preset count. The number is not range-checked: 5 and above
// are stored as given and select mask 0.
std::vector<uint8_t> EncodePreset(uint8_t Preset) {
  std::vector<uint8_t> Record(RecordSize, 0);
  Record[PresetLevelOffset] = Preset;
  return Record;
}

// Splits at commas and sets one switch byte per name. "INFO, debug_error" sets byte 9 (index 4)
// and byte 21 (index 16). Empty items are skipped and repeats change nothing; an empty list gives
// custom mode with no switch on, mask 0.
std::vector<uint8_t> EncodeLevels(std::string_view List, std::string_view Origin) {
  std::vector<uint8_t> Record(RecordSize, 0);
  Record[CustomModeOffset] = 1;
  size_t Offset = 0;
  while (Offset <= List.size()) {
    // Without a further comma, find returns npos and min turns it into the end of the list; Offset
    // then becomes size + 1 and the loop stops.
    size_t End = std::min(List.find(',', Offset), List.size());
    std::string Name = Upper(Trim(List.substr(Offset, End - Offset)));
    // Runs after trimming and upper-casing, so the prefix is recognised in any case and after
    // blanks.
    if (Name.rfind("DEBUG_", 0) == 0) Name.erase(0, 6);
    if (!Name.empty()) {
      auto It = std::find_if(SwitchTable.begin(), SwitchTable.end(), [&](const LevelName& S) { return S.Name == Name; });
      if (It == SwitchTable.end()) {
        // Tells a real level that the record cannot hold, such as POOL, from a misspelt name.
        bool Named = std::any_of(LevelTable.begin(), LevelTable.end(), [&](const LevelName& L) { return L.Name == Name; });
        throw InputError(std::string(Origin) + ": offset " + std::to_string(Offset) + ": level '" + Name +
                         (Named ? "' has no switch in the record" : "' is unknown") + "; valid: " + ValidSwitchNames());
      }
      Record[FirstSwitchOffset + static_cast<size_t>(It - SwitchTable.begin())] = 1;
    }
    Offset = End + 1;
  }
  return Record;
}

std::vector<uint8_t> ParseHex(std::string_view Text, std::string_view Origin) {
  std::vector<uint8_t> Out;
  size_t I = 0;
  // The prefix counts only at the very start, and offsets in messages still count from the start
  // of the whole text.
  if (Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) I = 2;
  auto Fail = [&](size_t At, const std::string& Problem) {
    throw InputError(std::string(Origin) + ": offset " + std::to_string(At) + ": " + Problem);
  };
  while (I < Text.size()) {
    char C = Text[I];
    if (std::isspace(static_cast<unsigned char>(C)) || C == ':' || C == '-') {
      ++I;
      continue;
    }
    if (HexDigit(C) < 0) Fail(I, std::string("'") + C + "' is not a hex digit");
    // The two digits must be adjacent: "0 1" fails at offset 0. Fail throws, so the conversion
    // below sees only valid digits.
    if (I + 1 >= Text.size() || HexDigit(Text[I + 1]) < 0) Fail(I, "hex digit without its pair (bytes take two digits)");
    Out.push_back(static_cast<uint8_t>(HexDigit(C) * 16 + HexDigit(Text[I + 1])));
    I += 2;
  }
  return Out;
}

std::string ToHex(std::span<const uint8_t> Bytes) {
  std::string Out;
  // Holds exactly a blank, two digits and the terminating zero.
  char Pair[4];
  for (size_t I = 0; I < Bytes.size(); ++I) {
    std::snprintf(Pair, sizeof Pair, I ? " %02x" : "%02x", Bytes[I]);
    Out += Pair;
  }
  return Out;
}

RecordFacts ExplainRecord(std::span<const uint8_t> Record) {
  const auto Bytes = ZeroExtended(Record);
  RecordFacts F;
  F.Size = Record.size();
  F.CustomMode = Bytes[CustomModeOffset];
  F.Custom = F.CustomMode != 0;
  F.Preset = Bytes[PresetLevelOffset];
  F.KnownPreset = F.Preset < PresetCount;
  // In preset mode SwitchesOn stays empty even if switch bytes are set, as they do not affect the
  // mask.
  if (F.Custom)
    for (size_t I = 0; I < SwitchCount; ++I)
      if (Bytes[FirstSwitchOffset + I] != 0) F.SwitchesOn.push_back(SwitchTable[I].Name);
  F.Mask = ConfigMaskModel(Record);
  F.Published = PublishedMask(Record);
  return F;
}

std::string DescribeRecord(std::span<const uint8_t> Record) {
  const RecordFacts F = ExplainRecord(Record);
  std::string Out = "record: " + std::to_string(F.Size) + " bytes";
  if (F.Size < RecordSize) Out += " (shorter than 23: read as zero-extended)";
  Out += "\n";
  if (!F.Custom) {
    Out += "mode: preset\npreset: " + std::to_string(F.Preset) + (F.KnownPreset ? "" : " (no such preset: mask 0)") + "\n";
  } else {
    std::string On;
    for (std::string_view Name : F.SwitchesOn) On += (On.empty() ? "" : ",") + std::string(Name);
    Out += "mode: custom (CustomMode " + std::to_string(F.CustomMode) + ")\nswitches: " + (On.empty() ? "none" : On) +
           "\n";
  }
  Out += std::string(F.Size > RecordSize ? "mask of the first 23 bytes: " : "mask: ") + Hex32(F.Mask) + " = " +
         DescribeMask(F.Mask) + "\n";
  // A record over 23 bytes has a mask for its first 23 bytes yet publishes nothing, so both lines
  // are printed.
  if (!F.Published)
    Out += "published: nothing: GetVariable refuses " + std::to_string(F.Size) +
           " bytes for the 23-byte buffer (EFI_BUFFER_TOO_SMALL, no HOB)\n";
  else
    Out += "published: ErrorLevel HOB " + Hex32(*F.Published) + "\n";
  return Out;
}

}  // namespace pei::config

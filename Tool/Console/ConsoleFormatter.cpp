/*
 * Turns recorded status codes into console text. FormatStatusCode has DecodeStatusCode check the
 * data header and pass the payload to the debug or assertion decoder; records of other kinds are
 * shown as a hex dump. Debug text comes from FormatDebugText, whose items all draw on one argument
 * cursor, so they must be consumed strictly from left to right. Strings, GUIDs and times are
 * fetched through the guest memory reader. A bad pointer or an exhausted argument area throws
 * MalformedRecord, which the debug decoder turns into a Malformed result. Escaping for the
 * terminal is a separate step, ForTerminal, left to the caller.
 */
#include "ConsoleFormatter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "DebugConfig.h"
#include "HostFiles.h"
#include "../../Firmware/Include/StatusNames.h"

namespace pei::console {

namespace {

// EFI_STATUS_CODE_DATA: HeaderSize u16 @0, Size u16 @2, Type GUID @4.
constexpr size_t StatusDataHeaderSize = 20;
constexpr size_t StatusDataTypeOffset = 4;
// EFI_STATUS_CODE_TYPE low byte.
constexpr uint32_t TypeMask = 0xFF;
constexpr uint32_t ProgressCode = 1;
constexpr uint32_t ErrorCode = 2;
constexpr uint32_t DebugCode = 3;
// EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE: an assertion.
constexpr uint32_t AssertionValue = 0x03050007;

// DEBUG_MESSAGE_RECORD: ErrorLevel u32 @0, 96-byte argument area @4, format @100.
constexpr size_t DebugArgumentsOffset = 4;
// 4 + 96 = 100, so the area ends exactly where the format begins. It holds 24 values of 32 bits or
// 12 of 64 bits.
constexpr size_t DebugArgumentsSize = 96;
constexpr size_t DebugFormatOffset = 100;
// DEBUG_ASSERT_RECORD: LineNumber u32 @20, file name @32, description behind it.
constexpr size_t AssertLineOffset = 20;
constexpr size_t AssertFileOffset = 32;
// The file name offset plus two NULs, 32 + 2 = 34: the least that an empty file name and an empty
// description take up.
constexpr size_t AssertMinimumSize = 34;

// Longest string argument the listener reads from guest memory.
constexpr uint32_t MaxStringLength = 4096;
// EFI_GUID and EFI_TIME are 16 bytes each.
constexpr uint32_t GuidSize = 16;
constexpr uint32_t EfiTimeSize = 16;
// Widest field and longest precision honoured (larger ones are clamped).
constexpr int MaxFieldWidth = 4096;

// The argument area as the packer filled it, read in format order.
class ArgumentCursor {
 public:
  explicit ArgumentCursor(std::span<const uint8_t> Area) : Area(Area) {}
  // Values are packed without alignment gaps: after a Next32 at offset 0, Next64 reads bytes 4 to
  // 11.
  uint32_t Next32() { return Get32(Area, Take(4)); }
  uint64_t Next64() { return Get64(Area, Take(8)); }

 private:
  // The offset of the next Size bytes, which must lie inside the area.
  size_t Take(size_t Size) {
    // Checked before At moves. In a 96-byte area with At at 92, four more bytes just fit, while
    // eight would end at 100 and throw.
    if (At + Size > Area.size())
      throw MalformedRecord("argument at byte " + std::to_string(At) + " runs past the " +
                            std::to_string(Area.size()) + "-byte argument area");
    At += Size;
    return At - Size;
  }
  std::span<const uint8_t> Area;
  size_t At = 0;
};

// Keeps a reference to the caller's reader, so an instance must not outlive it.
class GuestStrings {
 public:
  explicit GuestStrings(const GuestMemoryReader& Reader) : Reader(Reader) {}

  void Read(uint32_t Address, void* Out, uint32_t Length, const char* What) const {
    // An unset reader counts as a failed read, so a format without pointer items can still be
    // rendered without one.
    if (!Reader || !Reader(Address, Out, Length))
      throw MalformedRecord(std::string(What) + " at " + Hex32(Address) + " is outside guest memory");
  }

  // Up to Limit characters, or to the NUL.
  std::string Ascii(uint32_t Address, uint32_t Limit) const {
    std::string Out;
    for (uint32_t I = 0; I < Limit; ++I) {
      char C;
      // Reading one byte at a time means a string that ends just before unreadable memory is
      // accepted, because nothing behind its NUL is touched.
      Read(Address + I, &C, 1, "%a string");
      if (C == 0) return Out;
      Out += C;
    }
    // Reaching a smaller Limit is a normal cut by precision: "%.3a" of "ERROR" gives "ERR".
    // Reaching the full maximum without a NUL is treated as a bad pointer.
    if (Limit == MaxStringLength) throw MalformedRecord("%a string at " + Hex32(Address) + " has no NUL within 4096 bytes");
    return Out;
  }

  // Limit counts 16-bit units, not bytes, so "%.2s" reads at most four bytes of guest memory.
  std::string Ucs2(uint32_t Address, uint32_t Limit) const {
    std::string Out;
    for (uint32_t I = 0; I < Limit; ++I) {
      uint8_t Pair[2];
      Read(Address + 2 * I, Pair, 2, "%s string");
      char16_t C = Get16(Pair, 0);
      if (C == 0) return Out;
      config::AppendUtf8(Out, C);
    }
    if (Limit == MaxStringLength) throw MalformedRecord("%s string at " + Hex32(Address) + " has no NUL within 4096 characters");
    return Out;
  }

 private:
  const GuestMemoryReader& Reader;
};

// One "%" item of a format.
struct Item {
  bool Left = false, Plus = false, Space = false, Zero = false, Comma = false, Long = false;
  int Width = -1;
  // -1 means not given, which differs from 0: "%.0a" prints nothing and reads no memory, while
  // "%a" reads up to the NUL.
  int Precision = -1;
  char Conversion = 0;  // 0: the format ended inside the item
};

// Scans the item behind a "%" at Format[At]; At ends behind the conversion.
Item ScanItem(std::string_view Format, size_t& At, ArgumentCursor& Args) {
  Item It;
  bool InPrecision = false;
  for (; At < Format.size(); ++At) {
    char C = Format[At];
    // Digits go to the width until a "." has been seen, and to the precision after it.
    int& Number = InPrecision ? It.Precision : It.Width;
    if (C == '-') {
      It.Left = true;
    } else if (C == '+') {
      It.Plus = true;
    } else if (C == ' ') {
      It.Space = true;
    } else if (C == ',') {
      It.Comma = true;
    } else if (C == '.') {
      InPrecision = true;
      It.Precision = 0;
    } else if (C == '0' && !InPrecision && It.Width < 0) {
      // A zero is a flag only ahead of the width digits. In "%08x" it sets Zero and 8 becomes the
      // width; in "%10d" the width is already 1, so the zero is a digit.
      It.Zero = true;
    } else if (C >= '0' && C <= '9') {
      Number = (Number < 0 ? 0 : Number) * 10 + (C - '0');
      // Clamping after each digit also keeps the next multiplication by ten far from overflow,
      // however long the run of digits is.
      if (Number > MaxFieldWidth) Number = MaxFieldWidth;
    } else if (C == 'l' || C == 'L') {
      It.Long = true;
    } else if (C == '*') {
      // The "*" value is taken during the scan, ahead of the item's own value, which matches the
      // packed order.
      auto Value = static_cast<int32_t>(Args.Next32());
      if (InPrecision) {
        // A negative precision counts as not given.
        It.Precision = Value < 0 ? -1 : std::min(Value, MaxFieldWidth);
      } else {
        It.Left = It.Left || Value < 0;
        // Widened to 64 bits before negation, since the smallest 32-bit value has no positive
        // counterpart. A width of -5 becomes width 5, left-justified.
        int64_t Magnitude = Value < 0 ? -static_cast<int64_t>(Value) : Value;
        It.Width = static_cast<int>(std::min(Magnitude, int64_t{MaxFieldWidth}));
      }
    } else {
      // Any other character ends the item, even an unknown one; the caller decides whether it is a
      // conversion.
      It.Conversion = C;
      ++At;
      return It;
    }
  }
  return It;
}

// The width is a minimum, so a longer body is returned uncut. It counts UTF-8 bytes rather than
// characters.
std::string Pad(std::string Body, const Item& It) {
  if (It.Width < 0 || Body.size() >= static_cast<size_t>(It.Width)) return Body;
  std::string Fill(static_cast<size_t>(It.Width) - Body.size(), ' ');
  return It.Left ? Body + Fill : Fill + Body;
}

std::string GroupThousands(const std::string& Digits) {
  std::string Out;
  for (size_t I = 0; I < Digits.size(); ++I) {
    if (I && (Digits.size() - I) % 3 == 0) Out += ',';
    Out += Digits[I];
  }
  return Out;
}

// The order matters: precision zeros first, then commas, the sign, zero fill, and blanks last.
// Precision zeros are therefore grouped ("%,.4d" of 12 gives "0,012"), while zero fill is not.
std::string FormatInteger(uint64_t Magnitude, bool Negative, bool Signed, int Radix, bool UpperCase, const Item& It) {
  const char* DigitSet = UpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string Digits;
  // The body runs at least once, so a value of zero yields "0" instead of an empty string.
  do {
    Digits.insert(Digits.begin(), DigitSet[Magnitude % static_cast<unsigned>(Radix)]);
    Magnitude /= static_cast<unsigned>(Radix);
  } while (Magnitude);
  if (It.Precision >= 0 && Digits.size() < static_cast<size_t>(It.Precision))
    Digits.insert(0, static_cast<size_t>(It.Precision) - Digits.size(), '0');
  if (It.Comma && Radix == 10) Digits = GroupThousands(Digits);
  std::string Sign = Negative ? "-" : (Signed && It.Plus) ? "+" : (Signed && It.Space) ? " " : "";
  // Zero fill goes between sign and digits: "%06d" of -42 has three characters, gets three zeros
  // and becomes "-00042". A "-" flag or an explicit precision turns it off.
  if (It.Zero && !It.Left && It.Precision < 0 && It.Width > 0 &&
      Sign.size() + Digits.size() < static_cast<size_t>(It.Width))
    Digits.insert(0, static_cast<size_t>(It.Width) - Sign.size() - Digits.size(), '0');
  return Pad(Sign + Digits, It);
}

std::string FormatTime(const uint8_t* Time) {
  char Text[32];
  // The year is little-endian: bytes 0xE8 0x07 give 0x07E8 = 2024. Even with every field at its
  // maximum the text takes 22 characters, which fits the buffer.
  std::snprintf(Text, sizeof Text, "%02u/%02u/%04u  %02u:%02u", Time[2], Time[3], Time[0] | Time[1] << 8, Time[4],
                Time[5]);
  return Text;
}

// The text of one item with its value(s) taken from Args.
std::string FormatItem(const Item& It, ArgumentCursor& Args, const GuestStrings& Guest) {
  uint32_t Limit = It.Precision >= 0 ? static_cast<uint32_t>(It.Precision) : MaxStringLength;
  switch (It.Conversion) {
    case '%':
      return "%";
    case 'd':
    case 'i': {
      // Reads 64 bits for "%ld" but 32 for "%li", since the "l" flag is honoured for "d" alone
      // here. The 32-bit value is sign-extended.
      int64_t V = It.Long && It.Conversion == 'd' ? static_cast<int64_t>(Args.Next64())
                                                   : static_cast<int32_t>(Args.Next32());
      // Negated as an unsigned number, so the most negative 64-bit value yields 2^63 without
      // signed overflow.
      uint64_t Magnitude = V < 0 ? ~static_cast<uint64_t>(V) + 1 : static_cast<uint64_t>(V);
      return FormatInteger(Magnitude, V < 0, true, 10, false, It);
    }
    case 'u':
      return FormatInteger(It.Long ? Args.Next64() : Args.Next32(), false, false, 10, false, It);
    case 'x':
    case 'X':
      return FormatInteger(It.Long ? Args.Next64() : Args.Next32(), false, false, 16, It.Conversion == 'X', It);
    case 'p': {
      Item Pointer = It;
      // Replaces any precision in the format, so pointers have a fixed number of digits: 0x1000
      // prints as "00001000". The width still applies.
      Pointer.Precision = It.Long ? 16 : 8;
      return FormatInteger(It.Long ? Args.Next64() : Args.Next32(), false, false, 16, true, Pointer);
    }
    case 'c': {
      std::string Text;
      auto C = static_cast<char16_t>(Args.Next32());
      // A zero character adds no text, but the field is still padded to its width.
      if (C) config::AppendUtf8(Text, C);
      return Pad(Text, It);
    }
    case 'a':
      // The address is one 32-bit argument whether or not "l" is given, as for the other pointer
      // items below.
      return Pad(Guest.Ascii(Args.Next32(), Limit), It);
    case 's':
    case 'S':
      return Pad(Guest.Ucs2(Args.Next32(), Limit), It);
    case 'g': {
      Guid G;
      Guest.Read(Args.Next32(), G.Bytes.data(), GuidSize, "%g GUID");
      return Pad(G.ToString(), It);
    }
    case 't': {
      uint8_t Time[EfiTimeSize];
      Guest.Read(Args.Next32(), Time, EfiTimeSize, "%t time");
      return Pad(FormatTime(Time), It);
    }
    case 'r':
      return Pad(StatusName(Args.Next32()), It);
    default:
      return {};
  }
}

// The check for zero is needed because strchr also finds the terminating NUL, which would make a
// cut-off item look known. Keep this list in step with the cases of FormatItem: a character listed
// here but not handled there prints nothing and takes no argument.
bool IsKnownConversion(char C) { return C && std::strchr("%diuxXpcasSgtr", C) != nullptr; }

std::string TrimNewlines(std::string Text) {
  size_t First = Text.find_first_not_of("\r\n");
  if (First == std::string::npos) return {};
  size_t Last = Text.find_last_not_of("\r\n");
  return Text.substr(First, Last - First + 1);
}

// The Type GUID of status code data whose header is complete.
Guid DataTypeOf(std::span<const uint8_t> Data) {
  Guid G;
  std::copy_n(Data.begin() + StatusDataTypeOffset, GuidSize, G.Bytes.begin());
  return G;
}

DecodedStatusCode Malformed(std::string Problem) {
  DecodedStatusCode D;
  D.Kind = RecordKind::Malformed;
  D.Problem = std::move(Problem);
  return D;
}

DecodedStatusCode DecodeDebug(std::span<const uint8_t> Payload, const GuestMemoryReader& Reader) {
  // Requiring at least one byte of format also guarantees that the whole 96-byte argument area is
  // present for the subspan below.
  if (Payload.size() <= DebugFormatOffset)
    return Malformed("debug record of " + std::to_string(Payload.size()) + " bytes has no room for its format (at byte 100)");
  auto FormatArea = Payload.subspan(DebugFormatOffset);
  auto Nul = std::find(FormatArea.begin(), FormatArea.end(), uint8_t{0});
  if (Nul == FormatArea.end()) return Malformed("debug record: format string at byte 100 has no NUL");
  DecodedStatusCode D;
  D.Kind = RecordKind::DebugMessage;
  D.ErrorLevel = Get32(Payload, 0);
  D.Format.assign(FormatArea.begin(), Nul);
  try {
    // The text is all or nothing: if any item throws, the partly filled result is dropped and a
    // Malformed one is returned.
    D.Text = FormatDebugText(D.Format, Payload.subspan(DebugArgumentsOffset, DebugArgumentsSize), Reader);
  } catch (const MalformedRecord& E) {
    return Malformed("debug record \"" + ForTerminal(D.Format) + "\": " + E.what());
  }
  // A second pass over the format looks for commas and "i" inside items; commas in ordinary text
  // don't count. The format was cut at its first NUL, so strchr is not asked for a zero character.
  for (size_t At = 0; (At = D.Format.find('%', At)) != std::string::npos;) {
    ++At;
    size_t Scan = At;
    while (Scan < D.Format.size() && std::strchr(".-+ 0123456789lL*,", D.Format[Scan])) {
      D.PackingMismatch = D.PackingMismatch || D.Format[Scan] == ',';
      ++Scan;
    }
    if (Scan < D.Format.size()) D.PackingMismatch = D.PackingMismatch || D.Format[Scan] == 'i';
    // Steps over the conversion, so the second "%" of "%%" doesn't start a new item. If the format
    // ended inside an item, At lies beyond its end and find returns npos.
    At = Scan + 1;
  }
  return D;
}

DecodedStatusCode DecodeAssertion(std::span<const uint8_t> Payload) {
  if (Payload.size() < AssertMinimumSize)
    return Malformed("assertion record of " + std::to_string(Payload.size()) + " bytes is shorter than 34");
  auto Strings = Payload.subspan(AssertFileOffset);
  auto FileEnd = std::find(Strings.begin(), Strings.end(), uint8_t{0});
  if (FileEnd == Strings.end()) return Malformed("assertion record: file name at byte 32 has no NUL");
  // The condition starts right behind the file name's NUL. If that NUL was the last byte, the
  // search range is empty and the record is reported as malformed.
  auto ConditionEnd = std::find(FileEnd + 1, Strings.end(), uint8_t{0});
  if (ConditionEnd == Strings.end())
    return Malformed("assertion record: condition at byte " +
                     std::to_string(AssertFileOffset + static_cast<size_t>(FileEnd + 1 - Strings.begin())) +
                     " has no NUL");
  DecodedStatusCode D;
  D.Kind = RecordKind::Assertion;
  D.LineNumber = Get32(Payload, AssertLineOffset);
  D.FileName.assign(Strings.begin(), FileEnd);
  D.Condition.assign(FileEnd + 1, ConditionEnd);
  return D;
}

std::string TypeName(uint32_t Type) {
  // Only the low byte selects the label, so 0x80000002 is still an "ERROR CODE"; FormatOther
  // prints the full type beside it.
  switch (Type & TypeMask) {
    case ProgressCode:
      return "PROGRESS";
    case ErrorCode:
      return "ERROR CODE";
    case DebugCode:
      return "DEBUG CODE";
    default:
      return "STATUS CODE";
  }
}

std::string FormatOther(const StatusCodeRecord& Record) {
  std::string Line = "[" + TypeName(Record.Type) + "] Type " + Hex32(Record.Type) + " Value " + Hex32(Record.Value) +
                     " Instance " + std::to_string(Record.Instance);
  if (Record.Data.empty()) return Line + " no data";
  // HeaderSize can serve as an offset unchecked because FormatStatusCode gets here only after
  // DecodeStatusCode has validated it, and empty data has returned above.
  auto Payload = std::span(Record.Data).subspan(Get16(Record.Data, 0));
  return Line + " Data " + DataTypeOf(Record.Data).ToString() + " (" + std::to_string(Payload.size()) +
         " bytes): " + config::ToHex(Payload);
}

}  // namespace

std::string FormatDebugText(std::string_view Format, std::span<const uint8_t> Arguments, const GuestMemoryReader& Reader) {
  ArgumentCursor Args(Arguments);
  GuestStrings Guest(Reader);
  std::string Out;
  for (size_t At = 0; At < Format.size();) {
    if (Format[At] != '%') {
      Out += Format[At++];
      continue;
    }
    size_t Start = At++;
    // ScanItem moves At behind the item, so Start to At covers its exact spelling for the case
    // where it is copied unchanged.
    Item It = ScanItem(Format, At, Args);
    if (IsKnownConversion(It.Conversion))
      Out += FormatItem(It, Args, Guest);
    else
      Out += Format.substr(Start, At - Start);  // shown as written; the packer stored no value for it
  }
  return Out;
}

DecodedStatusCode DecodeStatusCode(const StatusCodeRecord& Record, const GuestMemoryReader& Reader) {
  const auto& Data = Record.Data;
  // A record without data is valid and is reported as Other, not as Malformed.
  if (Data.empty()) return {};
  if (Data.size() < StatusDataHeaderSize)
    return Malformed("status code data of " + std::to_string(Data.size()) + " bytes is shorter than its 20-byte header");
  uint16_t HeaderSize = Get16(Data, 0);
  uint16_t Size = Get16(Data, 2);
  if (HeaderSize < StatusDataHeaderSize || HeaderSize > Data.size())
    return Malformed("status code data: HeaderSize " + std::to_string(HeaderSize) + " outside 20.." +
                     std::to_string(Data.size()));
  // The two sizes must account for every byte: 20 + 2 needs exactly 22. Trailing bytes are
  // rejected just like missing ones.
  if (static_cast<size_t>(HeaderSize) + Size != Data.size())
    return Malformed("status code data: HeaderSize " + std::to_string(HeaderSize) + " + Size " + std::to_string(Size) +
                     " differs from the " + std::to_string(Data.size()) + " bytes recorded");
  const Guid DataType = DataTypeOf(Data);
  auto Payload = std::span(Data).subspan(HeaderSize);
  // Type and GUID must agree before a payload is interpreted. A mismatch isn't an error; the
  // record falls through to Other and is shown as hex.
  if ((Record.Type & TypeMask) == DebugCode && DataType == guids::StatusCodeDataTypeDebug)
    return DecodeDebug(Payload, Reader);
  if ((Record.Type & TypeMask) == ErrorCode && Record.Value == AssertionValue && DataType == guids::StatusCodeSpecificData)
    return DecodeAssertion(Payload);
  return {};
}

std::string FormatStatusCode(const StatusCodeRecord& Record, const GuestMemoryReader& Reader) {
  DecodedStatusCode D = DecodeStatusCode(Record, Reader);
  switch (D.Kind) {
    case RecordKind::DebugMessage:
      return "[" + config::DescribeMask(D.ErrorLevel) + "] " + TrimNewlines(D.Text) +
             (D.PackingMismatch ? "  (format uses \",\" or %i, for which the module packs no value)" : "");
    case RecordKind::Assertion:
      return "ASSERT " + D.FileName + "(" + std::to_string(D.LineNumber) + "): " + D.Condition;
    case RecordKind::Malformed:
      return "[malformed " + D.Problem + "]";
    case RecordKind::Other:
      break;
  }
  return FormatOther(Record);
}

namespace {

// Length of the UTF-8 sequence at Text[At] (2 to 4), or 0 when the bytes there
// are not one (a stray continuation byte, an overlong form, a surrogate, a
// code point above U+10FFFF, a sequence cut short).
size_t Utf8SequenceLength(std::string_view Text, size_t At) {
  // Reading past the end yields 0, which is no continuation byte, so a sequence cut short fails
  // the ordinary checks without separate length tests.
  const auto Byte = [&](size_t I) { return At + I < Text.size() ? static_cast<unsigned char>(Text[At + I]) : 0u; };
  const auto Continues = [&](size_t I) { return (Byte(I) & 0xC0) == 0x80; };
  const unsigned Lead = Byte(0);
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (Lead >= 0xC2 && Lead <= 0xDF) return Continues(1) ? 2 : 0;
  if (Lead >= 0xE0 && Lead <= 0xEF) {
    const unsigned Second = Byte(1);
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one from 0xA0 up would
    // encode a surrogate.
    if ((Lead == 0xE0 && Second < 0xA0) || (Lead == 0xED && Second >= 0xA0)) return 0;
    return Continues(1) && Continues(2) ? 3 : 0;
  }
  if (Lead >= 0xF0 && Lead <= 0xF4) {
    const unsigned Second = Byte(1);
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one from 0x90 up would
    // exceed U+10FFFF.
    if ((Lead == 0xF0 && Second < 0x90) || (Lead == 0xF4 && Second >= 0x90)) return 0;
    return Continues(1) && Continues(2) && Continues(3) ? 4 : 0;
  }
  return 0;
}

void AppendEscaped(std::string& Out, unsigned char Byte) {
  char Code[8];
  std::snprintf(Code, sizeof Code, "\\x%02x", Byte);
  Out += Code;
}

}  // namespace

std::string ForTerminal(std::string_view Text, bool KeepNewlines) {
  constexpr unsigned char kDelete = 0x7F;
  constexpr unsigned char kC1Lead = 0xC2;  // U+0080..U+009F, the C1 controls, are C2 80..C2 9F
  constexpr unsigned char kLastC1Second = 0x9F;
  std::string Out;
  for (size_t At = 0; At < Text.size();) {
    const auto C = static_cast<unsigned char>(Text[At]);
    if (C == '\n' || C == '\t') {
      Out += C == '\t' || KeepNewlines ? std::string(1, static_cast<char>(C)) : std::string("\\n");
      ++At;
    } else if (C < 0x20 || C == kDelete) {
      AppendEscaped(Out, C);
      ++At;
    } else if (C < 0x80) {
      Out += static_cast<char>(C);
      ++At;
    } else if (const size_t Length = Utf8SequenceLength(Text, At);
               Length == 0 || (C == kC1Lead && static_cast<unsigned char>(Text[At + 1]) <= kLastC1Second)) {
      // A C1 control is escaped as both its bytes, such as "\xc2\x85". An invalid byte is escaped
      // alone and decoding resumes at the next one, so 0xE2 followed by "A" gives "\xe2A" and
      // keeps the letter.
      for (size_t I = 0; I < std::max<size_t>(Length, 1); ++I) AppendEscaped(Out, static_cast<unsigned char>(Text[At + I]));
      At += std::max<size_t>(Length, 1);
    } else {
      Out.append(Text.substr(At, Length));
      At += Length;
    }
  }
  return Out;
}

std::string FormatErrorLevelHob(uint32_t Mask) {
  return "ErrorLevel HOB: " + Hex32(Mask) + " = " + config::DescribeMask(Mask);
}

std::string StatusName(uint32_t Status) {
  // Find returns null for a value it has no name for, and the hex form is used instead.
  if (const char* Name = status_names::Find(Status)) return Name;
  return Hex32(Status);
}

}  // namespace pei::console

/*
 * Writes whole files through OutputFile and converts efivarfs content and variable names to and
 * from the tool's own types. ParseEfiVar and EncodeEfiVar are inverses for the attributes and
 * data, while EfiVarFileName builds the kind of name that ParseEfiVar takes apart. Names are
 * UTF-16 in memory and UTF-8 in file names, one 16-bit unit at a time.
 */
#include "HostFiles.h"

#include <algorithm>

#include "ByteOrder.h"
#include "InputFile.h"
#include "VariableStore.h"

namespace pei::config {

namespace {

// Bytes of the attributes word in front of the data of an efivarfs file.
constexpr size_t EfiVarAttributesSize = 4;
// "-" and a GUID in registry form end an efivarfs file name.
constexpr size_t EfiVarGuidSuffix = 37;

}  // namespace

void WriteResolvedFile(const std::string& Path, const std::filesystem::path& Resolved, std::span<const uint8_t> Bytes) {
  OutputFile Out(Path, Resolved, /*Resolve=*/false);
  Out.Write(Bytes);
  // Commit must come last: if Write throws, it is not reached and the new bytes are not put in
  // place.
  Out.Commit();
}

void WriteFileBytes(const std::string& Path, std::span<const uint8_t> Bytes) {
  OutputFile Out(Path, Path);
  Out.Write(Bytes);
  Out.Commit();
}

EfiVarFile ParseEfiVar(std::span<const uint8_t> Bytes, const std::string& Path) {
  // Get32 needs four bytes, so shorter input is refused first. A file of exactly four bytes is
  // accepted and has empty Data.
  if (Bytes.size() < EfiVarAttributesSize)
    throw InputError(Path + ": offset 0: efivarfs file of " + std::to_string(Bytes.size()) +
                     " bytes lacks its 4-byte attributes word");
  EfiVarFile Var;
  Var.Attributes = Get32(Bytes, 0);
  Var.Data.assign(Bytes.begin() + EfiVarAttributesSize, Bytes.end());
  // These defaults stand unless the file name holds a GUID that parses; name, GUID and NamedByFile
  // then change together.
  Var.Name = DebugMessageConfigName;
  Var.VendorGuid = guids::DebugMessageConfig;

  std::string File = std::filesystem::path(Path).filename().string();
  // Needs at least one character before the dash. For "Foo-" and a 36-character GUID the size is
  // 40, the dash is at 3 and the GUID starts at 4.
  if (File.size() > EfiVarGuidSuffix && File[File.size() - EfiVarGuidSuffix] == '-') {
    auto Parsed = Guid::Parse(std::string_view(File).substr(File.size() - EfiVarGuidSuffix + 1));
    if (Parsed) {
      Var.Name = FromUtf8(std::string_view(File).substr(0, File.size() - EfiVarGuidSuffix));
      Var.VendorGuid = *Parsed;
      Var.NamedByFile = true;
    }
  }
  return Var;
}

std::vector<uint8_t> EncodeEfiVar(uint32_t Attributes, std::span<const uint8_t> Data) {
  std::vector<uint8_t> Out(EfiVarAttributesSize + Data.size());
  Put32(Out, 0, Attributes);
  std::copy(Data.begin(), Data.end(), Out.begin() + EfiVarAttributesSize);
  return Out;
}

std::string EfiVarFileName(const std::u16string& Name, const Guid& VendorGuid) {
  return ToUtf8(Name) + "-" + VendorGuid.ToLowerString();
}

// Encodes one unit in one to three bytes: 0xE9 becomes C3 A9. Surrogates must be caught before the
// three-byte branch, and each half gives its own '?'.
void AppendUtf8(std::string& Out, char16_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | C >> 6);
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C >= 0xD800 && C <= 0xDFFF) {
    Out += '?';
  } else {
    Out += static_cast<char>(0xE0 | C >> 12);
    Out += static_cast<char>(0x80 | (C >> 6 & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

std::string ToUtf8(std::u16string_view Text) {
  std::string Out;
  for (char16_t C : Text) AppendUtf8(Out, C);
  return Out;
}

std::u16string FromUtf8(std::string_view Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    auto B = static_cast<unsigned char>(Text[I]);
    // A byte past the end counts as 0, so a sequence cut short is decoded without reading beyond
    // Text.
    auto Cont = [&](size_t At) { return At < Text.size() ? static_cast<unsigned char>(Text[At]) & 0x3F : 0; };
    if (B < 0x80) {
      Out += static_cast<char16_t>(B);
      I += 1;
    } else if ((B & 0xE0) == 0xC0) {
      Out += static_cast<char16_t>((B & 0x1F) << 6 | Cont(I + 1));
      I += 2;
    } else if ((B & 0xF0) == 0xE0) {
      Out += static_cast<char16_t>((B & 0x0F) << 12 | Cont(I + 1) << 6 | Cont(I + 2));
      I += 3;
    } else {
      Out += u'?';
      I += (B & 0xF8) == 0xF0 ? 4 : 1;
    }
  }
  return Out;
}

}  // namespace pei::config

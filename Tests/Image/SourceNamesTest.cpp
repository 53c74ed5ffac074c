// Names as written in the source, from the decorated names lld-link gives
// the module's symbols (literal names from its map files).
#include <gtest/gtest.h>

#include "Image/SourceNames.h"

namespace pei {
namespace {

// Feeds decorated symbol names to SourceName and compares the whole result with the expected text.
// Each case carries its own test name, so a failure shows which kind of decoration was handled
// differently.
struct NameCase {
  const char* Name;
  const char* Decorated;
  const char* InSource;
};

class SourceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SourceNames, AreTheQualifiedNamesWithoutTypes) {
  EXPECT_EQ(SourceName(GetParam().Decorated), GetParam().InSource);
}

// An anonymous namespace's "?A0xED3B4AE2" becomes "(anonymous namespace)" and its hex digits are
// dropped. "_Foo@8" and "@Foo@8" both lose the leading character and the "@8". "?Broken@@" starts
// like a C++ name but has no type behind it, so it must come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Symbols, SourceNames,
    ::testing::Values(NameCase{"CppFunction", "?AsciiLength@@YAIPBD@Z", "AsciiLength"},
                      NameCase{"CppFunctionReturningBool", "?EFI_ERROR@@YA_NI@Z", "EFI_ERROR"},
                      NameCase{"AnonymousNamespaceFunction", "?ReportMessageRecord@?A0xED3B4AE2@@YAXIPBDAAPAD@Z",
                               "(anonymous namespace)::ReportMessageRecord"},
                      NameCase{"AnonymousNamespaceData", "?kPresetMasks@?A0xAA68FED6@@3QBIB",
                               "(anonymous namespace)::kPresetMasks"},
                      NameCase{"CppData", "?gEfiCallerIdGuid@@3UEFI_GUID@@B", "gEfiCallerIdGuid"},
                      NameCase{"CFunction", "_ErrorLevelPeiEntry", "ErrorLevelPeiEntry"},
                      NameCase{"StdcallFunction", "_Foo@8", "Foo"},
                      NameCase{"FastcallFunction", "@Foo@8", "Foo"},
                      NameCase{"NotAMangling", "?Broken@@", "?Broken@@"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace pei

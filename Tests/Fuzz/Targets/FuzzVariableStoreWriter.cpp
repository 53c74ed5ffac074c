// The variable store writer: any store, any set or delete (with or without a
// reclaim) is either refused or gives a store that parses at the same place,
// with the change made and every other variable as it was; without a reclaim
// nothing outside the store's variables changes and bits are only cleared.
//
// Input: an op byte (bit 0 delete, bit 1 reclaim, bit 2 a variable of the
// store rather than a new one, bits 3-4 the attributes: none given, NV|BS|RT,
// NV|BS, or the next 4 bytes), the index of the store's variable, the data's
// length, 4 attribute bytes, the data, then the dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "ByteOrder.h"
#include "Error.h"
#include "Variables/VariableStoreDump.h"
#include "Variables/VariableStoreWriter.h"

namespace {

using namespace pei;
using namespace pei::vars;

constexpr size_t kPrefix = 7;
constexpr Guid kFuzzVendor = MakeGuid("4D1D8E53-7A0C-4B2F-9E64-2C5B8A9D1F37");

void Require(bool Holds) {
  if (!Holds) std::abort();
}

using Key = std::pair<Guid, std::u16string>;

std::map<Key, Variable> Live(const ParsedVariableStore& Store) {
  std::map<Key, Variable> Out;
  for (const ParsedVariable& V : Store.Variables)
    if (V.Live) Out[{V.VendorGuid, V.Name}] = {V.VendorGuid, V.Name, V.Attributes, V.Data};
  return Out;
}

VariableChange MakeChange(std::span<const uint8_t> Prefix, std::span<const uint8_t> Data, const ParsedVariableStore& Store) {
  VariableChange C;
  const uint8_t Op = Prefix[0];
  C.Kind = Op & 1 ? ChangeKind::Delete : ChangeKind::Set;
  C.Reclaim = Op & 2;
  C.VendorGuid = kFuzzVendor;
  C.Name = u"Fuzz";
  if ((Op & 4) && !Store.Variables.empty()) {
    const ParsedVariable& V = Store.Variables[Prefix[1] % Store.Variables.size()];
    C.VendorGuid = V.VendorGuid;
    C.Name = V.Name;
  }
  switch (Op >> 3 & 3) {
    case 1: C.Attributes = 7; break;
    case 2: C.Attributes = 3; break;
    case 3: C.Attributes = Get32(Prefix, 3); break;
    default: break;
  }
  C.Data.assign(Data.begin(), Data.end());
  return C;
}

void CheckWritten(std::span<const uint8_t> In, const ParsedVariableStore& Before, const VariableChange& C,
                  const WrittenStore& W) {
  Require(W.Dump.size() == In.size());
  const uint64_t Place = Before.InNvFv ? Before.FvOffset : Before.StoreOffset;
  const ParsedVariableStore After = ParseVariableStoreAt(W.Dump, "written", Place);  // throws: a crash
  Require(After.StoreOffset == Before.StoreOffset && After.StoreSize == Before.StoreSize &&
          After.Authenticated == Before.Authenticated);
  auto Want = Live(Before);
  const Key Changed{C.VendorGuid, C.Name};
  if (C.Kind == ChangeKind::Delete) {
    Want.erase(Changed);
  } else if (W.Changed) {
    const auto Old = Want.find(Changed);
    const uint32_t Attributes = C.Attributes.value_or(Old != Want.end() ? Old->second.Attributes : 7);
    Want[Changed] = {C.VendorGuid, C.Name, Attributes, C.Data};
  }
  const auto Got = Live(After);
  Require(Got.size() == Want.size());
  for (const auto& [K, V] : Want) {
    const auto Found = Got.find(K);
    Require(Found != Got.end() && Found->second.Attributes == V.Attributes && Found->second.Data == V.Data);
  }
  // Outside the store's variables every byte as it was; without a reclaim,
  // bits only cleared inside.
  const uint64_t Begin = Before.StoreOffset + 0x1C, End = uint64_t(Before.StoreOffset) + Before.StoreSize;
  for (size_t I = 0; I < In.size(); ++I) {
    if (I < Begin || I >= End) Require(W.Dump[I] == In[I]);
    if (!W.Reclaimed) Require((W.Dump[I] & In[I]) == W.Dump[I]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < kPrefix) return 0;
  const std::span<const uint8_t> Input(Data, Size);
  const auto Prefix = Input.first(kPrefix);
  const size_t DataSize = std::min<size_t>(Prefix[2], Size - kPrefix);
  const auto VariableData = Input.subspan(kPrefix, DataSize);
  const auto Dump = Input.subspan(kPrefix + DataSize);
  ParsedVariableStore Store;
  try {
    Store = ParseVariableStoreImage(Dump, "fuzz");
  } catch (const InputError&) {
    return 0;
  }
  const VariableChange Change = MakeChange(Prefix, VariableData, Store);
  WrittenStore Written;
  try {
    Written = WriteVariable(Dump, Store, Change, "fuzz");
  } catch (const InputError&) {
    return 0;
  }
  CheckWritten(Dump, Store, Change, Written);
  return 0;
}

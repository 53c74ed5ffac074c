// What the platform tests know about the probe PEIM (Tests/Peims), and
// builders of descriptor lists in guest scratch memory.
#pragma once
#include "PlatformFixture.h"

namespace pei::test {

// The GUID HOB the probe's variable-ready notification creates: variable size
// u32, then the first 20 variable bytes.
inline constexpr Guid kProbeHobGuid = MakeGuid("6B1F0D8A-3C2E-4A57-9E41-0C7752AB19D3");
inline constexpr Guid kProbeFileGuid = MakeGuid("5E0A4B36-7C1D-4F28-B3A9-1D6E8F2C4A70");
// Status-code values: ProbeNotifyReport reports kNotifyRan | its NOTIFY flags
// with Instance = the PPI; the variable-ready notification reports
// kVariableRead with Instance = the GetVariable status.
inline constexpr uint32_t kProgressCode = 1;
inline constexpr uint32_t kNotifyRan = 0x03030100;
inline constexpr uint32_t kVariableRead = 0x03030200;

inline constexpr Guid kTestPpiA = MakeGuid("A0A0A0A0-1111-4222-8333-444455556666");
inline constexpr Guid kTestPpiB = MakeGuid("B0B0B0B0-1111-4222-8333-444455556666");

namespace flag {
inline constexpr uint32_t Ppi = 0x10, Callback = 0x20, Dispatch = 0x40, Terminate = 0x80000000;
}

// A one-entry descriptor list {Flags | TERMINATE, &Guid, Third}.
inline uint32_t DescriptorList(Platform& P, uint32_t Flags, const Guid& G, uint32_t Third) {
  const uint32_t D = P.Alloc(12, 4);
  P.Write32(D, Flags | flag::Terminate);
  P.Write32(D + 4, P.AllocGuid(G));
  P.Write32(D + 8, Third);
  return D;
}

inline uint32_t NotifyList(Platform& P, uint32_t Kind, const Guid& G, std::string_view Function = "ProbeNotifyReport") {
  return DescriptorList(P, Kind, G, P.SymbolAddress(Function));
}

inline uint32_t PpiList(Platform& P, const Guid& G, uint32_t Ppi) { return DescriptorList(P, flag::Ppi, G, Ppi); }

// Probe calls through the real services table.
inline uint32_t Install(Platform& P, uint32_t List) { return P.Call("ProbeInstall", {P.PeiServices(), List}).Eax; }
inline uint32_t Notify(Platform& P, uint32_t List) { return P.Call("ProbeNotify", {P.PeiServices(), List}).Eax; }

// Instances of the probe's notification report, in order.
inline std::vector<uint32_t> NotifyReports(const Platform& P, uint32_t Kind) {
  std::vector<uint32_t> Ppis;
  for (const auto& R : P.StatusCodes())
    if (R.Value == (kNotifyRan | Kind)) Ppis.push_back(R.Instance);
  return Ppis;
}

}  // namespace pei::test

// What a run leaves behind, as text, so that two engines (or a fresh and a
// reset platform) can be compared line by line: the statuses and figures of
// every call, the status codes with their bytes, the HOB list, the guest
// writes when recorded, and the guard stop.
#pragma once
#include <functional>
#include <string>

#include "ByteOrder.h"
#include "Emulator/Platform.h"

namespace pei::test {

inline std::string DescribeFigures(const CallFigures& F) {
  return std::to_string(F.Instructions) + " instructions, " + std::to_string(F.StackBytes) + " bytes of stack";
}

inline std::string DescribeBytes(const std::vector<uint8_t>& Bytes) {
  std::string Text;
  for (uint8_t B : Bytes) Text += Hex(B).substr(2) + " ";
  return Text;
}

// Runs Body on P and describes the outcome; a guard stop ends the run and is
// its last line.
inline std::string DescribeRun(Platform& P, const std::function<std::string(Platform&)>& Body) {
  std::string Text;
  try {
    Text = Body(P);
  } catch (const GuestFault& E) {
    Text += "guard: " + std::string(E.what()) + "\n";
  }
  for (const StatusCodeRecord& R : P.StatusCodes())
    Text += "status code " + Hex32(R.Type) + " " + Hex32(R.Value) + " at " + Hex32(R.DataAddress) + ": " +
            DescribeBytes(R.Data) + "\n";
  for (const Hob& H : P.Hobs())
    Text += "HOB " + Hex32(H.Address) + " type " + Hex(H.Type) + " length " + Hex(H.Length) + ": " +
            DescribeBytes(H.Bytes) + "\n";
  for (const NotificationRun& N : P.NotificationLog())
    Text += "notification " + Hex32(N.Function) + " status " + Hex32(N.Status) + ", " + DescribeFigures(N.Figures) + "\n";
  if (P.Current().RecordWrites)
    for (const GuestWrite& W : P.GuestWrites())
      Text += "write " + Hex32(W.Address) + " size " + std::to_string(W.Size) + " by " + Hex32(W.Pc) + "\n";
  return Text;
}

inline std::string DescribeDispatch(Platform& P) {
  return DescribeRun(P, [](Platform& Q) {
    const DispatchResult R = Q.Dispatch();
    std::string Text;
    for (const PeimRun& Peim : R.Peims)
      Text += "entry " + Peim.Name + " status " + Hex32(Peim.EntryStatus) + ", " + DescribeFigures(Peim.Entry) + "\n";
    return Text;
  });
}

inline std::string DescribeCall(Platform& P, const std::string& Function, const std::vector<uint32_t>& Args) {
  return DescribeRun(P, [&](Platform& Q) {
    const CallResult R = Q.Call(Function, Args);
    return Function + " returned " + Hex32(R.Eax) + ", " + DescribeFigures(R.Figures) + "\n";
  });
}

}  // namespace pei::test

// Boots a flash image of our firmware on QEMU's PC, with TCG or KVM, and
// keeps what the serial console showed and QEMU's exit status; shared by
// the boot tests. Needs QEMU_SYSTEM_I386 defined (the build gives it).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ToolRunner.h"

namespace pei::testing {

// QEMU's exit statuses for the values our firmware writes to isa-debug-exit.
inline constexpr int kPeiComplete = (0x10 << 1) | 1;
inline constexpr int kException = (0x11 << 1) | 1;
inline constexpr int kCoreFailure = (0x12 << 1) | 1;

inline constexpr int kBootSeconds = 120;  // KVM on these hosts emulates every instruction

enum class Accel { Tcg, Kvm };

inline bool KvmUsable() {
  const int Fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (Fd < 0) return false;
  close(Fd);
  return true;
}

inline std::string AccelName(Accel A) { return A == Accel::Tcg ? "Tcg" : "Kvm"; }

// Marks the test skipped where the accelerator cannot be used (the caller
// returns: GTEST_SKIP here only leaves this function).
inline void SkipWithoutAccel(Accel A) {
  if (A == Accel::Kvm && !KvmUsable()) GTEST_SKIP() << "skipped: /dev/kvm does not open here";
}

struct Boot {
  int ExitCode = -1;
  std::string Serial;  // with "\r\n" turned into "\n"
};

// Exit device: QEMU's isa-debug-exit, through which the firmware ends the
// boot; without it the firmware halts and only the timeout ends QEMU.
inline Boot BootOnQemu(const std::string& Image, Accel A, bool ExitDevice = true, int Seconds = kBootSeconds) {
  const std::string Out = ::testing::TempDir() + Scratch("serial.txt");
  std::string Command = "timeout " + std::to_string(Seconds) + " '" QEMU_SYSTEM_I386 "'" +
                        " -M pc -m 64 -no-reboot -nodefaults -display none -monitor none -net none -serial stdio" +
                        (ExitDevice ? " -device isa-debug-exit,iobase=0xf4,iosize=0x04" : "") + " -bios '" + Image +
                        "'" + (A == Accel::Kvm ? " -accel kvm -cpu host" : " -accel tcg") + " >'" + Out +
                        "' 2>&1 </dev/null";
  const int Status = std::system(Command.c_str());
  Boot B;
  B.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  for (char C : ReadText(Out))
    if (C != '\r') B.Serial += C;
  std::filesystem::remove(Out);
  return B;
}

inline std::vector<uint8_t> ReadBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

inline void WriteBytes(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

}  // namespace pei::testing

// Boots a flash image of our firmware on QEMU's PC, with TCG or KVM, and
// keeps what the serial console showed and QEMU's exit status; shared by
// the boot tests. Needs QEMU_SYSTEM_I386 defined (the build gives it).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

inline bool AccelUsable(Accel A) { return A == Accel::Tcg || KvmUsable(); }

// Skips the test it stands in where the accelerator cannot be used. A macro:
// GTEST_SKIP returns from the function it is written in.
#define SKIP_WITHOUT_ACCEL(A) \
  if (!::pei::testing::AccelUsable(A)) GTEST_SKIP() << "skipped: /dev/kvm does not open here"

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

// The NV-storage region at the bottom of the flash: 64 KiB.
inline constexpr size_t kNvRegionSize = 0x10000;

inline std::vector<uint8_t> ReadBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

inline void WriteBytes(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
}

// Puts Region (at most the NV-storage region, erased behind it) at the
// bottom of the flash image Flash.
inline void PutNvRegion(const std::string& Flash, std::vector<uint8_t> Region) {
  ASSERT_LE(Region.size(), kNvRegionSize);
  Region.resize(kNvRegionSize, 0xFF);
  auto Bytes = ReadBytes(Flash);
  ASSERT_GE(Bytes.size(), kNvRegionSize);
  std::copy(Region.begin(), Region.end(), Bytes.begin());
  WriteBytes(Flash, Bytes);
}

// The error-level HOB line's part that does not depend on where the HOB
// list lies: "GUID_EXTENSION length 0x0020 GUID 091AAE73-...: 4f 00 00 88 ...",
// from the serial console and from `pei-emu run --json`.
inline constexpr const char* kErrorLevelHobGuid = "091AAE73-6D75-479E-8D16-8E38D8C858C6";

inline std::vector<std::string> ErrorLevelHobLines(const std::string& Text) {
  std::vector<std::string> Lines;
  for (size_t At = Text.find("GUID_EXTENSION length"); At != std::string::npos;
       At = Text.find("GUID_EXTENSION length", At + 1)) {
    const std::string Line = Text.substr(At, Text.find('\n', At) - At);
    if (Line.find(std::string("GUID ") + kErrorLevelHobGuid) != std::string::npos) Lines.push_back(Line);
  }
  return Lines;
}

inline std::vector<std::string> ErrorLevelHobLines(const nlohmann::json& Run) {
  std::vector<std::string> Lines;
  for (const nlohmann::json& H : Run["hobs"]) {
    if (H["guid"] != kErrorLevelHobGuid) continue;
    char Head[64];
    std::snprintf(Head, sizeof Head, "GUID_EXTENSION length 0x%04X GUID ", H["length"].get<unsigned>());
    Lines.push_back(Head + H["guid"].get<std::string>() + ": " + H["payload"].get<std::string>());
  }
  return Lines;
}

}  // namespace pei::testing

// Inside the emulated processor: the engine's error check and the hook that
// counts and guards single instructions, shared by GuestCpu.cpp (the hooks of
// the mode) and the files of its other parts (the blocks hook their
// instructions one by one, every part calls the engine).
#pragma once
#include <unicorn/unicorn.h>

#include <cstdint>

namespace pei {

// Every Unicorn call goes through here: an engine error is a fault of the
// host side, never silently dropped (inside a callback, the bridge makes it a
// guard stop).
void CheckEngine(uc_err Error, const char* What);

// The engine's code hook: each instruction to GuestCpu::OnCode.
void CodeHook(uc_engine*, uint64_t Address, uint32_t Size, void* User);

}  // namespace pei

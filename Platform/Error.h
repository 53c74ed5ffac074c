// Errors of the host side. InputError is a bad input (image, volume, variable
// store, record, flag): the tool prints its one line and exits with status 2.
// GuestFault is the module misbehaving inside the emulator (a guard fired).
#pragma once
#include <stdexcept>
#include <string>

namespace pei {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct GuestFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace pei

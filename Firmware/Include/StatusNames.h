// The names of EFI_STATUS values as consoles print them (a %r conversion):
// one table for our firmware's listener and the host tool's, so both show a
// status alike. Plain constants only, so that host code and freestanding
// firmware code include the same file.
#pragma once

namespace status_names {

// Warnings, indexed by the value.
inline constexpr const char* kWarnings[] = {
    "EFI_SUCCESS",
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
    "EFI_WARN_STALE_DATA",
};

// Errors, indexed by the value without its error bit; a null entry is a
// value without a name.
inline constexpr const char* kErrors[] = {
    nullptr,
    "EFI_LOAD_ERROR",
    "EFI_INVALID_PARAMETER",
    "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",
    "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",
    "EFI_TIMEOUT",
    "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",
    "EFI_ABORTED",
    "EFI_ICMP_ERROR",
    "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION",
    "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",
    nullptr,
    nullptr,
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
    "EFI_COMPROMISED_DATA",
    "EFI_IP_ADDRESS_CONFLICT",
    "EFI_HTTP_ERROR",
};

inline constexpr unsigned kErrorBit = 0x80000000u;
// PI's status-code service without a listener yet.
inline constexpr unsigned kNotAvailableYet = 0xA0000002u;
inline constexpr const char* kNotAvailableYetName = "EFI_NOT_AVAILABLE_YET";

inline constexpr unsigned kWarningCount = sizeof(kWarnings) / sizeof(kWarnings[0]);
inline constexpr unsigned kErrorCount = sizeof(kErrors) / sizeof(kErrors[0]);

// The name of Status, or a null pointer for a value without one.
constexpr const char* Find(unsigned Status) {
  if (Status < kWarningCount) return kWarnings[Status];
  if (Status == kNotAvailableYet) return kNotAvailableYetName;
  if ((Status & kErrorBit) != 0 && (Status & ~kErrorBit) < kErrorCount) return kErrors[Status & ~kErrorBit];
  return nullptr;
}

}  // namespace status_names

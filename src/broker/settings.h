// Where the broker is, as every command reads it: the address handed to nodes, the fingerprint
// of the certificate the broker presents (computed from the certificate on disk, never
// configured), and the management interface.
#pragma once

#include <string>

#include "base/error.h"

namespace vesk::broker {

inline const Error ErrNotConfigured = Error::fixed("this control plane has not been told about its broker");

inline constexpr const char* kAddressVariable = "VESK_BROKER_ADDRESS";
inline constexpr const char* kCertificateVariable = "VESK_BROKER_CERTIFICATE";
inline constexpr const char* kManagementVariable = "VESK_BROKER_MANAGEMENT";

// The broker as nodes are told about it.
struct Broker {
  std::string Address;
  std::string Fingerprint;
};

// The broker from VESK_BROKER_ADDRESS (placed) and VESK_BROKER_CERTIFICATE (a path, from the
// environment only). Neither set: ErrNotConfigured; one without the other: an error saying
// both belong together.
Result<Broker> FromEnvironment();

// "sha256:" and the lower-case hex SHA-256 of the DER bytes of the certificate in the first PEM
// block of the file at path.
Result<std::string> FingerprintOf(const std::string& path);

// The broker's management interface: its base URL, with the user and password it may carry.
struct Management {
  std::string URL;
};

// The management interface from VESK_BROKER_MANAGEMENT (placed). Unset: ErrNotConfigured; not a
// URL with a host: "<variable> is not a usable URL".
Result<Management> ManagementFromEnvironment();

}  // namespace vesk::broker

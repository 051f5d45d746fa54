// The client side of the broker. Where it is, as every command reads it: the address handed to
// nodes, the fingerprint of the certificate the broker presents (computed from the certificate
// on disk, never configured), and the management interface.
#pragma once

#include <string>

#include "base/error.h"
#include "broker/broker.h"

namespace vesk::broker {

// The broker from VESK_BROKER_ADDRESS (placed) and VESK_BROKER_CERTIFICATE (a path, from the
// environment only). Neither set: ErrNotConfigured; one without the other: an error saying
// both belong together.
Result<Broker> FromEnvironment();

// "sha256:" and the lower-case hex SHA-256 of the DER bytes of the certificate in the first PEM
// block of the file at path.
Result<std::string> FingerprintOf(const std::string& path);

// The management interface from VESK_BROKER_MANAGEMENT (placed). Unset: ErrNotConfigured; not a
// URL with a host: "<variable> is not a usable URL".
Result<Management> ManagementFromEnvironment();

}  // namespace vesk::broker

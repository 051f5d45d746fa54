// What the control plane knows of its broker, as plain values, and the pure rules about them.
// Nothing here reads the environment or a file, or calls a crypto library: principals and
// permissions join this part; the settings and clients live in the client part (settings.h).
#pragma once

#include <string>
#include <string_view>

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

// The broker's management interface: its base URL, with the user and password it may carry.
struct Management {
  std::string URL;
};

// Whether url has a scheme, "://", and an authority whose host (after any user information)
// is not empty.
bool UsableURL(std::string_view url);

}  // namespace vesk::broker

namespace vesk::broker {

inline constexpr const char* kAMQPVariable = "VESK_BROKER_AMQP";
inline constexpr const char* kNATSVariable = "VESK_BUS_NATS";

// The credential in a bus address: the user information is what precedes the last "@" after
// any scheme and "://", split at the first ":"; the bare address is the scheme and "://" (if
// any) followed by the part after the "@". Without "@", no credential and the address as it is.
struct Credential {
  std::string User;
  std::string Password;
  std::string Bare;
};
Credential CredentialIn(std::string_view address);
// The bare address, with "nats://" in front when it has no scheme.
std::string BareAddress(std::string_view address);

// Refuses a control plane told about both buses at once.
Status MustBeOneBus(std::string_view current, std::string_view next);

}  // namespace vesk::broker

// The vesk's certificate authority as pure functions: making its self-signed certificate over an
// Ed25519 key, certifying a node's serving key for a name, and deciding whether a certificate
// kept from before still stands. The time and the serial numbers come from the caller, so the
// same inputs give byte-identical certificates.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vesk::identity {

// Certificates are valid from an hour before they are made...
inline constexpr std::chrono::hours kBackdated{1};
// ...for ten years...
inline constexpr std::chrono::hours kValidFor{87600};
// ...and a kept one is replaced once no more than a year of it is left.
inline constexpr std::chrono::hours kKeptWhileMoreThan{8760};

// The authority: its certificate (PEM) and its Ed25519 private key (64 bytes: seed, then
// public half). The private key is a secret: the holder wipes it (secrets::wipe) when done.
struct Authority {
  std::string Certificate;
  std::string Private;
};

// What a certificate says, as far as this system reads it.
struct CertificateFacts {
  std::string CommonName;             // the subject's common name
  std::vector<std::string> DNSNames;  // the DNS names it is for, in order
  std::string PublicKey;              // the raw 32-byte Ed25519 key; empty for another kind
  TimePoint NotBefore{};
  TimePoint NotAfter{};
  bool IsAuthority = false;  // basic constraints say it is a certificate authority
  std::string Serial;        // the serial number in lower-case hex
};

// A serial number drawn uniformly below 2^128: 16 random bytes, big-endian.
Result<std::string> RandomSerial();

// The authority's self-signed certificate (PEM, "CERTIFICATE"): common name "the vesk", valid
// from now - 1h to now + 87600h, a certificate authority that may certify no other authority,
// for certificate and CRL signing. privateKey is 64 bytes; serial is 1 to 20 bytes, big-endian.
Result<std::string> MakeAuthorityCertificate(std::string_view privateKey, std::string_view serial, TimePoint now);

// A new authority: a new Ed25519 key, a random serial, and its certificate made at now.
Result<Authority> NewAuthority(TimePoint now);

// The authority's private key from its stored text (standard base64 of 64 bytes); anything
// else fails with "the vesk's authority key is unusable".
Result<std::string> DecodeAuthorityKey(std::string_view text);

// The 32-byte serving key a node presented as standard base64; anything else fails with
// "<node> presented something that is not a serving key".
Result<std::string> DecodeServingKey(std::string_view node, std::string_view text);

// A certificate (PEM) for name over the raw 32-byte Ed25519 serving key, issued by the
// authority: common name and only DNS name `name`, valid from now - 1h to now + 87600h, for
// digital signatures, server and client authentication. Fails with "the vesk's authority is
// not a certificate" or "the vesk's authority key is unusable" when the authority is damaged
// (its key not 64 bytes, its halves or its certificate not matching).
Result<std::string> IssueCertificate(const Authority& authority, std::string_view name, std::string_view servingKey,
                                     std::string_view serial, TimePoint now);

// IssueCertificate for a serving key text as a node presented it (DecodeServingKey, with node
// in its message), under a random serial.
Result<std::string> CertifyServingKey(const Authority& authority, std::string_view node, std::string_view name,
                                      std::string_view servingKey, TimePoint now);

// Reads the first PEM block of text as an X.509 certificate. Fails with "the vesk's authority
// is not a certificate" when there is no PEM block, the block is not a CERTIFICATE, or its
// bytes are not one.
Result<CertificateFacts> ReadCertificate(std::string_view pem);

// Whether a certificate kept for a serving key still stands at now: it is a certificate, it
// names exactly one DNS name and that is `name`, its key is the Ed25519 key servingKey (32
// raw bytes), and more than 8760 hours of its validity are left. Text with no PEM block at all
// fails with "the vesk's authority is not a certificate"; a PEM block that is not such a
// certificate does not stand.
Result<bool> StillStands(std::string_view pem, std::string_view name, std::string_view servingKey, TimePoint now);

}  // namespace vesk::identity

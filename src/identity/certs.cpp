/*
 * Makes the vesk's own certificate authority and issues, reads and checks the certificates signed
 * by it, all with Ed25519 keys. NewAuthority() creates a key and a self-signed certificate;
 * CertifyServingKey() decodes a machine's public key and has IssueCertificate() sign a certificate
 * for it; StillStands() tells whether an issued one can be kept. Certificates travel as PEM text
 * and are parsed afresh on each call, so no state is kept between calls except OpenSSL's error
 * queue, which is cleared so that a reported reason belongs to the current failure.
 */
#include "identity/certs.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>
#include <memory>

#include "secrets/codec.h"
#include "secrets/signing.h"

namespace vesk::identity {

namespace {

// The length of the seed, of the public half and of a raw Ed25519 public key alike.
constexpr std::size_t kKeyBytes = 32;
// The seed followed by the public half, 32 + 32 bytes.
constexpr std::size_t kPrivateBytes = 64;
constexpr std::string_view kNotACertificate = "the vesk's authority is not a certificate";
constexpr std::string_view kKeyUnusable = "the vesk's authority key is unusable";

// The free function is part of the type, so a smart pointer built on this carries no extra data.
// It must return void, which is why BIO_free_all is used below and not BIO_free, which returns an
// int.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Freer<T, F>>;

using X509Ptr = Owned<X509, X509_free>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using BigPtr = Owned<BIGNUM, BN_free>;
using ExtPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using NamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using ConstraintsPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;

// OPENSSL_free is a macro and cannot be a template argument, hence these two small functions.
void freeOpenSSL(char* p) { OPENSSL_free(p); }
void freeBytes(unsigned char* p) { OPENSSL_free(p); }
using CharPtr = Owned<char, freeOpenSSL>;
using BytesPtr = Owned<unsigned char, freeBytes>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The library's reason for the last failure, drained from its queue.
std::string reason() {
  // This takes the oldest entry of the queue, which is why the functions that make certificates
  // empty the queue before they start. The entries after it are dropped below.
  unsigned long code = ERR_get_error();
  std::string text = "the certificate library failed";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

// Call this right after the OpenSSL call that failed, before anything else clears or adds to the
// error queue.
Error cannot(std::string_view what) { return errorf("cannot {}: {}", what, reason()); }

// Rounds down to a whole second, also for times before 1970, because certificate times are set
// here from a time_t.
std::time_t seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

Result<TimePoint> timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test is needed because ASN1_TIME_to_tm fills in the current time when given null,
  // which would pass for a real date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return fail("its validity is not a time");
  // The parsed fields are in UTC; mktime would read them as local time and shift the result.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The Ed25519 key of a 64-byte private key (seed, then public half), refusing one whose halves
// do not belong together.
Result<KeyPtr> signingKey(std::string_view privateKey) {
  if (privateKey.size() != kPrivateBytes) return fail(std::string(kKeyUnusable));
  // OpenSSL takes only the seed, the first 32 bytes, and derives the public half from it. That
  // derived half is compared below with the one stored in the last 32 bytes.
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(privateKey), kKeyBytes));
  if (!key) {
    ERR_clear_error();
    return fail(std::string(kKeyUnusable));
  }
  std::string pub(kKeyBytes, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kKeyBytes || !secrets::sameBytes(pub, privateKey.substr(kKeyBytes))) {
    ERR_clear_error();
    return fail(std::string(kKeyUnusable));
  }
  return key;
}

// The callers' set-name functions copy the name, so it may be freed when its owner goes out of
// scope.
Result<NamePtr> commonName(std::string_view cn) {
  NamePtr name(X509_NAME_new());
  // Added as a UTF8String directly, so a long name is not cut to the 64 characters a common
  // name is otherwise held to.
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, bytesOf(cn),
                                          static_cast<int>(cn.size()), -1, 0) != 1) {
    return fail(cannot("name the certificate"));
  }
  return name;
}

// Reads the bytes as one unsigned big-endian number, so 01 00 is 256 and leading zero bytes leave
// no trace. The number is written straight into the certificate's own serial field.
Status setSerial(X509* x, std::string_view serial) {
  if (serial.empty() || serial.size() > 20) {
    return fail(errorf("a serial number is 1 to 20 bytes and this is {}", serial.size()));
  }
  BigPtr bn(BN_bin2bn(bytesOf(serial), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) == nullptr) {
    return fail(cannot("set the serial number"));
  }
  return {};
}

// The start lies before now, so a machine whose clock is slightly behind does not find the
// certificate not yet valid.
Status setValidity(X509* x, TimePoint now) {
  if (ASN1_TIME_set(X509_getm_notBefore(x), seconds(now - kBackdated)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), seconds(now + kValidFor)) == nullptr) {
    return fail(cannot("set the validity"));
  }
  return {};
}

// The value is read as OpenSSL configuration text, where commas are syntax, so pass fixed strings
// only; names go through addDNSName(). "hash" needs the subject's public key and "keyid" the
// issuer's key identifier, so both must be in place before the call. The extension is copied into
// the certificate and the local one freed.
Status addExtension(X509* subject, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(subject, ext.get(), -1) != 1) {
    return fail(cannot("add a certificate extension"));
  }
  return {};
}

Status addDNSName(X509* x, std::string_view dns) {
  // Built as a value rather than from configuration text, so no character of the name is read
  // as syntax.
  NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gen = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  // Nothing owns gen or ia5 yet, so each is freed by hand on failure; the free functions accept
  // null.
  if (!names || gen == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
    GENERAL_NAME_free(gen);
    ASN1_IA5STRING_free(ia5);
    return fail(cannot("name the certificate"));
  }
  // From here gen owns ia5, and freeing gen frees both.
  GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
  // A successful push hands gen to names; after a failed one it is still ours to free.
  if (sk_GENERAL_NAME_push(names.get(), gen) == 0) {
    GENERAL_NAME_free(gen);
    return fail(cannot("name the certificate"));
  }
  // Encodes a copy, so names is still freed here. The default mode fails if the certificate
  // already has this extension.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(cannot("name the certificate"));
  }
  return {};
}

Result<std::string> pemOf(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return fail(cannot("encode the certificate"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and go away with it, so they are copied out before it is freed.
  return std::string(data, static_cast<std::size_t>(len));
}

// StillStands() depends on the difference: text with no PEM block is an error to it, while a block
// that is no certificate only means the answer is no.
enum class Pem { missing, notCertificate };

// The certificate in the first PEM block of text, or why there is none.
std::expected<X509Ptr, Pem> firstCertificate(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Null at the start, so that the owners below hold something they can be destroyed with even
  // when the read fails.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &len) : 0;
  CharPtr nameOwned(name), headerOwned(header);
  BytesPtr dataOwned(data);
  // Text without a PEM block leaves an error in the queue, which a later cannot() would otherwise
  // report as its own reason.
  ERR_clear_error();
  if (ok != 1) return std::unexpected(Pem::missing);
  if (std::string_view(name) != "CERTIFICATE") return std::unexpected(Pem::notCertificate);
  // d2i_X509 moves the pointer it is given, so it gets a copy and data keeps the start of the
  // buffer. Afterwards p must be exactly at the end; bytes left over after the certificate make it
  // refused.
  const unsigned char* p = data;
  X509Ptr x(d2i_X509(nullptr, &p, len));
  ERR_clear_error();
  if (!x || p != data + len) return std::unexpected(Pem::notCertificate);
  return x;
}

// Reads what is there and leaves a field at its default when the certificate lacks it or it cannot
// be read, so this function itself does not fail. It verifies no signature.
CertificateFacts factsOf(X509* x) {
  CertificateFacts f;
  const X509_NAME* subject = X509_get_subject_name(x);
  // Starting from -1 finds the first common name; later ones are ignored.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    f.CommonName.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                        static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names.get(), i);
    // Addresses, mail names and other kinds of alternative name are passed over.
    if (gen->type != GEN_DNS) continue;
    const ASN1_STRING* s = gen->d.dNSName;
    f.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                            static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  // The key is borrowed from the certificate and must not be freed. Any other kind of key leaves
  // PublicKey empty, which StillStands() takes as no match.
  if (EVP_PKEY* key = X509_get0_pubkey(x); key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
    std::string pub(kKeyBytes, '\0');
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) == 1 && len == kKeyBytes) {
      f.PublicKey = std::move(pub);
    }
  }
  if (auto t = timeOf(X509_get0_notBefore(x))) f.NotBefore = *t;
  if (auto t = timeOf(X509_get0_notAfter(x))) f.NotAfter = *t;
  ConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr)));
  // False both when the extension is absent and when it says the certificate is no authority.
  f.IsAuthority = bc && bc->ca != 0;
  // Lower-case hex with two digits to a byte: a serial of 256 reads "0100".
  if (BigPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr)); bn) {
    if (CharPtr h(BN_bn2hex(bn.get())); h) {
      for (const char* c = h.get(); *c != '\0'; ++c) {
        f.Serial += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
      }
    }
  }
  ERR_clear_error();
  return f;
}

}  // namespace

// 16 random bytes, within the 20 that setSerial() allows.
Result<std::string> RandomSerial() { return secrets::randomBytes(16); }

// Self-signed: the subject is also the issuer, and the key that signs is the one certified. The
// public key must be set before the "hash" extension, and signing comes last because the signature
// covers all that was set before it.
Result<std::string> MakeAuthorityCertificate(std::string_view privateKey, std::string_view serial, TimePoint now) {
  ERR_clear_error();
  VESK_ASSIGN_OR_RETURN(KeyPtr key, signingKey(privateKey));
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(cannot("make a certificate"));
  VESK_TRY(setSerial(x.get(), serial));
  VESK_TRY(setValidity(x.get(), now));
  VESK_ASSIGN_OR_RETURN(NamePtr name, commonName("the vesk"));
  if (X509_set_subject_name(x.get(), name.get()) != 1 || X509_set_issuer_name(x.get(), name.get()) != 1 ||
      X509_set_pubkey(x.get(), key.get()) != 1) {
    return fail(cannot("make a certificate"));
  }
  // A path length of 0 lets this authority sign end certificates but no further authority beneath
  // it.
  VESK_TRY(addExtension(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  VESK_TRY(addExtension(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  VESK_TRY(addExtension(x.get(), x.get(), NID_subject_key_identifier, "hash"));
  // Ed25519 takes no separate digest, so the digest must be null. Success is the signature's size,
  // not 1, hence the test for zero or less.
  if (X509_sign(x.get(), key.get(), nullptr) <= 0) return fail(cannot("sign the certificate"));
  return pemOf(x.get());
}

// The certificate is made from the very key stored beside it, which is the match
// IssueCertificate() insists on later.
Result<Authority> NewAuthority(TimePoint now) {
  auto pair = secrets::MakeSigningPair();
  if (!pair) return fail(wrap(pair.error(), "cannot generate the authority's key"));
  Authority authority;
  authority.Private = std::move(pair->Private);
  VESK_ASSIGN_OR_RETURN(std::string serial, RandomSerial());
  auto pem = MakeAuthorityCertificate(authority.Private, serial, now);
  if (!pem) {
    secrets::wipe(authority.Private);
    return fail(pem.error());
  }
  authority.Certificate = std::move(*pem);
  return authority;
}

Result<std::string> DecodeAuthorityKey(std::string_view text) {
  auto key = secrets::fromBase64(text);
  if (!key) return fail(std::string(kKeyUnusable));
  // Only the length is checked here; whether the two halves belong together is found out by
  // signingKey() when the key is used. A key of the wrong length is wiped before it is refused.
  if (key->size() != kPrivateBytes) {
    secrets::wipe(*key);
    return fail(std::string(kKeyUnusable));
  }
  return key;
}

// The node's name serves only the error message. The result is the raw 32 bytes that
// IssueCertificate() and StillStands() expect, not the base64 text.
Result<std::string> DecodeServingKey(std::string_view node, std::string_view text) {
  auto key = secrets::fromBase64(text);
  if (!key || key->size() != kKeyBytes) {
    return fail(errorf("{} presented something that is not a serving key", node));
  }
  return key;
}

Result<std::string> IssueCertificate(const Authority& authority, std::string_view name, std::string_view servingKey,
                                     std::string_view serial, TimePoint now) {
  ERR_clear_error();
  if (name.empty()) return fail("a certificate needs a name to be for");
  if (servingKey.size() != kKeyBytes) {
    return fail(errorf("a serving key is {} bytes and this is {}", kKeyBytes, servingKey.size()));
  }
  auto issuer = firstCertificate(authority.Certificate);
  if (!issuer) return fail(std::string(kNotACertificate));
  VESK_ASSIGN_OR_RETURN(KeyPtr caKey, signingKey(authority.Private));
  // A key that is not the certificate's would sign certificates that verify against nothing.
  const EVP_PKEY* issuerKey = X509_get0_pubkey(issuer->get());
  if (issuerKey == nullptr || EVP_PKEY_eq(issuerKey, caKey.get()) != 1) {
    ERR_clear_error();
    return fail(std::string(kKeyUnusable));
  }
  // Only the public half is needed to certify a key, so the private one can stay with its holder.
  KeyPtr leafKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(servingKey), kKeyBytes));
  if (!leafKey) return fail(cannot("read the serving key"));
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(cannot("make a certificate"));
  VESK_TRY(setSerial(x.get(), serial));
  VESK_TRY(setValidity(x.get(), now));
  VESK_ASSIGN_OR_RETURN(NamePtr subject, commonName(name));
  // The issuer name is copied from the authority's subject, since verifiers find the issuer by
  // matching the two.
  if (X509_set_subject_name(x.get(), subject.get()) != 1 ||
      X509_set_issuer_name(x.get(), X509_get_subject_name(issuer->get())) != 1 ||
      X509_set_pubkey(x.get(), leafKey.get()) != 1) {
    return fail(cannot("make a certificate"));
  }
  VESK_TRY(addExtension(x.get(), issuer->get(), NID_key_usage, "critical,digitalSignature"));
  // One certificate serves for both ends of a TLS connection, as server and as client.
  VESK_TRY(addExtension(x.get(), issuer->get(), NID_ext_key_usage, "serverAuth,clientAuth"));
  // Host names are checked against this entry rather than the common name, and StillStands() wants
  // it to be the only one.
  VESK_TRY(addDNSName(x.get(), name));
  VESK_TRY(addExtension(x.get(), issuer->get(), NID_subject_key_identifier, "hash"));
  // Takes over the key identifier that MakeAuthorityCertificate() put in the authority's
  // certificate, so issuer and issued can be paired by key.
  VESK_TRY(addExtension(x.get(), issuer->get(), NID_authority_key_identifier, "keyid"));
  if (X509_sign(x.get(), caKey.get(), nullptr) <= 0) return fail(cannot("sign the certificate"));
  return pemOf(x.get());
}

// Here the serving key is base64 text as the node presented it, while IssueCertificate() takes raw
// bytes. Each call draws a new serial, so renewing the same name and key gives a different
// certificate.
Result<std::string> CertifyServingKey(const Authority& authority, std::string_view node, std::string_view name,
                                      std::string_view servingKey, TimePoint now) {
  VESK_ASSIGN_OR_RETURN(std::string key, DecodeServingKey(node, servingKey));
  VESK_ASSIGN_OR_RETURN(std::string serial, RandomSerial());
  return IssueCertificate(authority, name, key, serial, now);
}

Result<CertificateFacts> ReadCertificate(std::string_view pem) {
  auto x = firstCertificate(pem);
  if (!x) return fail(std::string(kNotACertificate));
  return factsOf(x->get());
}

// An error means there was no PEM block to judge; false means the certificate does not fit the
// name, the key or the remaining time. The serving key must be raw bytes, since it is compared
// with the raw key from the certificate.
Result<bool> StillStands(std::string_view pem, std::string_view name, std::string_view servingKey, TimePoint now) {
  auto x = firstCertificate(pem);
  if (!x) {
    if (x.error() == Pem::missing) return fail(std::string(kNotACertificate));
    return false;
  }
  CertificateFacts f = factsOf(x->get());
  // Exactly one DNS name is accepted, so a certificate that lists this name and another does not
  // stand.
  if (f.DNSNames.size() != 1 || f.DNSNames.front() != name) return false;
  if (f.PublicKey.empty() || !secrets::sameBytes(f.PublicKey, servingKey)) return false;
  // Strictly more time than the margin must remain, so exactly the margin is already too little.
  // For an expired certificate the difference is negative.
  return f.NotAfter - now > kKeptWhileMoreThan;
}

}  // namespace vesk::identity

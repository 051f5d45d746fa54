// Bearer tokens and the issuer's key sets, as the command API reads them. Before the first NUL
// byte: a token, read and verified against the fixed keys below; after it: a key set document
// (JWKS), read and then used to verify the token.
#include "auth/jwt.h"
#include "fuzz/harness.h"

namespace {

// An Ed25519 and a P-256 key, public halves only.
constexpr std::string_view kKeys = R"({"keys":[
  {"kty":"OKP","crv":"Ed25519","kid":"ed","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"},
  {"kty":"EC","crv":"P-256","kid":"ec","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
   "y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})";

}  // namespace

VESK_FUZZ_TARGET(jwt) {
  using namespace vesk::auth;
  auto parts = vesk::fuzz::pieces(vesk::fuzz::text(data, size), '\0', 2);
  static const KeySet fixed = KeySet::Parse(kKeys).value_or(KeySet{});
  Expected expected{.Issuer = "https://issuer.example", .Audience = "vesk", .Now = vesk::TimePoint{}};
  (void)readHeader(parts[0]);
  (void)verifyToken(parts[0], fixed, expected);
  if (parts.size() == 2) {
    if (auto keys = KeySet::Parse(parts[1])) (void)verifyToken(parts[0], *keys, expected);
  }
  return 0;
}

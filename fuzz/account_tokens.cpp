// The account session's readers of outside text. The input is used three ways:
//  - as a JSON Web Token payload: `Claims` of "<header>.<base64url(input)>.<signature>"
//    gives the payload's text members as they are (and never fails outward);
//  - as an account service reply: `DecodificarOauth` gives its text members as they are;
//  - as "cuenta.json": a record that decodes encodes to one that decodes the same.
// `Claims` also reads the raw input as a token.
#include <cstdint>

#include "common/json.h"
#include "crypto/crypto.h"
#include "cuenta/cuenta.h"
#include "fuzz_support.h"

using namespace nexadel;
using namespace nexadel::cuenta;

namespace {

// The member's text when it is text, else "".
std::string TextOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void CheckClaims(std::string_view payload) {
  const std::string token = "eyJhbGciOiJSUzI1NiJ9." + crypto::Base64UrlEncode(payload) + ".firma";
  const ClaimsToken claims = Claims(token);
  auto parsed = ParseJson(payload);
  if (!parsed || !parsed->is_object()) {
    FUZZ_CHECK(claims.sub.empty() && claims.exp == 0, token);
    return;
  }
  FUZZ_CHECK(claims.sub == TextOf(*parsed, "sub"), token);
  FUZZ_CHECK(claims.preferred_username == TextOf(*parsed, "preferred_username"), token);
  FUZZ_CHECK(claims.scope == TextOf(*parsed, "scope"), token);
  auto exp = parsed->find("exp");
  if (exp != parsed->end() && exp->is_number_integer() && !exp->is_number_unsigned()) {
    FUZZ_CHECK(claims.exp == exp->get<std::int64_t>(), token);
  }
  auto tenant = parsed->find("tenant");
  if (tenant != parsed->end() && tenant->is_object()) {
    FUZZ_CHECK(claims.tenant.id == TextOf(*tenant, "id") && claims.tenant.kind == TextOf(*tenant, "kind"), token);
  }
}

void CheckOauthReply(std::string_view body) {
  const OauthResp reply = DecodificarOauth(body);
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return;
  const std::string detail(body);
  FUZZ_CHECK(reply.access_token == TextOf(*parsed, "access_token"), detail);
  FUZZ_CHECK(reply.refresh_token == TextOf(*parsed, "refresh_token"), detail);
  FUZZ_CHECK(reply.error == TextOf(*parsed, "error"), detail);
  FUZZ_CHECK(reply.device_code == TextOf(*parsed, "device_code"), detail);
  FUZZ_CHECK(reply.verification_uri_complete == TextOf(*parsed, "verification_uri_complete"), detail);
}

void CheckRecord(std::string_view text) {
  const auto record = DecodificarCredenciales(text);
  if (!record) return;
  const std::string encoded = CodificarCredenciales(*record);
  const auto again = DecodificarCredenciales(encoded);
  FUZZ_CHECK(again.has_value(), encoded);
  FUZZ_CHECK(again->access_token == record->access_token && again->refresh_token == record->refresh_token &&
                 again->expira == record->expira && again->correo == record->correo &&
                 again->tenant == record->tenant && again->scope == record->scope &&
                 again->servidor == record->servidor && again->desde == record->desde,
             encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  (void)Claims(input);
  CheckClaims(input);
  CheckOauthReply(input);
  CheckRecord(input);
  return 0;
}

#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace nexadel::crypto {

// A new RSA private key of `bits` bits from the system's random source, encoded
// as one PEM block of type "RSA PRIVATE KEY" holding the PKCS#1 form.
Result<std::string> NewRsaPrivateKeyPem(int bits);

// The public numbers of an RSA key as unsigned big-endian bytes without leading zeros.
struct RsaPublicNumbers {
  std::string modulus;
  std::string exponent;
};

// Reads the first PEM block of `pem`, whatever its type line says, as a PKCS#1
// RSA private key. kInvalidArgument when there is no PEM block or the block is
// not such a key.
Result<RsaPublicNumbers> RsaPublicNumbersFromPem(std::string_view pem);

}  // namespace nexadel::crypto

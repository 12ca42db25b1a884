/*
 * Makes RSA private keys as PEM text and takes the public numbers back out of such text.
 * NewRsaPrivateKeyPem writes the PKCS#1 form that RsaPublicNumbersFromPem expects. Reading goes
 * from PEM to DER, from DER to a key, and from the key to raw bytes, and the first step that fails
 * hands its error back. OpenSSL results sit in owning pointers with matching deleters, so early
 * returns release them.
 */
#include "crypto/rsa.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace nexadel::crypto {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* context) const { OSSL_DECODER_CTX_free(context); }
};
// For buffers that OpenSSL allocated itself, which must go back through its own allocator and not
// through delete.
struct OpenSslFree {
  void operator()(void* data) const { OPENSSL_free(data); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Result<std::string> BigNumberBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // raw is null going in, which makes OpenSSL allocate the number; it then belongs to this
  // function.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return Fail(ErrorKind::kInternal, "clave RSA sin parámetros");
  std::unique_ptr<BIGNUM, BnFree> number(raw);
  // Sized to the fewest bytes that hold the number, so the big-endian result has no leading zero
  // byte: 65537 comes out as 01 00 01.
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(number.get())), '\0');
  BN_bn2bin(number.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// The DER bytes of the first PEM block, whatever its type.
Result<std::string> FirstPemBlock(std::string_view pem) {
  // The BIO reads from pem in place, so pem must outlive it. As the length is passed, the view
  // needs no terminating zero.
  Bio input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!input) return Fail(ErrorKind::kInternal, "sin memoria");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const int read = PEM_read_bio(input.get(), &name, &header, &data, &length);
  // The buffers are taken over before the result is tested, so both outcomes free them.
  std::unique_ptr<char, OpenSslFree> owned_name(name), owned_header(header);
  std::unique_ptr<unsigned char, OpenSslFree> owned_data(data);
  if (read != 1) return Fail(ErrorKind::kInvalidArgument, "invalid argument");
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

Result<Key> Pkcs1PrivateKey(std::string_view der) {
  EVP_PKEY* raw = nullptr;
  // The decoder keeps the address of raw and stores the key there later, so raw is declared first
  // and outlives it.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) return Fail(ErrorKind::kInternal, "sin decodificador RSA");
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  // OpenSSL lowers left as it reads, so anything but 0 means extra data after the key. raw may
  // then hold a key that nothing owns yet, hence the free, which does nothing on null.
  if (OSSL_DECODER_from_data(decoder.get(), &bytes, &left) != 1 || raw == nullptr || left != 0) {
    EVP_PKEY_free(raw);
    return Fail(ErrorKind::kInvalidArgument, "la clave no es una clave privada RSA PKCS#1");
  }
  return Key(raw);
}

}  // namespace

Result<std::string> NewRsaPrivateKeyPem(int bits) {
  Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return Fail(ErrorKind::kInternal, "no se pudo generar la clave RSA");
  Bio output(BIO_new(BIO_s_mem()));
  if (!output) return Fail(ErrorKind::kInternal, "sin memoria");
  // The traditional call writes PKCS#1, where the plain one would write PKCS#8. Null cipher and
  // password arguments leave the text unencrypted, so the returned string is itself a secret.
  if (PEM_write_bio_PrivateKey_traditional(output.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(ErrorKind::kInternal, "no se pudo codificar la clave RSA");
  }
  char* data = nullptr;
  // data points into memory of the BIO and has no terminating zero, so it is copied by length
  // before output is destroyed.
  const long length = BIO_get_mem_data(output.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Result<RsaPublicNumbers> RsaPublicNumbersFromPem(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return std::unexpected(der.error());
  auto key = Pkcs1PrivateKey(*der);
  if (!key) return std::unexpected(key.error());
  // Only the modulus and exponent are copied out; the key itself is freed on return. Both are raw
  // bytes, so they need encoding before they go into a text format.
  auto modulus = BigNumberBytes(key->get(), OSSL_PKEY_PARAM_RSA_N);
  if (!modulus) return std::unexpected(modulus.error());
  auto exponent = BigNumberBytes(key->get(), OSSL_PKEY_PARAM_RSA_E);
  if (!exponent) return std::unexpected(exponent.error());
  return RsaPublicNumbers{std::move(*modulus), std::move(*exponent)};
}

}  // namespace nexadel::crypto

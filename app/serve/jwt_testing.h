// Test helpers: keys made with OpenSSL, their JWKs, and compact JWS tokens signed with them.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "app/serve/jws.h"
#include "types/json.h"

namespace korvane::serve::testing {

using PKey = std::shared_ptr<EVP_PKEY>;

// EVP_RSA_gen makes a fresh key of the given size with its default public exponent, and the
// shared_ptr frees it.
inline PKey rsa_key(unsigned bits) {
  return PKey(EVP_RSA_gen(bits), EVP_PKEY_free);
}

// A P-256 elliptic-curve key, also freed by the shared_ptr.
inline PKey ec_key() {
  return PKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Reads a key's big-number parameter as minimal big-endian bytes, since BN_num_bytes gives the
// minimal length. It then base64url-encodes them, the form rsa_jwk puts in n and e.
inline std::string bn_b64(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return base64url_encode(bytes);
}

// The public JWK of an RSA key.
inline Json rsa_jwk(EVP_PKEY* key, const std::string& kid) {
  // Only kty, kid, n and e are written; no alg or use member.
  return Json{{"kty", "RSA"},
              {"kid", kid},
              {"n", bn_b64(key, OSSL_PKEY_PARAM_RSA_N)},
              {"e", bn_b64(key, OSSL_PKEY_PARAM_RSA_E)}};
}

inline std::string pem_private(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is passed, so the PEM is unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The memory BIO's buffer is copied into the string before BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem_public(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Signs `input` with `md` (nullptr for Ed25519); `pss` selects RSASSA-PSS padding.
inline std::string sign(EVP_PKEY* key, const EVP_MD* md, const std::string& input,
                        bool pss = false) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it. The padding has to be set after init and before
  // signing.
  EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
  if (pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  size_t len = 0;
  // A first call with a null buffer yields the maximum length. The second writes the signature and
  // updates len to the real size, which resize then applies.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// dump() with no indent gives compact JSON, so a given Json always yields the same segment.
inline std::string b64json(const Json& j) { return base64url_encode(j.dump()); }

// A compact token "header.payload.signature" with an RS256 signature by `key`.
inline std::string rs256_token(EVP_PKEY* key, const Json& header, const Json& payload) {
  // The signing input is the two encoded segments joined by a dot, and the signature covers
  // exactly that string.
  std::string input = b64json(header) + "." + b64json(payload);
  return input + "." + base64url_encode(sign(key, EVP_sha256(), input));
}

}  // namespace korvane::serve::testing

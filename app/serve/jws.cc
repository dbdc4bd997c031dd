/*
 * Implements strict building blocks of compact JWS checking with OpenSSL and the project's JSON
 * type. The base64url coder runs on a 256-entry reverse table built at compile time from the
 * alphabet. The decoder feeds rsa_public_key, which range-checks a JWK's modulus and exponent
 * before building an EVP_PKEY, and verify_rs256 checks a signature under that key.
 * parse_strict_object stands apart, guarding JSON text against repeated member names and deep
 * nesting.
 */
#include "app/serve/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <cstdint>

#include "types/json_duplicate_keys.h"

namespace korvane::serve {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte starts at -1, meaning not in the alphabet, and each alphabet character maps to its
// 6-bit value, so decoding is one lookup per byte.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kTable = make_table();

constexpr int kMaxDepth = 32;

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  // A lone trailing character carries only 6 bits, less than a byte, so a length of 4k+1 is never
  // valid. Lengths of 4k+2 and 4k+3 leave 4 and 2 spare bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int8_t v = kTable[c];
    if (v < 0) return std::nullopt;
    // High bits fall off the 32-bit shift, but only the low bits+8 (at most 14) are ever read, so
    // nothing needed is lost.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero: each text has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // The padded size is reserved as an upper bound; 5 bytes encode to 7 characters here, not 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 leftover bits are shifted up with zero fill into one last character, and no '=' is
  // written. For example, byte 0x66 gives 'Z' then 'g'.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<Json> parse_strict_object(std::string_view text) {
  // A repeated member name or deep nesting stops the parse.
  DuplicateKeyWatch keys;
  bool too_deep = false;
  // Sees every parse event with its depth. From the first event deeper than kMaxDepth it answers
  // false for the rest of the parse, and the flag rejects the result below; otherwise
  // DuplicateKeyWatch's answer is passed through.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (too_deep || depth > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return keys.on_event(event, parsed);
  };
  try {
    // With exceptions allowed, malformed JSON throws and is caught below as nothing.
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (too_deep || keys.found() || !value.is_object()) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<EVP_PKEY> rsa_public_key(std::string_view n_b64, std::string_view e_b64) {
  auto n = base64url_decode(n_b64);
  auto e = base64url_decode(e_b64);
  if (!n || !e) return nullptr;
  // Leading zero bytes are stripped so the size and bit-length checks see the minimal big-endian
  // value. An all-zero modulus or exponent becomes empty and is rejected.
  size_t nz = 0;
  while (nz < n->size() && (*n)[nz] == 0) ++nz;
  size_t ez = 0;
  while (ez < e->size() && (*e)[ez] == 0) ++ez;
  std::string_view nm(n->data() + nz, n->size() - nz);
  std::string_view em(e->data() + ez, e->size() - ez);
  if (em.empty() || em.size() > 8 || nm.empty()) return nullptr;
  int n_bits = static_cast<int>(nm.size()) * 8;
  // Subtracts one per leading zero bit of the top byte, which is nonzero after stripping. For
  // example, 256 bytes with top byte 0x7f give 2047 bits and are refused.
  for (unsigned char top = static_cast<unsigned char>(nm[0]); !(top & 0x80); top <<= 1) --n_bits;
  if (n_bits < 2048 || n_bits > 16384) return nullptr;
  uint64_t e_value = 0;
  // Up to 8 bytes fit exactly in uint64_t; bytes 01 00 01 give 65537.
  for (unsigned char c : em) e_value = (e_value << 8) | c;
  if (e_value < 3 || (e_value & 1) == 0) return nullptr;

  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(nm.data()),
                           static_cast<int>(nm.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(em.data()),
                           static_cast<int>(em.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  // Each step runs only when the previous one succeeded. The free calls below accept null, so
  // whatever was made is released on every path.
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  if (!pkey) return nullptr;
  // The caller owns the key through the shared_ptr, which calls EVP_PKEY_free when the last copy
  // goes.
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

bool verify_rs256(EVP_PKEY* key, std::string_view signing_input, std::string_view signature) {
  // An empty signature is refused before OpenSSL is asked.
  if (!key || signature.empty()) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // The one-shot EVP_DigestVerify hashes signing_input with SHA-256 and checks it under the key's
  // default RSA padding; only a return of 1 counts as valid.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace korvane::serve

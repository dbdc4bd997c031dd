// The pieces of a compact JWS token that OIDC validation needs, each strict: base64url without
// padding or foreign characters, JSON objects without duplicate members, RSA public keys built
// from a JWK's modulus and exponent, and RS256 (RSASSA-PKCS1-v1_5 with SHA-256) verification.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace korvane::serve {

// Decodes base64url text without padding. Nothing for '=', '+', '/', white space or any other
// byte outside the alphabet, a length of 1 mod 4, or unused low bits that are not zero.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// Parses one JSON object; nothing when the text is not JSON, not an object, nests deeper than 32
// levels, or repeats a member name in any object.
std::optional<Json> parse_strict_object(std::string_view text);

// The RSA public key of modulus `n` and exponent `e` (base64url). Nothing when either does not
// decode, the modulus is under 2048 or over 16384 bits, or the exponent is even, below 3 or wider
// than 64 bits.
std::shared_ptr<EVP_PKEY> rsa_public_key(std::string_view n_b64, std::string_view e_b64);

// True when `signature` is a valid RS256 signature of `signing_input` under `key`.
bool verify_rs256(EVP_PKEY* key, std::string_view signing_input, std::string_view signature);

}  // namespace korvane::serve

#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "shared/src/error.h"

// The secrets of one browser sign-in (RFC 7636 PKCE and the OAuth state).
// Every random byte comes from OpenSSL's RAND_bytes.
namespace mirelon_pay::commands::login {

using mirelon_pay_shared::Result;

/// Base64url without padding (RFC 4648 section 5).
std::string base64url(std::span<const unsigned char> bytes);

/// 43 characters of base64url: 32 random bytes (256 bits).
Result<std::string> generate_code_verifier();

/// The S256 challenge: base64url(SHA-256(verifier)), 43 characters.
std::string generate_code_challenge(std::string_view verifier);

/// A random UUID (version 4 form, 36 characters, 122 random bits).
Result<std::string> generate_state();

}  // namespace mirelon_pay::commands::login

#pragma once

#include <string>
#include <string_view>

namespace quorvane::testing {

// What the service does to a payload: cuts the plaintext into pieces of `piece_size` bytes,
// encrypts each to `public_key_pem` with RSA-OAEP (SHA-256, MGF1-SHA-256) and gives the
// base64 text of the joined blocks.
std::string encrypt_chunked_base64(std::string_view public_key_pem, std::string_view plaintext, std::size_t piece_size = 190);

std::string encode_base64(std::string_view bytes);

}  // namespace quorvane::testing

#pragma once
#include <cstddef>

// Base64 (RFC 4648 alphabet, "=" padding) with the receiver's buffer rules.

// Encodes n bytes into out. The encoded length 4 * ceil(n / 3) is stored in *encodedLength
// (when given) first; if outSize is smaller than it the call fails and writes nothing.
// A terminating NUL is written only when outSize exceeds the encoded length.
bool Base64Encode(const unsigned char* in, size_t n, char* out, size_t outSize,
                  size_t* encodedLength = nullptr);

// Decodes the complete groups of four characters of in (a trailing incomplete group is
// ignored; a leading "+ " is skipped; a leading CR fails). Within a group the first two
// characters must be alphabet characters and the last two alphabet characters or "=".
// The output always keeps room for the terminating NUL; the count goes to *decodedCount.
bool Base64Decode(const char* in, size_t length, unsigned char* out, size_t outSize,
                  size_t* decodedCount = nullptr);

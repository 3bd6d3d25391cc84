/*
 * Converts between bytes and base64 text in caller-owned buffers. The encoder turns each three
 * input bytes into four alphabet characters, padding a short last group with "=". The decoder maps
 * characters through ValueOf and fails at the first character outside the alphabet.
 */
#include "smtp/auth/Base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, -1 for anything else (bytes of 128 or more included).
int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool Base64Encode(const unsigned char* in, size_t n, char* out, size_t outSize,
                  size_t* encodedLength) {
    // Four characters per started group of three: n = 4 gives 8, and n = 0 gives 0, which writes
    // nothing.
    const size_t needed = (n + 2) / 3 * 4;
    if (encodedLength) *encodedLength = needed;
    if (!out || outSize < needed) return false;
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        const unsigned b0 = in[i];
        const unsigned b1 = i + 1 < n ? in[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? in[i + 2] : 0;
        out[o++] = kAlphabet[b0 >> 2];
        out[o++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        // When the last group has one byte, the last two characters are "=="; with two bytes, only
        // the last one is.
        out[o++] = i + 1 < n ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
        out[o++] = i + 2 < n ? kAlphabet[b2 & 0x3F] : '=';
    }
    if (outSize > needed) out[needed] = '\0';
    return true;
}

bool Base64Decode(const char* in, size_t length, unsigned char* out, size_t outSize,
                  size_t* decodedCount) {
    if (!out || outSize == 0) return false;
    if (!in) length = 0;
    if (length >= 2 && in[0] == '+' && in[1] == ' ') {
        in += 2;
        length -= 2;
    }
    if (length >= 1 && in[0] == '\r') return false;
    size_t written = 0;
    auto put = [&](unsigned value) {
        out[written++] = static_cast<unsigned char>(value);
        // This returns false once the byte just written fills the last free slot, so the whole
        // decode fails. For example, outSize 4 admits at most three decoded bytes.
        return written < outSize;  // room must stay for the NUL
    };
    for (size_t g = 0; g + 4 <= length; g += 4) {
        const int v0 = ValueOf(in[g]);
        const int v1 = ValueOf(in[g + 1]);
        // "=" is accepted only in the third and fourth places; in the first two places ValueOf
        // gives -1 for it.
        const bool pad2 = in[g + 2] == '=';
        const bool pad3 = in[g + 3] == '=';
        const int v2 = pad2 ? 0 : ValueOf(in[g + 2]);
        const int v3 = pad3 ? 0 : ValueOf(in[g + 3]);
        if (v0 < 0 || v1 < 0 || v2 < 0 || v3 < 0) return false;
        if (!put((v0 << 2) | (v1 >> 4))) return false;
        if (!pad2 && !put(((v1 & 0x0F) << 4) | (v2 >> 2))) return false;
        if (!pad2 && !pad3 && !put(((v2 & 0x03) << 6) | v3)) return false;
    }
    // Every put left a free slot, so written is always below outSize here.
    out[written] = '\0';
    if (decodedCount) *decodedCount = written;
    return true;
}

/*
 * Encodes bytes as one line of base64 with OpenSSL's EVP_EncodeBlock. The buffer holds four
 * characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes.
 */
#include "dkim/DkimBase64.h"

#include <openssl/evp.h>

namespace dkim {

std::string Base64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return out;
}

}  // namespace dkim

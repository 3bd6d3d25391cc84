#pragma once
#include <cstddef>
#include <string>

namespace dkim {

// Base64 without line breaks, as the bh=, b= and p= tags carry it.
std::string Base64(const unsigned char* data, size_t size);

}  // namespace dkim

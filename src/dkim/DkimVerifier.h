#pragma once
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

// Checks a message's first DKIM-Signature against a public key, as a receiver would once it
// has looked up the key's DNS record. The sender never verifies; kova-admin dkim --check
// does, to prove a key of the key table against its published half.
namespace dkim {

// The public key of a record value p= (base64) for k=rsa or k=ed25519; nullptr when it is
// none.
std::shared_ptr<evp_pkey_st> PublicKeyFromRecord(const std::string& p, bool ed25519);

// True when the signature, its body hash and every signed header verify; false with the
// reason in error otherwise.
bool Verify(std::string_view message, evp_pkey_st* publicKey, std::string& error);

}  // namespace dkim

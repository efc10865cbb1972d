// Standard base64 with padding, as a client encodes HTTP Basic credentials. OpenSSL's
// encoder, so that the server's decoder is never checked against an encoder of our own.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace testsupport {

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace testsupport

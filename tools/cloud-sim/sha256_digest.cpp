/*
 * Wraps an OpenSSL digest context that takes bytes piece by piece and is finalised once. The hex
 * text is kept from then on, because a finalised context cannot yield its result again.
 */
#include "sha256_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace nolvo::cloudsim {

struct Sha256Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  std::string hex;
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is released here;
    // freeing null does nothing.
    EVP_MD_CTX_free(state_->ctx);
    throw std::runtime_error("cannot set up SHA-256");
  }
}

Sha256Digest::~Sha256Digest() { EVP_MD_CTX_free(state_->ctx); }

void Sha256Digest::Update(std::string_view bytes) {
  if (state_->finished || bytes.empty()) return;
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256Digest::FinishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  if (state_->finished) return state_->hex;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &length);
  state_->finished = true;
  std::string out;
  // SHA-256 gives 32 bytes, hence 64 characters; byte 0xa5 becomes "a5", high half first.
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  state_->hex = out;
  return out;
}

std::string Sha256Digest::OfHex(std::string_view bytes) {
  Sha256Digest digest;
  digest.Update(bytes);
  return digest.FinishHex();
}

}  // namespace nolvo::cloudsim

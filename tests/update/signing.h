#pragma once
// A publisher's Ed25519 key for tests: the raw public key in base64 and raw signatures.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace corvantis::update::testing {

class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* raw = nullptr;
    if (kctx && EVP_PKEY_keygen_init(kctx) == 1) EVP_PKEY_keygen(kctx, &raw);
    EVP_PKEY_CTX_free(kctx);
    key_.reset(raw);
  }

  // The raw 32-byte public key, base64.
  std::string PublicBase64() const {
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_.get(), pub, &len);
    unsigned char out[64] = {0};
    int n = EVP_EncodeBlock(out, pub, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  }

  // The raw 64-byte signature of data.
  std::string Sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(len);
    return sig;
  }

  // The private key as PEM, as `openssl genpkey` writes it.
  std::string PrivatePEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace corvantis::update::testing

// Signed builds: a checksum from the registry only catches a broken download; a signature made
// with the publisher's key also catches a registry that serves a tampered build.
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "update/internal.h"
#include "update/updater.h"

namespace corvantis::update {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSigBytes = 64;

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = b64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((triple >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(triple & 0xFF);
  }
  return out;
}

}  // namespace

base::Error VerifyEd25519(std::string_view publicKeyBase64, std::string_view data, std::string_view signature) {
  auto key = decodeBase64(base::TrimSpace(publicKeyBase64));
  if (!key) return base::Error::New("public key: not base64");
  if (key->size() != kKeyBytes)
    return base::Err("public key: {} bytes, want {}", key->size(), kKeyBytes);
  if (signature.size() != kSigBytes)
    return base::Err("signature: {} bytes, want {}", signature.size(), kSigBytes);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      EVP_PKEY_free);
  if (!pkey) return base::Error::New("public key: not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return base::Error::New("signature: verifier unavailable");
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (ok != 1) return base::Error::New("signature does not match");
  return {};
}

base::Error Updater::verifySignature(const base::ContextPtr& ctx, const std::string& version,
                                     const std::string& data) {
  auto sig = httpGet(ctx, fileURL(version, Filename(RunningOS(), RunningArch()) + ".sig"), kMaxSmallFileBytes);
  if (!sig) return NewError(ErrSignatureInvalid, "verify signature", sig.error());
  if (auto err = VerifyEd25519(opts_.PublicKey, data, *sig))
    return NewError(ErrSignatureInvalid, "verify signature", err);
  return {};
}

}  // namespace corvantis::update

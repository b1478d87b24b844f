// Signed builds: a checksum from the registry only catches a broken download; a signature made
// with the publisher's key also catches a registry that serves a tampered build.
#include <openssl/evp.h>

#include <limits>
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

// Standard base64 with padding; nullopt for anything else. EVP_DecodeBlock takes "=" for zero
// bits wherever it stands and counts the padding into its output, so both are settled here.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0 || in.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const size_t pad = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  if (in.find('=') < in.size() - pad) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // A shorter result means it skipped blanks at an end, which this form does not allow.
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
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
  auto sig = httpGet(ctx, fileURL(opts_, version, Filename(RunningOS(), RunningArch()) + ".sig"), kMaxSmallFileBytes);
  if (!sig) return NewError(ErrSignatureInvalid, "verify signature", sig.error());
  if (auto err = VerifyEd25519(opts_.PublicKey, data, *sig))
    return NewError(ErrSignatureInvalid, "verify signature", err);
  return {};
}

}  // namespace corvantis::update

// The publisher's key from the configuration and a signature from the registry: any key text and
// signature give a verdict, never a fault; the key's base64 form of any 32 bytes always reads as
// a key, so a refusal is about the signature alone.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvantis::update::VerifyEd25519;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Key text, then the signature; the signed bytes are the input itself.
  const size_t cut = in.empty() ? 0 : static_cast<uint8_t>(in[0]) % (in.size() + 1);
  const std::string_view keyText = in.substr(0, cut);
  const std::string_view sig = in.substr(cut);
  if (auto err = VerifyEd25519(keyText, in, sig)) FUZZ_CHECK(!err.Message().empty());

  if (in.size() >= 32) {
    unsigned char b64[64] = {0};
    const int n = EVP_EncodeBlock(b64, data, 32);
    const std::string key(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
    auto err = VerifyEd25519(key, in, sig);
    if (err) {
      const std::string msg = err.Message();
      // 32 random bytes need not be a point of the curve; every other refusal is the signature's.
      FUZZ_CHECK(msg == "signature does not match" || msg.starts_with("signature: ") ||
                 msg == "public key: not an Ed25519 key");
    }
  }
  return 0;
}

#pragma once
// Self-update from a generic package registry: find the newest published build that carries
// this platform's executable, download and verify it next to the running executable, and swap
// it in at the next start. The updater logs nothing; every failure is returned.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace corvantis::update {

using ErrCode = std::string;

inline const ErrCode ErrCheckFailed = "U1 ErrCheckFailed";
inline const ErrCode ErrUnsupportedOS = "U2 ErrUnsupportedOS";
inline const ErrCode ErrDownloadFailed = "U3 ErrDownloadFailed";
inline const ErrCode ErrChecksumMismatch = "U4 ErrChecksumMismatch";
inline const ErrCode ErrSwapFailed = "U5 ErrSwapFailed";
// A signed build's signature is missing, malformed or does not match the configured key.
inline const ErrCode ErrSignatureInvalid = "U6 ErrSignatureInvalid";

// The updater's error record; its text is "<Code>: <Op>" and ": <cause>" when there is one.
struct Error : base::ErrorPayload {
  ErrCode Code;
  std::string Op;
  base::Error Err;  // the cause; stays matchable through the returned error
};

[[nodiscard]] base::Error NewError(ErrCode code, std::string op, base::Error cause = {});
// The code of the first updater error along err's chain; empty when there is none.
ErrCode CodeOf(const base::Error& err);

// Largest executable a download accepts.
inline constexpr std::uint64_t kMaxDownloadBytes = 512ull << 20;

// The outcome of Check: when Err is set the other two are false and empty.
struct Result {
  bool UpdateAvailable = false;
  std::string Version;  // newest usable version, also when it equals the current one
  base::Error Err;
};

// Where and what the updater fetches; read only at construction.
struct UpdaterOptions {
  std::string BaseURL;         // registry base address; a trailing "/" is allowed
  std::string Owner;           // account that owns the package
  std::string Package;         // package name
  std::string Token;           // registry token (secret); only ever sent in the Authorization header
  std::string CurrentVersion;  // the running build's identifier
  // Base64 of a raw 32-byte Ed25519 public key. When set, a build is accepted only with a
  // valid "<file>.sig" beside it; empty keeps the checksum as the only check.
  std::string PublicKey;
  // Where each verified pending file's name and SHA-256 are recorded, a file (0600) out of the
  // agents' reach; only a pending file matching its record is ever installed. Empty: nothing
  // is recorded, so nothing pending is installed.
  std::string Record;
  // Largest executable a download accepts (tests lower it).
  std::uint64_t MaxDownload = kMaxDownloadBytes;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions opts) : opts_(std::move(opts)) {}
  const UpdaterOptions& Options() const { return opts_; }

  [[nodiscard]] Result Check(const base::ContextPtr& ctx);
  // The newest "commit-" version that carries the executable; empty when none does.
  [[nodiscard]] base::Result<std::string> ResolveLatest(const base::ContextPtr& ctx);
  // Downloads the version's executable to a temporary file beside the running executable whose
  // name never looks pending; returns its path. A failure leaves no file behind.
  [[nodiscard]] base::Result<std::string> Download(const base::ContextPtr& ctx, const std::string& version);
  // Checks the downloaded file against the version's checksum (and signature when a key is
  // set). Passing, it becomes the pending file, whose path is returned; failing, it is removed.
  [[nodiscard]] base::Result<std::string> Verify(const base::ContextPtr& ctx, const std::string& version,
                                                 const std::string& path);
  // An instant exchange of the running executable is not supported: always ErrUnsupportedOS,
  // and the pending file is installed at the next start.
  [[nodiscard]] base::Error SwapAndRestart(const std::string& path);
  // At start: removes download leftovers and installs the first pending file, if any.
  [[nodiscard]] base::Error ApplyPendingSwap();

 private:
  const UpdaterOptions opts_;

  std::shared_ptr<base::HttpClient> httpClient();
  base::HttpRequest request(std::string method, std::string url) const;
  base::Result<std::string> httpGet(const base::ContextPtr& ctx, const std::string& url, std::uint64_t limit);
  base::Result<bool> fileExists(const base::ContextPtr& ctx, const std::string& url);
  base::Result<bool> fileExistsByRange(const base::ContextPtr& ctx, const std::string& url);
  base::Result<std::string> versionSum256(const base::ContextPtr& ctx, const std::string& version);
  base::Error verifySignature(const base::ContextPtr& ctx, const std::string& version, const std::string& data);

  std::mutex clientMu_;
  std::shared_ptr<base::HttpClient> client_;
};

// The running platform's names, as the registry's file names use them.
std::string RunningOS();
std::string RunningArch();
// "corvantis-<os>-<arch>", with ".exe" for windows.
std::string Filename(std::string_view os, std::string_view arch);
// Checks an Ed25519 signature over data with a base64 raw public key.
[[nodiscard]] base::Error VerifyEd25519(std::string_view publicKeyBase64, std::string_view data,
                                        std::string_view signature);

}  // namespace corvantis::update

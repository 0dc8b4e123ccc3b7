#pragma once
// The application updater: asks the update server whether a newer version exists, downloads
// and verifies its package, installs it and starts it. `Updater` is what the update flow sees;
// `LinuxUpdater` is the program's own, over the core's HTTP client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "http.hpp"
#include "update/installer.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace lv::update {

// What a check found.
struct UpdateDescription {
  std::string current_version;
  std::string new_version;
  Release release;
};

// Called for each piece of the package received: its length and the total the server announced
// (its Content-Length), when it announced one.
using DownloadProgress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;
// Asked right before the installation changes what runs; false stops it.
using MayProceed = std::function<bool()>;

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when there is no newer version.
  virtual std::expected<std::optional<UpdateDescription>, std::string> check() = 0;
  // The whole package, only once its signature has been verified.
  virtual std::expected<std::string, std::string> download(const UpdateDescription& update,
                                                           const DownloadProgress& progress) = 0;
  // Checks the signature once more and puts the new version in place of the running one.
  virtual std::expected<void, std::string> install(const UpdateDescription& update, std::string_view bytes,
                                                   const MayProceed& may_switch) = 0;
  // Starts the installed version. Returns nothing when the restart is under way (a real restart
  // does not return at all), or the failure, after the running version has been put back.
  virtual std::optional<std::string> restart(const MayProceed& may_restart) = 0;
};

struct UpdaterSettings {
  std::string endpoint;  // the one manifest address
  std::string pubkey;    // standard base64 of the minisign public-key file
  bool require_signed_version = true;
  config::SemVer current_version;
  std::string current_version_text;
  std::string platform = platform_key();
  // The installation, or why it cannot update itself.
  std::expected<InstallRoot, std::string> install_root = std::unexpected(std::string(kCannotUpdateItself));
  // Runs right before the new program replaces this process: saves what must survive (window
  // state, log lines) and lets go of what the new image must own (the single-instance name).
  std::function<void()> before_exec;
  // Raised when the program quits: a request under way is abandoned.
  std::shared_ptr<const std::atomic<bool>> stop;
  // The manifest arrives whole within this time of the request, or the check fails.
  std::chrono::milliseconds manifest_deadline{std::chrono::seconds(60)};
  // A package download that moves fewer bytes a second than this over the window fails.
  std::uint64_t download_min_bytes_per_second = 1024;
  std::chrono::milliseconds download_slow_window{std::chrono::seconds(60)};
};

// The updater's settings from the "updater" plugin settings of the shell configuration.
std::expected<UpdaterSettings, std::string> settings_from_config(const nlohmann::json& plugin_settings);

class LinuxUpdater final : public Updater {
 public:
  // The HTTP client: the program's user agent, 20 s to connect, 120 s per wait for data, HTTPS
  // only; redirects are never followed and no token is sent.
  static std::expected<std::shared_ptr<LinuxUpdater>, std::string> create(
      UpdaterSettings settings, std::shared_ptr<const HttpClient> http);

  std::expected<std::optional<UpdateDescription>, std::string> check() override;
  std::expected<std::string, std::string> download(const UpdateDescription& update,
                                                   const DownloadProgress& progress) override;
  std::expected<void, std::string> install(const UpdateDescription& update, std::string_view bytes,
                                           const MayProceed& may_switch) override;
  std::optional<std::string> restart(const MayProceed& may_restart) override;

 private:
  LinuxUpdater(UpdaterSettings settings, MinisignKey key, std::shared_ptr<const HttpClient> http);
  std::expected<void, std::string> verify(const UpdateDescription& update, std::string_view bytes) const;

  UpdaterSettings settings_;
  MinisignKey key_;
  std::shared_ptr<const HttpClient> http_;
  std::optional<std::filesystem::path> previous_;  // the link's target before the last install
};

// "404 Not Found": the status and its registered reason phrase; the code alone for a code that
// has none.
std::string status_text(std::uint16_t status);

// Marks every descriptor above standard error close-on-exec.
void close_inherited_descriptors();

}  // namespace lv::update

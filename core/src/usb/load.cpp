#include "usb/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lve1.hpp"
#include "usb/drive_root.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace lv {
namespace {

using Kind = UsbError::Kind;

UsbError err(Kind k) { return UsbError::of(k); }

// A write error: no space (or a file too large for the file system) is Full, anything else Gone.
UsbError write_error(int e) {
  return err(e == ENOSPC || e == EFBIG || e == EDQUOT ? Kind::Full : Kind::Gone);
}

class FileLoad {
 public:
  FileLoad(const HttpClient& http, const UsbListing& listing, const UsbItem& item, int dir_fd,
           std::string part)
      : http_(http), listing_(listing), item_(item), dir_fd_(dir_fd), part_(std::move(part)) {}

  // Downloads, decrypts and writes the ".part" file, and flushes it.
  std::expected<void, UsbError> run() {
    HttpRequest request;
    request.method = "GET";
    request.url = item_.get_url;
    HttpSink sink;
    sink.on_head = [this](const HttpHead& head) { return on_head(head); };
    sink.on_body = [this](std::string_view piece) { return on_body(piece); };
    auto head = http_.send(request, sink);
    if (failure_) return std::unexpected(*failure_);
    if (!head) return std::unexpected(UsbError::from_api(ApiError::offline()));
    if (!reader_) return std::unexpected(UsbError::from_api(ApiError::offline()));  // no head was judged
    if (!reader_->finish()) return std::unexpected(err(Kind::Verify));
    if (!flush_to_device(file_.get())) return std::unexpected(err(Kind::Gone));
    if (file_.close() != 0) return std::unexpected(err(Kind::Gone));
    return {};
  }

  std::uint64_t written() const { return written_; }
  std::string sha256() { return sha_.hex_digest(); }

 private:
  bool on_head(const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure_ = UsbError::from_api(ApiError::server(std::string(kDownloadFailedCode),
                                                     std::string(kDownloadFailedMessage), head.status));
      return false;
    }
    auto reader = Lve1Reader::create(listing_.data_key, item_.aad_object_id, item_.size);
    if (!reader) {
      failure_ = err(Kind::Verify);
      return false;
    }
    reader_.emplace(std::move(*reader));
    file_ = UniqueFd(
        ::openat(dir_fd_, part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file_) {
      failure_ = err(Kind::Gone);
      return false;
    }
    return true;
  }

  bool on_body(std::string_view piece) {
    if (piece.empty()) return true;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    auto fed = reader_->feed(bytes, [this](std::span<const std::uint8_t> plain) {
      sha_.update(plain.data(), plain.size());
      written_ += plain.size();
      if (auto w = write_all(file_.get(), plain); !w) {
        failure_ = write_error(w.error());
        return false;
      }
      return true;
    });
    if (failure_) return false;
    if (!fed) {
      failure_ = err(Kind::Verify);
      return false;
    }
    return true;
  }

  const HttpClient& http_;
  const UsbListing& listing_;
  const UsbItem& item_;
  int dir_fd_;
  std::string part_;
  std::optional<Lve1Reader> reader_;
  UniqueFd file_;
  Sha256 sha_;
  std::uint64_t written_ = 0;
  std::optional<UsbError> failure_;
};

std::uint64_t length_on_disk(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void emit(const LoadHooks& hooks, std::string_view event, const nlohmann::ordered_json& payload) {
  if (hooks.events != nullptr) hooks.events->emit(event, payload);
}

}  // namespace

nlohmann::ordered_json usb_progress_payload(std::size_t done, std::size_t total) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["done"] = done;
  p["total"] = total;
  return p;
}

nlohmann::ordered_json usb_done_payload(const LoadTotals& totals) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["written"] = totals.written;
  p["renamed"] = totals.renamed;
  p["verified"] = totals.verified;
  return p;
}

std::expected<LoadTotals, UsbError> load_listing_onto_drive(const HttpClient& http, const UsbListing& listing,
                                                            const LoadRequest& request,
                                                            const LoadTarget& target,
                                                            const LoadHooks& hooks) {
  auto plan =
      plan_usb_load(listing.items, request.profile_id, request.split, target.mount_path, request.options);
  if (!plan) return std::unexpected(plan.error());
  if (hooks.stop != nullptr) hooks.stop->store(false);
  const std::size_t total = plan->entries.size();
  log::info("load onto drive started", {log::field("files", total)});

  // Every file operation below goes through the top folder opened here.
  auto root = DriveRoot::open(target.mount_path, target.device);
  if (!root) return std::unexpected(err(Kind::Gone));

  LoadTotals totals;
  for (std::size_t i = 0; i < total; ++i) {
    if (hooks.stop != nullptr && hooks.stop->load()) return std::unexpected(err(Kind::Stopped));
    if (!root->still_mounted()) return std::unexpected(err(Kind::Gone));
    const PlanEntry& entry = plan->entries[i];
    const UsbItem& item = listing.items[entry.input];

    auto dir = root->make_folder(entry.folder);
    if (!dir) return std::unexpected(err(Kind::Gone));
    if (!is_plain_component(entry.name)) return std::unexpected(err(Kind::Gone));
    const std::string part = entry.name + ".part";

    FileLoad file(http, listing, item, dir->get(), part);
    if (auto ran = file.run(); !ran) return std::unexpected(ran.error());

    const bool matches = file.written() == item.size && file.sha256() == item.sha256 &&
                         length_on_disk(dir->get(), part) == item.size;
    if (!matches) {
      (void)::unlinkat(dir->get(), part.c_str(), 0);
      return std::unexpected(err(Kind::Verify));
    }
    // The drive must still be the one opened: never report a file that went nowhere.
    if (!root->still_mounted()) return std::unexpected(err(Kind::Gone));
    if (::renameat(dir->get(), part.c_str(), dir->get(), entry.name.c_str()) != 0)
      return std::unexpected(err(Kind::Gone));
    // The new name is durable only once the folder is flushed.
    if (!flush_to_device(dir->get())) return std::unexpected(err(Kind::Gone));

    if (!ascii::iequals(entry.name, item.name)) ++totals.renamed;
    emit(hooks, "usb:progress", usb_progress_payload(i + 1, total));
  }

  // A drive unplugged after its last file is not swept: the mount folder is the computer's own.
  if (!root->still_mounted()) return std::unexpected(err(Kind::Gone));
  if (hooks.sweep) hooks.sweep(target.mount_path);
  totals.written = total;
  totals.verified = total;
  emit(hooks, "usb:done", usb_done_payload(totals));
  log::info("load onto drive finished", {log::field("written", total)});
  return totals;
}

}  // namespace lv

#include "usb/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "lve1.hpp"
#include "usb/drive_root.hpp"
#include "util/fd_io.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace lv {

#ifdef LV_TEST_HOOKS
std::function<int(std::string_view, const std::string&)> usb_load_hooks::lookup_error;
std::function<void(std::string_view, const std::string&)> usb_load_hooks::at_step;
#endif

namespace {

using Kind = UsbError::Kind;

// A give-up bound for names taken again and again while the load renames.
constexpr int kRenameAttempts = 100;

// A path relative to the top of the drive, for the log.
std::string relative(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// A write error: no space (or a file too large for the file system) is Full, anything else Gone.
UsbError write_error(const std::string& what, int e) {
  return UsbError::system(e == ENOSPC || e == EFBIG || e == EDQUOT ? Kind::Full : Kind::Gone, what, e);
}

// The error the tests give the look-up of `what` for the temporary file `part` (see
// usb_load_hooks), 0 for none.
int hooked_error([[maybe_unused]] std::string_view what, [[maybe_unused]] const std::string& part) {
#ifdef LV_TEST_HOOKS
  if (usb_load_hooks::lookup_error) return usb_load_hooks::lookup_error(what, part);
#endif
  return 0;
}

// Tells the tests that the write of the temporary file `part` reached `step` (see usb_load_hooks).
void reached([[maybe_unused]] std::string_view step, [[maybe_unused]] const std::string& part) {
#ifdef LV_TEST_HOOKS
  if (usb_load_hooks::at_step) usb_load_hooks::at_step(step, part);
#endif
}

// A look-up on the drive once a design is written: what it found, or the errno of a look-up that
// failed, as the drive or the folder is gone or failing (EIO, ENODEV, ENOTCONN, ...). A failed
// look-up never stands for something found: it ends the load as gone (lookup_failed), and only a
// look-up that succeeded can show that a design does not check.
template <class T>
using Found = std::expected<T, int>;

// The status of `what` for the temporary file `part`, by `call`, a stat(2) call.
template <class Call>
Found<struct stat> status_of(std::string_view what, const std::string& part, Call call) {
  if (const int e = hooked_error(what, part); e != 0) return std::unexpected(e);
  struct stat st {};
  if (call(&st) != 0) return std::unexpected(errno);
  return st;
}

// The names the folder `dir` holds, as the planner takes them (see taken_names_at).
Found<std::set<std::string>> listing_of(int dir, const std::string& part) {
  if (const int e = hooked_error("listing", part); e != 0) return std::unexpected(e);
  return taken_names_at(dir);
}

// A failed look-up of `what` on the drive: the drive is gone.
UsbError lookup_failed(const std::string& what, int e) {
  return UsbError::system(Kind::Gone, "check " + what, e);
}

UsbError unmounted() {
  return UsbError::of(Kind::Gone, "check the drive: the mount path no longer leads to the drive opened");
}

// The temporary file of one design, made by this load. Unless it was given its final name, it is
// removed when this object goes, whatever ended the design (a download broken off, stopped or
// quit, a failed decryption or check, a full drive, any other failed write, the flush, a drive
// gone or a failed rename): as the file is always made anew, one left behind would take the
// design's name and its space from the next load. Only the file made here is removed: through the
// folder it was made in, never through a link, and only while the entry of that name is still
// that very file (same device and inode), so an entry the user put in its place stays; the same
// comparison keeps such an entry from being given the design's name. The file is held open to the
// end for that comparison, since FAT gives a file a new inode number each time it reads it in
// again. A failure to remove (the drive is gone) is ignored.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!name_.empty() && !named_ && is_there().value_or(false)) (void)::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  // Makes `name` in the folder `dir_fd`, open for writing: anew, never opening an entry of that
  // name already there (EEXIST), nor following a link. The error is the errno of the failure.
  std::expected<void, int> make(int dir_fd, const std::string& name) {
    UniqueFd file(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) return std::unexpected(errno);
    // From here the file is this load's: it goes unless it is named.
    dir_fd_ = dir_fd;
    name_ = name;
    file_ = std::move(file);
    pin_ = UniqueFd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    if (!pin_) return std::unexpected(errno);
    return {};
  }

  int fd() const { return file_.get(); }
  // Whether the entry of the file's name in its folder is still the file made here (same device
  // and inode, no link followed): false when another entry took its place, or when the name is
  // free in a folder that is still there. The error is that of a look-up that failed (the file,
  // the entry, the folder), or ENOENT when the folder itself was removed.
  Found<bool> is_there() const {
    const auto made = status();
    if (!made) return std::unexpected(made.error());
    const auto there = status_of("entry", name_, [&](struct stat* st) {
      return ::fstatat(dir_fd_, name_.c_str(), st, AT_SYMLINK_NOFOLLOW);
    });
    if (there) return made->st_dev == there->st_dev && made->st_ino == there->st_ino;
    if (there.error() != ENOENT) return std::unexpected(there.error());
    // A folder removed has no link left to it (on FUSE it may answer ENOENT itself).
    const auto folder = status_of("folder", name_, [&](struct stat* st) { return ::fstat(dir_fd_, st); });
    if (!folder) return std::unexpected(folder.error());
    if (folder->st_nlink == 0) return std::unexpected(ENOENT);
    return false;
  }
  // The length of the file made here, as its file system has it; the error is that of the
  // look-up, which failed.
  Found<std::uint64_t> length() const {
    const auto st = status();
    if (!st) return std::unexpected(st.error());
    return static_cast<std::uint64_t>(st->st_size);
  }
  // Closes the file for writing; the error of close(2), 0 when none. It stays this load's.
  int close() { return file_.close(); }
  // The file has its final name: it stays.
  void named() { named_ = true; }

 private:
  int own() const { return pin_ ? pin_.get() : file_.get(); }
  // The status of the file made here, through the descriptor held open.
  Found<struct stat> status() const {
    return status_of("file", name_, [&](struct stat* st) { return ::fstat(own(), st); });
  }

  int dir_fd_ = -1;
  std::string name_;  // empty until made
  UniqueFd file_;     // open for writing until closed
  UniqueFd pin_;      // the same file, open to the end
  bool named_ = false;
};

class FileLoad {
 public:
  FileLoad(const HttpClient& http, const UsbListing& listing, const UsbItem& item, const LoadHooks& hooks,
           int dir_fd, std::string part, std::string rel)
      : http_(http),
        listing_(listing),
        item_(item),
        hooks_(hooks),
        dir_fd_(dir_fd),
        part_(std::move(part)),
        rel_(std::move(rel)) {}

  // Downloads, decrypts and writes the ".part" file, and flushes it.
  std::expected<void, UsbError> run() {
    HttpRequest request;
    request.method = "GET";
    request.url = item_.get_url;
    // The stop and the quit end a download that waits, not only the load between files.
    request.stop = hooks_.stop;
    request.quit = hooks_.quit;
    HttpSink sink;
    sink.on_head = [this](const HttpHead& head) { return on_head(head); };
    sink.on_body = [this](std::string_view piece) { return on_body(piece); };
    auto head = http_.send(request, sink);
    if (failure_) return std::unexpected(*failure_);
    if (!head && head.error().phase == HttpPhase::Stopped)
      return std::unexpected(UsbError::of(Kind::Stopped, "load: stopped while downloading " + rel_));
    if (!head)
      return std::unexpected(UsbError::from_api(ApiError::offline(head.error().cause()), "download " + rel_));
    if (!reader_)  // no head was judged
      return std::unexpected(UsbError::from_api(ApiError::offline("no answer"), "download " + rel_));
    if (auto end = reader_->finish(); !end)
      return std::unexpected(
          UsbError::of(Kind::Verify, "decrypt " + rel_ + ": " + std::string(lve1_error_text(end.error()))));
    reached("flush", part_);
    if (auto f = flush_to_device(file_.fd()); !f)
      return std::unexpected(UsbError::system(Kind::Gone, "flush " + part_rel(), f.error()));
    if (const int e = file_.close(); e != 0)
      return std::unexpected(UsbError::system(Kind::Gone, "close " + part_rel(), e));
    reached("closed", part_);
    return {};
  }

  std::uint64_t written() const { return written_; }
  // The temporary name was taken by an entry already there.
  bool part_taken() const { return part_taken_; }
  // The length of the written file on the drive, read from the file itself, not by its name; the
  // error is that of the look-up, which failed.
  Found<std::uint64_t> length_on_disk() const { return file_.length(); }
  // The ".part" entry is still the file written here, not one put in its place; the error is that
  // of a look-up that failed.
  Found<bool> part_is_ours() const { return file_.is_there(); }
  // The temporary file was given its final name: it is no longer removed when this object goes.
  void named() { file_.named(); }
  std::string sha256() { return sha_.hex_digest(); }

 private:
  std::string part_rel() const { return rel_ + ".part"; }

  bool on_head(const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure_ = UsbError::from_api(ApiError::server(std::string(kDownloadFailedCode),
                                                     std::string(kDownloadFailedMessage), head.status),
                                    "download " + rel_);
      return false;
    }
    auto reader = Lve1Reader::create(listing_.data_key, item_.aad_object_id, item_.size);
    if (!reader) {
      failure_ =
          UsbError::of(Kind::Verify, "decrypt " + rel_ + ": " + std::string(lve1_error_text(reader.error())));
      return false;
    }
    reader_.emplace(std::move(*reader));
    // Made anew, never opened over a file of that name: that one is not ours to cut.
    if (auto made = file_.make(dir_fd_, part_); !made) {
      part_taken_ = made.error() == EEXIST;
      failure_ = UsbError::system(Kind::Gone, "open " + part_rel(), made.error());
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
      if (auto w = write_fully(file_.fd(), plain.data(), plain.size()); !w) {
        failure_ = write_error("write " + part_rel(), w.error());
        return false;
      }
      reached("wrote", part_);
      return true;
    });
    if (failure_) return false;
    if (!fed) {
      failure_ =
          UsbError::of(Kind::Verify, "decrypt " + rel_ + ": " + std::string(lve1_error_text(fed.error())));
      return false;
    }
    return true;
  }

  const HttpClient& http_;
  const UsbListing& listing_;
  const UsbItem& item_;
  const LoadHooks& hooks_;
  int dir_fd_;
  std::string part_;
  std::string rel_;
  std::optional<Lve1Reader> reader_;
  PartFile file_;
  Sha256 sha_;
  std::uint64_t written_ = 0;
  std::optional<UsbError> failure_;
  bool part_taken_ = false;
};

void emit(const LoadHooks& hooks, std::string_view event, const nlohmann::ordered_json& payload) {
  if (hooks.events != nullptr) hooks.events->emit(event, payload);
}

// Writes the planned entries through the open top folder.
class DriveWriter {
 public:
  DriveWriter(const HttpClient& http, const UsbListing& listing, const DriveRoot& root,
              const LoadHooks& hooks, std::vector<PlanEntry> entries)
      : http_(http), listing_(listing), root_(root), hooks_(hooks), entries_(std::move(entries)) {}

  std::expected<LoadTotals, UsbError> run() {
    const std::size_t total = entries_.size();
    for (std::size_t i = 0; i < total; ++i) {
      if ((hooks_.stop != nullptr && hooks_.stop->load()) || (hooks_.quit != nullptr && hooks_.quit->load()))
        return std::unexpected(UsbError::of(Kind::Stopped, "load: stopped before " + rel(i)));
      if (!root_.still_mounted()) return std::unexpected(unmounted());
      if (auto one = write_one(i); !one) return std::unexpected(one.error());
      // Never report a file that went anywhere but onto the drive.
      if (!root_.still_mounted()) return std::unexpected(unmounted());
      emit(hooks_, "usb:progress", usb_progress_payload(i + 1, total));
    }
    // A drive unplugged after its last file is not swept: the mount folder is the computer's own.
    if (!root_.still_mounted()) return std::unexpected(unmounted());
    if (hooks_.sweep) hooks_.sweep(root_.mount_path(), root_.fd());
    LoadTotals totals;
    totals.written = total;
    totals.verified = total;
    for (const PlanEntry& e : entries_)
      if (!ascii::iequals(e.name, listing_.items[e.input].name)) ++totals.renamed;
    return totals;
  }

 private:
  std::string rel(std::size_t i) const { return relative(entries_[i].folder, entries_[i].name); }

  std::expected<void, UsbError> write_one(std::size_t i) {
    const PlanEntry& entry = entries_[i];
    const UsbItem& item = listing_.items[entry.input];
    auto dir = root_.make_folder(entry.folder);
    if (!dir)
      return std::unexpected(UsbError::system(
          Kind::Gone, "make folder " + (entry.folder.empty() ? "(top)" : entry.folder), dir.error()));
    if (!is_plain_component(entry.name))
      return std::unexpected(UsbError::system(Kind::Gone, "name " + rel(i), EINVAL));
    // The temporary name of an entry already there takes the name itself: the group moves on.
    for (int attempt = 0;; ++attempt) {
      FileLoad file(http_, listing_, item, hooks_, dir->get(), entry.name + ".part", rel(i));
      auto ran = file.run();
      if (ran) return finish_one(i, dir->get(), file);
      if (!file.part_taken() || attempt + 1 >= kRenameAttempts) return std::unexpected(ran.error());
      if (auto moved = move_group_on(i, dir->get()); !moved) return moved;
    }
  }

  // Checks the written ".part" file against the listing and gives it its final name.
  std::expected<void, UsbError> finish_one(std::size_t i, int dir, FileLoad& file) {
    const PlanEntry& entry = entries_[i];
    const UsbItem& item = listing_.items[entry.input];
    const std::string part = entry.name + ".part";
    const char* mismatch = file.written() != item.size    ? "size"
                           : file.sha256() != item.sha256 ? "sha256"
                                                          : nullptr;
    if (mismatch == nullptr) {
      const auto length = file.length_on_disk();
      if (!length) return std::unexpected(lookup_failed(rel(i) + ".part", length.error()));
      if (*length != item.size) mismatch = "length on the drive";
    }
    if (mismatch != nullptr)
      return std::unexpected(
          UsbError::of(Kind::Verify, "verify " + rel(i) + ": the " + mismatch + " differs"));
    if (!root_.still_mounted()) return std::unexpected(unmounted());
    if (hooks_.before_rename) hooks_.before_rename(entry.folder, entry.name);
    if (auto named = give_final_name(i, dir, part, file); !named) return named;
    file.named();
    // The new name is durable only once the folder is flushed.
    reached("flush folder", part);
    if (auto f = flush_to_device(dir); !f)
      return std::unexpected(UsbError::system(Kind::Gone, "flush folder " + entries_[i].folder, f.error()));
    return {};
  }

  // Renames the ".part" file to the entry's name, never over an entry that is there already, and
  // only while the ".part" entry is still the file written: one put in its place (a file, a link)
  // is left as it is under that name and fails the check, as does a ".part" gone from its folder.
  // A look-up that fails is the drive gone.
  std::expected<void, UsbError> give_final_name(std::size_t i, int dir, const std::string& part,
                                                const FileLoad& file) {
    for (int attempt = 0;; ++attempt) {
      const auto ours = file.part_is_ours();
      if (!ours) return std::unexpected(lookup_failed(rel(i) + ".part", ours.error()));
      if (!*ours)
        return std::unexpected(
            UsbError::of(Kind::Verify, "verify " + rel(i) + ": the temporary file was replaced"));
      reached("rename", part);
      const RenameWay before = way_;
      auto renamed = rename_without_replacing(dir, part, entries_[i].name, way_);
      if (before != way_)
        log::warn("the drive cannot refuse a rename over a file: names are looked up first",
                  {log::field("folder", entries_[i].folder)});
      if (renamed) return {};
      if (renamed.error() != EEXIST || attempt + 1 >= kRenameAttempts)
        return std::unexpected(UsbError::system(Kind::Gone, "rename " + rel(i) + ".part", renamed.error()));
      if (auto moved = move_group_on(i, dir); !moved) return moved;
    }
  }

  // The name of entry `i` was taken after the plan read the drive: its group takes its next
  // free names by the planner's rule, as if the plan had seen that file. Members already
  // finished are renamed to match. A folder that cannot be listed is the drive gone.
  std::expected<void, UsbError> move_group_on(std::size_t i, int dir) {
    std::size_t first = i;
    while (first > 0 && entries_[first].companion) --first;
    std::size_t end = first + 1;
    while (end < entries_.size() && entries_[end].companion) ++end;

    auto listed_now = listing_of(dir, entries_[i].name + ".part");
    if (!listed_now)
      return std::unexpected(lookup_failed(
          "folder " + (entries_[i].folder.empty() ? "(top)" : entries_[i].folder), listed_now.error()));
    std::set<std::string> taken = std::move(*listed_now);
    const std::string folder_key = fold_folder_key(entries_[i].folder);
    for (std::size_t k = 0; k < entries_.size(); ++k)
      if ((k < first || k >= end) && fold_folder_key(entries_[k].folder) == folder_key)
        taken.insert(ascii::to_lower(entries_[k].name));
    std::vector<std::string> listed;
    for (std::size_t k = first; k < end; ++k) listed.push_back(listing_.items[entries_[k].input].name);
    // A name is taken also by an entry under its temporary name.
    const std::vector<std::string> names = free_group_names(listed, [&](const std::string& lower) {
      return taken.contains(lower) || taken.contains(lower + ".part");
    });

    for (std::size_t k = first; k < i; ++k) {
      auto renamed = rename_without_replacing(dir, entries_[k].name, names[k - first], way_);
      if (!renamed) return std::unexpected(UsbError::system(Kind::Gone, "rename " + rel(k), renamed.error()));
    }
    for (std::size_t k = first; k < end; ++k) entries_[k].name = names[k - first];
    return {};
  }

  const HttpClient& http_;
  const UsbListing& listing_;
  const DriveRoot& root_;
  const LoadHooks& hooks_;
  std::vector<PlanEntry> entries_;
  RenameWay way_ = RenameWay::no_replace;
};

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

std::expected<LoadTotals, UsbError> load_listing_onto_drive(const HttpClient& http,
                                                            const ListingSource& source,
                                                            const LoadRequest& request,
                                                            const LoadTarget& target,
                                                            const LoadHooks& hooks) {
  // Every step below goes through the top folder opened here, before anything is fetched.
  auto root = DriveRoot::open(target.mount_path, target.device);
  if (!root)
    return std::unexpected(UsbError::system(Kind::Gone, "open the drive's top folder", root.error()));
  auto listing = source();
  if (!listing) return std::unexpected(listing.error());

  auto plan = plan_usb_load(listing->items, request.profile_id, request.split,
                            read_drive_contents_at(root->fd()), request.options);
  if (!plan) return std::unexpected(plan.error());
  if (hooks.stop != nullptr) hooks.stop->store(false);
  log::info("load onto drive started", {log::field("files", plan->entries.size())});

  DriveWriter writer(http, *listing, *root, hooks, std::move(plan->entries));
  auto totals = writer.run();
  if (!totals) return totals;
  emit(hooks, "usb:done", usb_done_payload(*totals));
  log::info("load onto drive finished", {log::field("written", totals->written)});
  return totals;
}

std::expected<LoadTotals, UsbError> load_listing_onto_drive(const HttpClient& http, const UsbListing& listing,
                                                            const LoadRequest& request,
                                                            const LoadTarget& target,
                                                            const LoadHooks& hooks) {
  return load_listing_onto_drive(
      http, [&]() -> std::expected<UsbListing, UsbError> { return listing; }, request, target, hooks);
}

}  // namespace lv

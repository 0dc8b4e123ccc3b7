/*
 * Turns listed items into a plan of what goes onto a drive, in which folder and under which name.
 * A walk of the drive yields two maps, regular files and all entries seen, and both seed one table
 * of taken names. The planner then forms groups of a design and its companions, weighs them
 * against the folder limit and places them one after another, adding each chosen name to the table
 * so that later groups steer around it. Extras come last, after the designs have had their pick.
 * The naming rule also serves free_group_names, where the caller supplies its own test of what is
 * taken.
 */
#include "usb/plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "data.hpp"
#include "names.hpp"
#include "util/text.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;

// The text before the last "."; the whole name when there is none or it is the first character.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// One name read from a folder as text: invalid UTF-8 replaced, every "\\" made "/".
std::string component_text(std::string_view raw) {
  std::string text = utf8::lossy(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Calls `each(folder, raw name)` for every entry of the open folder `dir` but "." and "..", then
// closes `dir` (also when it cannot be listed). Returns the errno of a listing that failed, at its
// start or part of the way through, 0 when it went to the end.
template <class Each>
int for_each_entry(int dir, Each each) {
  // On success the stream owns `dir`, and closedir closes it; only the failure path must close it
  // by hand, with errno saved first because close may change it.
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    const int e = errno;
    ::close(dir);
    return e;
  }
  int failed = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each read because the callback's own calls may have left a value in it.
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      failed = errno;
      break;
    }
    const std::string_view raw = e->d_name;
    // The callback gets the folder's descriptor so that it can look the entry up relative to it.
    // The name it gets lives in the stream's buffer and must be copied if it is to outlast the
    // call.
    if (raw != "." && raw != "..") each(::dirfd(listing), e->d_name);
  }
  ::closedir(listing);
  return failed;
}

// Walks the open folder `dir` (which it closes), through descriptors opened without following
// links.
void walk(int dir, const std::string& key, int depth, DriveScan& out) {
  (void)for_each_entry(dir, [&](int folder, const char* raw) {
    struct stat st {};
    // An entry that cannot be looked up is passed over and appears in neither map. A link is
    // described as itself, not as its target.
    if (::fstatat(folder, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string name = component_text(raw);
    // Recorded before the type is tested, so a folder or link named "Tulip.pes" blocks that name
    // for a design as well.
    out.occupied[key].insert(ascii::to_lower(name));
    if (S_ISREG(st.st_mode)) {
      // The key comes into being with the first regular file, so a folder that holds only folders
      // has no key in `files`.
      out.files[key].insert(ascii::to_lower(name));
    } else if (S_ISDIR(st.st_mode) && depth < kDriveWalkDepth) {
      // Opened by the raw name, since the cleaned text may differ from what is on the drive.
      // O_NOFOLLOW still matters after the type test: the entry may have been swapped for a link
      // in between.
      const int sub = ::openat(folder, raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, key.empty() ? name : key + "/" + name, depth + 1, out);
    }
  });
}

std::string trim_space(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Names already used per folder, folder keys folded to ASCII lower case: a drive formatted
// FAT32 does not tell "EMB" from "emb".
class TakenNames {
 public:
  // Keys that differ only in capitals merge into one set, so a name found under both counts once.
  // The names are inserted as they come and must already be lower-case, as the walk makes them.
  TakenNames(const DriveContents& files, const DriveContents* occupied) {
    for (const auto& [folder, names] : files)
      files_[fold_folder_key(folder)].insert(names.begin(), names.end());
    if (occupied != nullptr)
      for (const auto& [folder, names] : *occupied)
        other_[fold_folder_key(folder)].insert(names.begin(), names.end());
  }

  // Counts regular files and names planned so far; folders and links block names but take no part
  // in this count.
  std::size_t file_count(const std::string& folder) const {
    auto it = files_.find(fold_folder_key(folder));
    return it == files_.end() ? 0 : it->second.size();
  }

  bool taken(const std::string& folder, const std::string& name) const {
    const std::string key = fold_folder_key(folder);
    const std::string lower = ascii::to_lower(name);
    auto f = files_.find(key);
    if (f != files_.end() && f->second.contains(lower)) return true;
    auto o = other_.find(key);
    return o != other_.end() && o->second.contains(lower);
  }

  // Planned names join the files, which is what makes file_count grow as a split folder fills up.
  void add(const std::string& folder, const std::string& name) {
    files_[fold_folder_key(folder)].insert(ascii::to_lower(name));
  }

 private:
  std::map<std::string, std::set<std::string>> files_;
  std::map<std::string, std::set<std::string>> other_;
};

std::string with_extension(const std::string& stem, const std::string& ext) {
  return ext.empty() ? stem : stem + "." + ext;
}

// The first candidate stem, by the planner's rule, for which no name of the group is taken.
std::string free_stem(std::string_view base_stem, const std::vector<std::string>& exts, std::size_t max_stem,
                      const std::function<bool(const std::string&)>& taken) {
  const std::string safe = safe_stem(base_stem, max_stem);
  // A stem is free only if it is free with each extension of the group: a lone "rose.inf" on the
  // drive moves Rose.exp and Rose.inf together to "Rose-2".
  const auto is_free = [&](const std::string& c) {
    return std::none_of(exts.begin(), exts.end(),
                        [&](const std::string& e) { return taken(ascii::to_lower(with_extension(c, e))); });
  };
  if (is_free(safe)) return safe;
  // Leaves four characters for the suffix, enough for "-2" to "-999": with a maximum of 40, a long
  // stem is cut to 36 before "-2" is added.
  const std::string cut = take_chars(safe, max_stem >= 4 ? max_stem - 4 : 0);
  // Ends only when a candidate is free, so `taken` must not answer true for everything.
  for (std::uint64_t k = 2;; ++k) {
    std::string candidate = cut + "-" + std::to_string(k);
    if (is_free(candidate)) return candidate;
  }
}

std::string free_stem(std::string_view base_stem, const std::vector<std::string>& exts,
                      const std::string& folder, const TakenNames& taken, std::size_t max_stem) {
  return free_stem(base_stem, exts, max_stem,
                   [&](const std::string& name) { return taken.taken(folder, name); });
}

}  // namespace

// The separator keeps different triples apart: "ab" with "c" must not give the same key as "a"
// with "bc".
PlanInput plan_input_of(const UsbItem& item) {
  std::string key = item.designer;
  key += '\x01';
  key += item.project;
  key += '\x01';
  key += item.folder;
  return {item.name, std::move(key), item.project};
}

PlanOptions plan_options_from_args(const std::optional<std::vector<std::string>>& formats, bool extras) {
  PlanOptions options;
  if (formats) {
    // Set before the loop so that a given but empty list stays a given one; without a list the
    // profile's own formats apply.
    options.formats.emplace();
    for (const std::string& f : *formats) options.formats->push_back(ascii::to_lower(f));
  }
  options.extras = extras;
  return options;
}

DriveScan read_drive_contents(const fs::path& mount_path) {
  DriveScan scan;
  // A path that cannot be opened gives an empty scan, not an error. Unlike the folders below it,
  // the top may itself be reached through a link.
  const int top = ::open(mount_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top >= 0) walk(top, std::string(), 1, scan);
  return scan;
}

std::expected<std::set<std::string>, int> taken_names_at(int dir_fd) {
  std::set<std::string> out;
  // Opening "." anew gives a descriptor with its own read position, so closing it after the
  // listing leaves the caller's `dir_fd` open and unmoved.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // A listing that breaks off is an error here, unlike in the walk: a partial set would make taken
  // names look free.
  if (const int e =
          for_each_entry(fd, [&](int, const char* raw) { out.insert(ascii::to_lower(component_text(raw))); });
      e != 0)
    return std::unexpected(e);
  return out;
}

DriveScan read_drive_contents_at(int dir_fd) {
  DriveScan scan;
  const int top = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top >= 0) walk(top, std::string(), 1, scan);
  return scan;
}

std::string fold_folder_key(std::string_view folder) { return ascii::to_lower(folder); }

std::vector<std::string> free_group_names(const std::vector<std::string>& listed_names,
                                          const std::function<bool(const std::string&)>& taken) {
  // The stem is taken from the first name, so an empty list has to return before front() is
  // called.
  if (listed_names.empty()) return {};
  std::vector<std::string> exts;
  for (const std::string& n : listed_names) exts.push_back(safe_extension(extension_lower(n)));
  const std::string stem =
      free_stem(stem_of(listed_names.front()), exts, usb_profiles().file_name.max_stem_length, taken);
  std::vector<std::string> names;
  for (const std::string& e : exts) names.push_back(with_extension(stem, e));
  return names;
}

// Keeps separators out of the name: "p\d/f" becomes "p_d_f", so an extension cannot point into
// another folder.
std::string safe_extension(std::string_view extension) {
  constexpr std::size_t kMaxLength = 16;
  std::string out;
  for (char raw : extension.substr(0, std::min(extension.size(), kMaxLength))) {
    const char c = ascii::to_lower(raw);
    out += ascii::is_word_char(c) ? c : '_';
  }
  return out;
}

std::optional<UsbPlan> build_usb_plan(std::string_view profile_id, const std::vector<PlanInput>& inputs,
                                      bool split, const DriveContents& contents, const PlanOptions& options,
                                      const DriveContents* occupied) {
  const UsbProfiles& tables = usb_profiles();
  const Profile* profile = profile_by_id(tables.profiles, profile_id);
  if (profile == nullptr) return std::nullopt;
  const std::size_t limit = tables.folder_entry_limit;
  const std::size_t max_stem = tables.file_name.max_stem_length;

  // A given list replaces the profile's formats altogether; when it is empty, the test below picks
  // designs by their format group instead.
  const std::vector<std::string>& formats = options.formats ? *options.formats : profile->formats;
  std::vector<std::string> exts;
  exts.reserve(inputs.size());
  for (const PlanInput& in : inputs) exts.push_back(extension_lower(in.name));

  // Designs and their companions.
  struct Group {
    std::size_t design;
    std::vector<std::size_t> companions;
  };
  std::vector<Group> groups;
  // Marks inputs that are in some group. It does not stop a second group from using the same
  // companion: a.exp and A.EXP both carry a.inf.
  std::vector<bool> taken_input(inputs.size(), false);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& ext = exts[i];
    const bool design = formats.empty()
                            ? format_group_of(ext) == FormatGroup::embroidery
                            : std::any_of(formats.begin(), formats.end(),
                                          [&](const std::string& f) { return ascii::iequals(f, ext); });
    if (!design) continue;
    Group group{i, {}};
    if (auto c = profile->companions.find(ext); c != profile->companions.end()) {
      const std::string_view stem = stem_of(inputs[i].name);
      for (const std::string& companion_ext : c->second) {
        // Takes the first match for each companion extension, in the order the profile lists them.
        // Further matches stay unmarked by this group.
        for (std::size_t j = 0; j < inputs.size(); ++j) {
          if (inputs[j].group_key == inputs[i].group_key && exts[j] == companion_ext &&
              ascii::iequals(stem_of(inputs[j].name), stem)) {
            group.companions.push_back(j);
            break;
          }
        }
      }
    }
    taken_input[i] = true;
    for (std::size_t j : group.companions) taken_input[j] = true;
    groups.push_back(std::move(group));
  }

  // Extras.
  std::vector<std::size_t> extras;
  if (options.extras) {
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (!taken_input[i] && format_group_of(exts[i]) != FormatGroup::embroidery) extras.push_back(i);
  }

  UsbPlan plan;
  // Counts inputs, not entries: a companion shared by two groups is planned twice but counted once
  // here, so left_out stays right.
  const auto taken_count = static_cast<std::size_t>(std::count(taken_input.begin(), taken_input.end(), true));
  plan.left_out = inputs.size() - taken_count - extras.size();
  plan.extras = extras.size();

  std::size_t sum = 0;
  for (const Group& g : groups) sum += 1 + g.companions.size();
  // When designs go to the top folder, a new Instructions folder uses up one of its places. It
  // counts as present only if a key of `contents`, such as "instructions/x", starts with it.
  if (profile->design_folder.empty() && !extras.empty()) {
    const bool has_instructions = std::any_of(contents.begin(), contents.end(), [](const auto& kv) {
      const std::string_view key = kv.first;
      return ascii::iequals(key.substr(0, key.find('/')), "Instructions");
    });
    if (!has_instructions) sum += 1;
  }
  // The design folder as the machine sees it: every key of it whatever its capitals.
  TakenNames taken(contents, occupied);
  sum += taken.file_count(profile->design_folder);
  // Exactly the limit still fits: with a limit of 100, 99 designs and a new Instructions folder
  // are not over.
  plan.over_limit = sum > limit;
  plan.can_split = profile->subfolders;
  const bool split_on = split && plan.can_split && plan.over_limit;

  std::map<std::string, std::size_t> counts;
  // Kept across groups and only ever raised, so a later small group does not go back to fill gaps
  // in an earlier folder.
  std::uint64_t n = 1;
  for (const Group& g : groups) {
    const std::size_t size = 1 + g.companions.size();
    std::string folder = profile->design_folder;
    if (split_on) {
      for (;;) {
        const std::string sub = "Designs " + std::to_string(n);
        folder = profile->design_folder.empty() ? sub : profile->design_folder + "/" + sub;
        // Includes files already on the drive: with 98 there and a limit of 100, a group of three
        // moves on. Without the case for oversized groups below, such a group would search
        // forever.
        const std::size_t have = taken.file_count(folder);
        // A group larger than the limit goes to the first empty folder.
        if (have + size <= limit || (size > limit && have == 0)) break;
        ++n;
      }
    }
    std::vector<std::string> group_exts{safe_extension(exts[g.design])};
    for (std::size_t c : g.companions) group_exts.push_back(safe_extension(exts[c]));
    const std::string stem = free_stem(stem_of(inputs[g.design].name), group_exts, folder, taken, max_stem);
    std::vector<std::size_t> members{g.design};
    members.insert(members.end(), g.companions.begin(), g.companions.end());
    for (std::size_t m = 0; m < members.size(); ++m) {
      std::string name = with_extension(stem, group_exts[m]);
      // Must follow the choice of the stem, which is tested for the whole group at once, and come
      // before the next group is placed.
      taken.add(folder, name);
      plan.entries.push_back({folder, std::move(name), members[m], m > 0});
      ++counts[folder];
    }
  }
  // Holds designs and companions only, not extras, in the map's byte order: "Designs 10" comes
  // before "Designs 2".
  for (const auto& [path, count] : counts) plan.folders.push_back({path, count});

  for (std::size_t i : extras) {
    const std::string project = trim_space(inputs[i].project);
    // A project that is empty or only white space puts the file directly into Instructions.
    const std::string folder = project.empty() ? std::string("Instructions")
                                               : "Instructions/" + safe_stem(inputs[i].project, max_stem);
    const std::vector<std::string> extra_exts{safe_extension(exts[i])};
    const std::string stem = free_stem(stem_of(inputs[i].name), extra_exts, folder, taken, max_stem);
    std::string name = with_extension(stem, extra_exts[0]);
    taken.add(folder, name);
    plan.entries.push_back({folder, std::move(name), i});
  }
  return plan;
}

std::expected<UsbPlan, UsbError> plan_usb_load(const std::vector<UsbItem>& items, std::string_view profile_id,
                                               bool split, const fs::path& mount_path,
                                               const PlanOptions& options) {
  return plan_usb_load(items, profile_id, split, read_drive_contents(mount_path), options);
}

std::expected<UsbPlan, UsbError> plan_usb_load(const std::vector<UsbItem>& items, std::string_view profile_id,
                                               bool split, const DriveScan& scan,
                                               const PlanOptions& options) {
  // Keeps the order of `items`, so the input index in each plan entry is also an index into
  // `items`.
  std::vector<PlanInput> inputs;
  inputs.reserve(items.size());
  for (const UsbItem& item : items) inputs.push_back(plan_input_of(item));
  auto plan = build_usb_plan(profile_id, inputs, split, scan.files, options, &scan.occupied);
  if (!plan)
    return std::unexpected(
        UsbError::of(UsbError::Kind::UnknownProfile, "plan: no machine profile has that id"));
  return std::move(*plan);
}

}  // namespace lv

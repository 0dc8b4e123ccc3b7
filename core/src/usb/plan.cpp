#include "usb/plan.hpp"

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

std::string component_text(const fs::path& component) {
  std::string text = utf8::lossy_path(component);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void walk(const fs::path& dir, const std::string& key, int depth, DriveScan& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    const fs::path name_part = path.has_filename() ? path.filename() : path;
    const std::string name = component_text(name_part);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    out.occupied[key].insert(ascii::to_lower(name));
    if (fs::is_regular_file(status)) {
      out.files[key].insert(ascii::to_lower(name));
    } else if (fs::is_directory(status) && depth < kDriveWalkDepth) {
      walk(path, key.empty() ? name : key + "/" + name, depth + 1, out);
    }
  }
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
  TakenNames(const DriveContents& files, const DriveContents* occupied) {
    for (const auto& [folder, names] : files)
      files_[ascii::to_lower(folder)].insert(names.begin(), names.end());
    if (occupied != nullptr)
      for (const auto& [folder, names] : *occupied)
        other_[ascii::to_lower(folder)].insert(names.begin(), names.end());
  }

  std::size_t file_count(const std::string& folder) const {
    auto it = files_.find(ascii::to_lower(folder));
    return it == files_.end() ? 0 : it->second.size();
  }

  bool taken(const std::string& folder, const std::string& name) const {
    const std::string key = ascii::to_lower(folder);
    const std::string lower = ascii::to_lower(name);
    auto f = files_.find(key);
    if (f != files_.end() && f->second.contains(lower)) return true;
    auto o = other_.find(key);
    return o != other_.end() && o->second.contains(lower);
  }

  void add(const std::string& folder, const std::string& name) {
    files_[ascii::to_lower(folder)].insert(ascii::to_lower(name));
  }

 private:
  std::map<std::string, std::set<std::string>> files_;
  std::map<std::string, std::set<std::string>> other_;
};

std::string with_extension(const std::string& stem, const std::string& ext) {
  return ext.empty() ? stem : stem + "." + ext;
}

// The first free candidate stem for a group of extensions in `folder`.
std::string free_stem(std::string_view base_stem, const std::vector<std::string>& exts,
                      const std::string& folder, const TakenNames& taken, std::size_t max_stem) {
  const std::string safe = safe_stem(base_stem, max_stem);
  const auto is_free = [&](const std::string& c) {
    return std::none_of(exts.begin(), exts.end(),
                        [&](const std::string& e) { return taken.taken(folder, with_extension(c, e)); });
  };
  if (is_free(safe)) return safe;
  const std::string cut = take_chars(safe, max_stem >= 4 ? max_stem - 4 : 0);
  for (std::uint64_t k = 2;; ++k) {
    std::string candidate = cut + "-" + std::to_string(k);
    if (is_free(candidate)) return candidate;
  }
}

}  // namespace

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
    options.formats.emplace();
    for (const std::string& f : *formats) options.formats->push_back(ascii::to_lower(f));
  }
  options.extras = extras;
  return options;
}

DriveScan read_drive_contents(const fs::path& mount_path) {
  DriveScan scan;
  walk(mount_path, std::string(), 1, scan);
  return scan;
}

std::string safe_extension(std::string_view extension) {
  constexpr std::size_t kMaxLength = 16;
  std::string out;
  for (char raw : extension.substr(0, std::min(extension.size(), kMaxLength))) {
    const char c = ascii::to_lower(raw);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? c : '_';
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
  const auto taken_count = static_cast<std::size_t>(std::count(taken_input.begin(), taken_input.end(), true));
  plan.left_out = inputs.size() - taken_count - extras.size();
  plan.extras = extras.size();

  std::size_t sum = 0;
  for (const Group& g : groups) sum += 1 + g.companions.size();
  if (profile->design_folder.empty() && !extras.empty()) {
    const bool has_instructions = std::any_of(contents.begin(), contents.end(), [](const auto& kv) {
      const std::string_view key = kv.first;
      return ascii::iequals(key.substr(0, key.find('/')), "Instructions");
    });
    if (!has_instructions) sum += 1;
  }
  if (auto it = contents.find(profile->design_folder); it != contents.end()) sum += it->second.size();
  plan.over_limit = sum > limit;
  plan.can_split = profile->subfolders;
  const bool split_on = split && plan.can_split && plan.over_limit;

  TakenNames taken(contents, occupied);
  std::map<std::string, std::size_t> counts;
  std::uint64_t n = 1;
  for (const Group& g : groups) {
    const std::size_t size = 1 + g.companions.size();
    std::string folder = profile->design_folder;
    if (split_on) {
      for (;;) {
        const std::string sub = "Designs " + std::to_string(n);
        folder = profile->design_folder.empty() ? sub : profile->design_folder + "/" + sub;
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
      taken.add(folder, name);
      plan.entries.push_back({folder, std::move(name), members[m]});
      ++counts[folder];
    }
  }
  for (const auto& [path, count] : counts) plan.folders.push_back({path, count});

  for (std::size_t i : extras) {
    const std::string project = trim_space(inputs[i].project);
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
  std::vector<PlanInput> inputs;
  inputs.reserve(items.size());
  for (const UsbItem& item : items) inputs.push_back(plan_input_of(item));
  const DriveScan scan = read_drive_contents(mount_path);
  auto plan = build_usb_plan(profile_id, inputs, split, scan.files, options, &scan.occupied);
  if (!plan) return std::unexpected(UsbError::of(UsbError::Kind::UnknownProfile));
  return std::move(*plan);
}

}  // namespace lv

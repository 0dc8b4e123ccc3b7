#pragma once
// The self-contained installation: the program lives in `<root>/versions/<version>/` and
// `<root>/current` is a relative symbolic link to the running version's folder. A new version is
// unpacked into a staging folder beside the others, checked, flushed, renamed into place, and
// then `current` is switched in one rename. A failure before the switch leaves the running
// version as it was and removes the staging folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lv::update {

inline constexpr std::string_view kCannotUpdateItself = "this installation cannot update itself";

struct InstallRoot {
  std::filesystem::path root;
  std::string program = "loomvault";  // the executable's name inside a version folder

  std::filesystem::path current_link() const { return root / "current"; }
  std::filesystem::path versions() const { return root / "versions"; }
  // The program that `current` starts.
  std::filesystem::path current_program() const { return current_link() / program; }
};

// The installation that `executable` (the running program, links resolved) belongs to, when it
// can replace itself: `<root>/versions/<v>/<program>` with `<root>/current` a link to that
// folder and both `<root>` and `<root>/versions` writable. Otherwise kCannotUpdateItself (a build
// tree, a system package).
std::expected<InstallRoot, std::string> find_install_root(const std::filesystem::path& executable);

// Unpacks `package` (a tar archive, compressed or not) as version `version` and switches
// `current` to it. Refuses absolute names, "..", links that are absolute or climb with "..",
// hard links, devices, FIFOs, sockets and set-user/group-id bits, and a package without the
// program. `may_switch` is asked right before the switch; false fails the install. Returns the
// link's previous target for `switch_current`.
std::expected<std::filesystem::path, std::string> install_package(const InstallRoot& root,
                                                                  std::string_view version,
                                                                  std::string_view package,
                                                                  const std::function<bool()>& may_switch);

// Points `current` at `target` (a path relative to the root) atomically: a new link, then a rename.
std::expected<void, std::string> switch_current(const InstallRoot& root, const std::filesystem::path& target);

}  // namespace lv::update

#pragma once
// The sweep of hidden system files from a mounted drive. It walks folders through descriptors
// opened without following symbolic links, removes a link as a link, and goes at most
// `kSweepDepthLimit` folders deep (a folder below that counts as failed).
#include <expected>
#include <filesystem>
#include <system_error>

#include "drive/backend.hpp"

namespace lv {

inline constexpr int kSweepDepthLimit = 128;

// Sweeps the tree below `top` (never `top` itself). Only a top folder that cannot be listed
// fails the sweep; every other problem is counted in `failed`.
std::expected<void, std::error_code> sweep_volume(const std::filesystem::path& top, bool remove_non_designs,
                                                  SweepCounts& counts);

// The sweep the load runs after writing, through the drive's open top folder: hidden files only.
std::expected<SweepCounts, std::error_code> sweep_mount(int top_fd);

}  // namespace lv

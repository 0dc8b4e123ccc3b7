#include "shell/window_state.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace lv::shell {

namespace {
nlohmann::json read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}
}  // namespace

std::optional<WindowGeometry> WindowStateStore::load(const std::string& label) const {
  if (denied_.contains(label)) return std::nullopt;
  const auto all = read_all(file_);
  const auto it = all.find(label);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  try {
    WindowGeometry g;
    g.width = it->at("width").get<int>();
    g.height = it->at("height").get<int>();
    g.x = it->at("x").get<int>();
    g.y = it->at("y").get<int>();
    g.maximized = it->at("maximized").get<bool>();
    g.decorated = it->at("decorated").get<bool>();
    g.fullscreen = it->at("fullscreen").get<bool>();
    if (g.width <= 0 || g.height <= 0) return std::nullopt;
    return g;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool WindowStateStore::save(const std::string& label, const WindowGeometry& g) const {
  if (denied_.contains(label)) return false;
  auto all = read_all(file_);
  all[label] = {{"width", g.width},
                {"height", g.height},
                {"x", g.x},
                {"y", g.y},
                {"maximized", g.maximized},
                {"decorated", g.decorated},
                {"fullscreen", g.fullscreen}};
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  const auto tmp = file_.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << all.dump(2) << '\n')) return false;
  }
  std::filesystem::rename(tmp, file_, ec);
  return !ec;
}

}  // namespace lv::shell

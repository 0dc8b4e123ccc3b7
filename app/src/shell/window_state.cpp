#include "shell/window_state.hpp"

#include <algorithm>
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

// The width and height of the part of the window inside the area.
std::pair<long, long> overlap(const WindowGeometry& g, const ScreenRect& a) {
  const auto span = [](long from, long size, long area_from, long area_size) {
    return std::max(0L, std::min(from + size, area_from + area_size) - std::max(from, area_from));
  };
  return {span(g.x, g.width, a.x, a.width), span(g.y, g.height, a.y, a.height)};
}

// Whether the window's top row, where its title bar is grabbed, lies on one of the work areas.
bool top_on_a_work_area(const WindowGeometry& g, const std::vector<Monitor>& monitors) {
  const WindowGeometry top_row{g.width, 1, g.x, g.y};
  return std::ranges::any_of(monitors, [&](const Monitor& m) {
    const auto [w, h] = overlap(top_row, m.work_area);
    return w > 0 && h > 0;
  });
}

// Whether every part of the window lies on one work area or another. The window is cut into
// columns at the side edges of the work areas; each column must be covered from top to bottom by
// the work areas that span it.
bool wholly_on_work_areas(const WindowGeometry& g, const std::vector<Monitor>& monitors) {
  const long left = g.x, right = long{g.x} + g.width, top = g.y, bottom = long{g.y} + g.height;
  std::vector<long> edges{left, right};
  for (const auto& m : monitors) {
    for (const long x : {long{m.work_area.x}, long{m.work_area.x} + m.work_area.width})
      if (x > left && x < right) edges.push_back(x);
  }
  std::ranges::sort(edges);
  std::vector<std::pair<long, long>> rows;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    if (edges[i] == edges[i + 1]) continue;
    rows.clear();
    for (const auto& m : monitors) {
      const ScreenRect& a = m.work_area;
      if (a.x <= edges[i] && long{a.x} + a.width >= edges[i + 1])
        rows.emplace_back(a.y, long{a.y} + a.height);
    }
    std::ranges::sort(rows);
    long reached = top;
    for (const auto& [from, to] : rows) {
      if (from > reached) break;
      reached = std::max(reached, to);
    }
    if (reached < bottom) return false;
  }
  return true;
}

}  // namespace

WindowGeometry fit_on_screen(WindowGeometry g, const std::vector<Monitor>& all, int title_bar) {
  // A monitor whose work area is empty, as a display may report one while it changes, can hold no
  // window: it is left out, and an empty primary leaves the first usable monitor in its place.
  std::vector<Monitor> monitors;
  for (const auto& m : all)
    if (m.work_area.width > 0 && m.work_area.height > 0) monitors.push_back(m);
  if (monitors.empty()) return g;
  const Monitor* on = nullptr;
  long best = 0;
  for (const auto& m : monitors) {
    const auto [w, h] = overlap(g, m.work_area);
    if (h < title_bar || 3 * w < g.width || w * h <= best) continue;
    on = &m;
    best = w * h;
  }
  const bool placed = on != nullptr;
  if (!placed) {
    on = &monitors.front();
    for (const auto& m : monitors)
      if (m.primary) {
        on = &m;
        break;
      }
  }
  const ScreenRect& a = on->work_area;
  const bool cut_width = g.width > a.width;
  const bool cut_height = g.height > a.height;
  g.width = std::min(g.width, a.width);
  g.height = std::min(g.height, a.height);
  if (!placed) {
    g.x = a.x + (a.width - g.width) / 2;
    g.y = a.y + (a.height - g.height) / 2;
    return g;
  }
  if (cut_width || cut_height) {
    // A direction cut to the work area moves the least distance that puts the window wholly on it
    // that way. The other keeps its place where the whole window is then on the work areas, so a
    // window across monitors stays across them; else it too moves the least distance that puts
    // the window wholly on the work area it was cut to.
    if (cut_width) g.x = std::clamp(g.x, a.x, a.x + a.width - g.width);
    if (cut_height) g.y = std::clamp(g.y, a.y, a.y + a.height - g.height);
    if (!wholly_on_work_areas(g, monitors)) {
      g.x = std::clamp(g.x, a.x, a.x + a.width - g.width);
      g.y = std::clamp(g.y, a.y, a.y + a.height - g.height);
    }
  } else if (!top_on_a_work_area(g, monitors)) {
    // Its top is above the work area it shows on: down to that area's top, the title bar in reach.
    g.y = a.y;
  }
  return g;
}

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

// Starts one program on an X display whose screen is empty (black) and watches the screen until
// the program's window shows a painted page, then ends the program and prints one JSON line.
//
//   splash_watch [--timeout-ms N] [--after-ms N] [--dump DIR] -- program [args...]
//
// The whole root window is read through shared memory every couple of milliseconds. In each
// frame the window area is the bounding box of the pixels that are not black. Measured from just
// before the program is started:
//   mapped_ms   the first frame with a window area of at least 100 x 100 pixels;
//   painted_ms  the first frame whose window area is no longer one flat colour: its most frequent
//               colour covers less than half of it (the page's gradient background is on screen);
//   logo_ms     the first frame with at least 1000 sampled pixels (4000 on screen) of the logo's
//               bright teal: the logo is there and mostly faded in (the page's other teal, the
//               stitch line and the loading bar, covers far less);
//   light       a frame before the page is painted whose window area is at least 20 % near-white
//               (each of red, green and blue 200 or more): a light flash.
// After the painted frame the screen is watched for --after-ms more and until the logo is there
// (the largest light share then is reported too, to show that the page itself is dark); then the
// program's process group is ended and waited for.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Frame {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // window area, inclusive; empty when x1 < x0
  double modal_share = 1.0;              // share of the most frequent colour in the window area
  double light_share = 0.0;              // share of near-white pixels in the window area
  std::size_t teal = 0;                  // pixels of the logo's bright teal (sampled: one in four)
  bool big() const { return x1 - x0 + 1 >= 100 && y1 - y0 + 1 >= 100; }
};

struct ScreenReader {
  Display* dpy = nullptr;
  XImage* img = nullptr;
  XShmSegmentInfo shm{};
  int width = 0, height = 0;

  std::uint32_t pixel(int x, int y) const {
    return *reinterpret_cast<const std::uint32_t*>(img->data +
                                                   static_cast<std::size_t>(y) * img->bytes_per_line +
                                                   static_cast<std::size_t>(x) * 4) &
           0xffffffu;
  }
};

bool open_screen(ScreenReader& s) {
  s.dpy = XOpenDisplay(nullptr);
  if (!s.dpy) return false;
  const int scr = DefaultScreen(s.dpy);
  s.width = DisplayWidth(s.dpy, scr);
  s.height = DisplayHeight(s.dpy, scr);
  if (!XShmQueryExtension(s.dpy) || DefaultDepth(s.dpy, scr) != 24) return false;
  s.img = XShmCreateImage(s.dpy, DefaultVisual(s.dpy, scr), 24, ZPixmap, nullptr, &s.shm,
                          static_cast<unsigned>(s.width), static_cast<unsigned>(s.height));
  if (!s.img || s.img->bits_per_pixel != 32) return false;
  s.shm.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(s.img->bytes_per_line) * s.img->height, IPC_CREAT | 0600);
  if (s.shm.shmid < 0) return false;
  s.shm.shmaddr = s.img->data = static_cast<char*>(shmat(s.shm.shmid, nullptr, 0));
  shmctl(s.shm.shmid, IPC_RMID, nullptr);  // goes once both sides have let go
  s.shm.readOnly = False;
  return s.shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(s.dpy, &s.shm);
}

Frame grab(ScreenReader& s) {
  Frame f;
  XShmGetImage(s.dpy, DefaultRootWindow(s.dpy), s.img, 0, 0, AllPlanes);
  // The window area: rows and columns with any pixel that is not black (every second row and
  // column is enough for a window of 100 pixels or more).
  for (int y = 0; y < s.height; y += 2)
    for (int x = 0; x < s.width; x += 2)
      if (s.pixel(x, y) != 0) {
        if (f.x1 < f.x0) {
          f.x0 = f.x1 = x;
          f.y0 = f.y1 = y;
        }
        f.x0 = std::min(f.x0, x);
        f.x1 = std::max(f.x1, x);
        f.y0 = std::min(f.y0, y);
        f.y1 = std::max(f.y1, y);
      }
  if (f.x1 < f.x0) return f;
  std::vector<std::uint32_t> samples;
  std::size_t light = 0;
  for (int y = f.y0; y <= f.y1; y += 2)
    for (int x = f.x0; x <= f.x1; x += 2) {
      const std::uint32_t p = s.pixel(x, y);
      samples.push_back(p);
      const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (r >= 200 && g >= 200 && b >= 200) ++light;
      if (r < 120 && g >= 150 && b >= 140) ++f.teal;
    }
  std::sort(samples.begin(), samples.end());
  std::size_t best = 0;
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t j = i;
    while (j < samples.size() && samples[j] == samples[i]) ++j;
    best = std::max(best, j - i);
    i = j;
  }
  f.modal_share = static_cast<double>(best) / static_cast<double>(samples.size());
  f.light_share = static_cast<double>(light) / static_cast<double>(samples.size());
  return f;
}

void dump(const ScreenReader& s, const Frame& f, const std::string& dir, const std::string& name) {
  if (dir.empty() || f.x1 < f.x0) return;
  const std::string path = dir + "/" + name + ".ppm";
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return;
  std::fprintf(out, "P6\n%d %d\n255\n", f.x1 - f.x0 + 1, f.y1 - f.y0 + 1);
  for (int y = f.y0; y <= f.y1; ++y)
    for (int x = f.x0; x <= f.x1; ++x) {
      const std::uint32_t p = s.pixel(x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                    static_cast<unsigned char>(p)};
      std::fwrite(rgb, 1, 3, out);
    }
  std::fclose(out);
}

bool group_alive(pid_t pgid) { return kill(-pgid, 0) == 0 || errno != ESRCH; }

// Ends the program's process group and waits until none of it is left.
void end_group(pid_t pid) {
  kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  int status = 0;
  bool reaped = false;
  while (Clock::now() < deadline) {
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    if (reaped && !group_alive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  if (!reaped) waitpid(pid, &status, 0);
  for (int i = 0; i < 300 && group_alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  double timeout_ms = 30000, after_ms = 300;
  std::string dump_dir;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--timeout-ms" && i + 1 < argc) {
      timeout_ms = std::atof(argv[++i]);
    } else if (a == "--after-ms" && i + 1 < argc) {
      after_ms = std::atof(argv[++i]);
    } else if (a == "--dump" && i + 1 < argc) {
      dump_dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: splash_watch [--timeout-ms N] [--after-ms N] [--dump DIR] -- program [args...]\n");
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "splash_watch: no program given\n");
    return 2;
  }
  ScreenReader screen;
  if (!open_screen(screen)) {
    std::fprintf(
        stderr,
        "splash_watch: cannot read the screen of DISPLAY through shared memory (24-bit depth needed)\n");
    return 2;
  }
  if (grab(screen).x1 >= 0) {
    std::fprintf(stderr, "splash_watch: the screen is not empty before the start\n");
    return 2;
  }

  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[i], argv + i);
    std::_Exit(127);
  }
  setpgid(pid, pid);

  double mapped_ms = -1, painted_ms = -1, logo_ms = -1, first_light_ms = -1, max_light_before = 0,
         max_light_after = 0;
  int frames_before = 0, light_frames = 0, frames = 0;
  bool exited = false;
  Frame last_before;
  std::string dumped_before;
  while (true) {
    const Frame f = grab(screen);
    const double now = ms_since(t0);
    ++frames;
    if (logo_ms < 0 && f.big() && f.teal >= 1000) {
      logo_ms = now;
      dump(screen, f, dump_dir, "logo");
    }
    if (painted_ms < 0) {
      if (f.big() && mapped_ms < 0) {
        mapped_ms = now;
        dump(screen, f, dump_dir, "mapped");
      }
      if (f.big() && f.modal_share < 0.5) {
        painted_ms = now;
        dump(screen, f, dump_dir, "painted");
      } else if (f.big()) {
        ++frames_before;
        max_light_before = std::max(max_light_before, f.light_share);
        if (f.light_share >= 0.2) {
          if (first_light_ms < 0) dump(screen, f, dump_dir, "light");
          if (first_light_ms < 0) first_light_ms = now;
          ++light_frames;
        }
      }
    } else {
      if (f.big()) max_light_after = std::max(max_light_after, f.light_share);
      if (now >= painted_ms + after_ms && logo_ms >= 0) {
        dump(screen, f, dump_dir, "after");
        break;
      }
    }
    if (now > timeout_ms) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!exited) end_group(pid);
  std::printf(
      "{\"start_ms\": %.1f, \"mapped_ms\": %.1f, \"painted_ms\": %.1f, \"logo_ms\": %.1f, \"frames\": %d, "
      "\"frames_before_paint\": %d, "
      "\"light_frames\": %d, \"first_light_ms\": %.1f, \"max_light_before\": %.3f, \"max_light_after\": "
      "%.3f, "
      "\"exited_early\": %s}\n",
      std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count(), mapped_ms, painted_ms,
      logo_ms, frames, frames_before, light_frames, first_light_ms, max_light_before, max_light_after,
      exited ? "true" : "false");
  return painted_ms < 0 || logo_ms < 0 ? 1 : 0;
}

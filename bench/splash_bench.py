#!/usr/bin/env python3
"""Splash benchmark: from exec to the painted splash page, the desktop program against a minimal
WebKitGTK program that shows the same page, side by side under one Xvfb. Run through
splash_bench.sh, which gives it private namespaces and a session bus.

Both programs are started the same number of times, alternately (after one uncounted warm-up run
each), by splash_watch, which reads the whole screen every few milliseconds:
  painted  the first frame in which the window is no longer one flat colour, i.e. the page's
           gradient background is on screen (what the user sees, not a signal of the program);
  logo     the first frame showing the logo's bright teal over a large area (the logo is there
           and mostly faded in by its own animation);
  flash    a frame between the window's first appearance and the painted page that is at least
           20 % near-white.
Each program has its own temporary home and XDG folders, kept across its runs (as for a user who
starts it again). The network namespace has no usable interface, so the desktop program's hidden
main window never reaches the service and its splash stays up.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

OURS_DOES = ("the desktop program as shipped: logging, its configuration, single-instance registration on the "
             "session bus, the set-up step (data folder, job store, HTTP client, menu bar, update loop), then the "
             "splash window (page served from the packed assets, background set to the page's colour) and the "
             "hidden main window, whose page starts loading once the splash page is on screen")
REF_DOES = ("gtk_init, one undecorated 560 x 470 window with one WebKitWebView with default settings (white "
            "background) loading the same page from its source file, nothing else")


def start_xvfb(d):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-br", "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=open(f"{d}/xvfb.log", "w"))
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start (see xvfb.log)")
    return xvfb, ":" + number


def environment(d, name, display):
    home = f"{d}/{name}"
    run = f"{d}/{name}-run"
    os.makedirs(home, exist_ok=True)
    os.makedirs(run, mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "LOCALAPPDATA", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS")}
    env.update(DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=f"{home}/.config",
               XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache", NO_AT_BRIDGE="1",
               GDK_BACKEND="x11")
    return env


def watch(watcher, program, env, dump=None):
    cmd = [watcher] + (["--dump", dump] if dump else []) + ["--", program]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
    line = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
    if not line:
        raise RuntimeError(f"splash_watch gave nothing for {program}: {r.stderr.strip()}")
    result = json.loads(line)
    if result["painted_ms"] < 0 or result["logo_ms"] < 0:
        raise RuntimeError(f"{program} never painted its page and logo: {line}")
    return result


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--dump", help="folder for the frames of the last run of each program (PPM)")
    ap.add_argument("ours")
    ap.add_argument("reference")
    ap.add_argument("watcher")
    a = ap.parse_args()

    d = tempfile.mkdtemp(prefix="lv-splash-bench-")
    xvfb = None
    try:
        xvfb, display = start_xvfb(d)
        sides = {"ours": (a.ours, environment(d, "ours", display)),
                 "reference": (a.reference, environment(d, "reference", display))}
        results = {"ours": [], "reference": []}
        loads = [load()]
        for name, (program, env) in sides.items():
            watch(a.watcher, program, env)  # warm-up: caches, fonts, the first run's folders
        for i in range(a.runs):
            for name, (program, env) in sides.items():
                dump = None
                if a.dump and i == a.runs - 1:
                    dump = os.path.join(a.dump, name)
                    os.makedirs(dump, exist_ok=True)
                r = watch(a.watcher, program, env, dump)
                results[name].append(r)
                print(f"run {i + 1:2d} {name:9s} mapped {r['mapped_ms']:7.1f} ms  painted {r['painted_ms']:7.1f} ms"
                      f"  logo {r['logo_ms']:7.1f} ms"
                      f"  light frames before paint {r['light_frames']}/{r['frames_before_paint']}", flush=True)
        loads.append(load())

        med = {n: statistics.median(x["painted_ms"] for x in rs) for n, rs in results.items()}
        mapped = {n: statistics.median(x["mapped_ms"] for x in rs) for n, rs in results.items()}
        logo = {n: statistics.median(x["logo_ms"] for x in rs) for n, rs in results.items()}
        print()
        print(f"ours:      {OURS_DOES}")
        print(f"reference: {REF_DOES}")
        for n in ("ours", "reference"):
            rs = results[n]
            flashes = sum(1 for x in rs if x["light_frames"] > 0)
            worst = max(x["max_light_before"] for x in rs)
            after = max(x["max_light_after"] for x in rs)
            verdict = (f"LIGHT FLASH in {flashes} of {len(rs)} runs" if flashes else f"no light flash in {len(rs)} runs")
            print(f"{n:9s}  exec->mapped median {mapped[n]:7.1f} ms   exec->painted median {med[n]:7.1f} ms"
                  f"   exec->logo median {logo[n]:7.1f} ms   {verdict} (near-white share before paint at most {worst:.0%}, page itself at most {after:.0%})")
        ratio = med["reference"] / med["ours"]
        flash = any(x["light_frames"] > 0 for x in results["ours"])
        print(f"splash    exec->painted ratio (reference / ours) {ratio:.2f}  (goal 0.83 or more: within 1.2 x)"
              f"   ours flashes light: {'yes' if flash else 'no'}")
        print(f"splash    exec->logo ratio (reference / ours) {logo['reference'] / logo['ours']:.2f}")
        print(f"load average before / after: {loads[0]} / {loads[1]}")
        return 0
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

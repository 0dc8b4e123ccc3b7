#!/usr/bin/env python3
"""End-to-end checks of the update flow and the diagnostics report. Runs inside the namespaces
that run_e2e.sh makes (run_e2e.sh --script run_update.py), with the private world of run_e2e.py.

tools/install lays the probe program out as an installation (<root>/versions/1.1.1, <root>/current,
a desktop entry and icons), and the probe trusts a minisign key made for this run. tools/package
makes and signs the package of a new version, 1.2.0, whose program is a small script that records
its process id and then starts the probe built as version 1.2.0, and prints the manifest. An HTTPS
server in this script answers the web app's page (which copies the diagnostics), the update
manifest and the package, each swapped between the steps: first the running version, then a
package whose signature does not match, then the good package sent in slow pieces. The new
version's page copies the diagnostics again, which must name it. tools/uninstall removes the
installation at the end.
"""
import datetime
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # leave no cache beside the sources
import run_e2e as e2e  # noqa: E402
from run_e2e import APP_HOST, SITE_HOST, check, run, wait_for  # noqa: E402

TOOLS = os.path.join(os.path.dirname(os.path.dirname(e2e.HERE)), "tools")

PAGE = b"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>update probe</title></head><body><script>
(async function () {
  const s = window.__LV_SHELL__, r = { page: location.href, hasShell: !!s };
  try {
    r.value = await s.invoke("desktop_app_copy_diagnostics", { args: {} }); r.ok = true;
    r.version = (await s.invoke("desktop_app_info", { args: {} })).version;
  } catch (e) { r.ok = false; r.error = e; }
  fetch("/report", { method: "POST", body: JSON.stringify(r) });
})();
</script></body></html>
"""
MANIFEST_PATH = "/downloads/mac/latest.json"
PACKAGE_PATH = "/packages/loomvault-1.2.0.tar.gz"
PIECES = 16


class Service:
    """What the server answers; the test changes it between the steps."""

    def __init__(self):
        self.lock = threading.Lock()
        self.manifest = b"{}"
        self.package = b""
        self.pause = 0.0  # between the package's pieces
        self.reports = []
        self.requests = []


def serve(d, service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            with open(f"{d}/server.log", "a") as f:
                f.write((fmt % a) + "\n")

        def send(self, code, body, ctype="text/plain"):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            host = (self.headers.get("Host") or "").split(":")[0]
            with service.lock:
                service.requests.append((host, self.path))
                manifest, package, pause = service.manifest, service.package, service.pause
            if host == APP_HOST and self.path == "/":
                self.send(200, PAGE, "text/html; charset=utf-8")
            elif host == SITE_HOST and self.path == MANIFEST_PATH:
                self.send(200, manifest, "application/json")
            elif host == SITE_HOST and self.path == PACKAGE_PATH:
                self.send_response(200)
                self.send_header("Content-Type", "application/gzip")
                self.send_header("Content-Length", str(len(package)))
                self.end_headers()
                step = -(-len(package) // PIECES)
                for i in range(0, len(package), step):
                    self.wfile.write(package[i:i + step])
                    self.wfile.flush()
                    time.sleep(pause)
            else:
                self.send(404, b"not found")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            with service.lock:
                service.reports.append(json.loads(body))
            self.send(204, b"")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{d}/server.pem", f"{d}/server.key")
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_key(d):
    run("minisign", "-G", "-W", "-p", f"{d}/test.pub", "-s", f"{d}/test.key")
    return open(f"{d}/test.pub").read().splitlines()[1]


def make_package(d, marker, next_probe, env):
    """The new version, packed and signed by tools/package from a built program of version 1.2.0
    whose program records its process id and its own path, then starts the probe of version 1.2.0
    in the same process. Returns the package's path and the manifest that tools/package printed."""
    src = f"{d}/pkg"
    os.makedirs(src)
    with open(f"{src}/loomvault", "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s %s\\n' \"$$\" \"$0\" > {shlex.quote(marker)}\nexec {shlex.quote(next_probe)}\n")
    with open(f"{src}/loomvault-drive-setup", "w") as f:
        f.write("#!/bin/sh\nexit 2\n")
    for name in ("loomvault", "loomvault-drive-setup"):
        os.chmod(f"{src}/{name}", 0o755)
    with open(f"{src}/loomvault.build", "w") as f:
        f.write("version=1.2.0\napp_id=example.loomvault.desktop\n")
    out = run(f"{TOOLS}/package", "--key", f"{d}/test.key", "--prebuilt", src, "--out", f"{d}/packages", "--url",
              f"https://{SITE_HOST}{PACKAGE_PATH}", env=env).stdout
    return f"{d}/packages/loomvault-1.2.0.tar.gz", out.encode()


def manifest(version):
    return json.dumps({"version": version, "platforms": {}}).encode()


def install_root(d, program, probe, env):
    """tools/install with the probe as the built program (beside it the build's set-up helper and
    build facts)."""
    built = f"{d}/built"
    os.makedirs(built)
    os.symlink(probe, f"{built}/loomvault")
    for name in ("loomvault-drive-setup", "loomvault.build"):
        os.symlink(os.path.join(os.path.dirname(program), name), f"{built}/{name}")
    root = f"{d}/root"
    run(f"{TOOLS}/install", "--root", root, "--prebuilt", built, env=env)
    return root


def window_facts(env, window):
    """The window's class, application id and the sizes of the icons it carries."""
    out = subprocess.run(["xprop", "-id", window, "WM_CLASS", "_GTK_APPLICATION_ID", "_NET_WM_ICON"], env=env,
                         capture_output=True, text=True, timeout=20).stdout
    wm_class = re.search(r'^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', out, re.M)
    app_id = re.search(r'^_GTK_APPLICATION_ID\(UTF8_STRING\) = "([^"]*)"', out, re.M)
    sizes = sorted({int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out) if w == h})
    return (wm_class.group(2) if wm_class else None), (app_id.group(1) if app_id else None), sizes


def installed(root):
    """The root's entries, the version folders (a staging folder included) and where current points."""
    return sorted(os.listdir(root)), sorted(os.listdir(f"{root}/versions")), os.readlink(f"{root}/current")


class TitleWatch(threading.Thread):
    """Records every distinct title of one window until stopped."""

    def __init__(self, env, window):
        super().__init__(daemon=True)
        self.env, self.window = env, window
        self.titles = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            r = subprocess.run(["xdotool", "getwindowname", self.window], env=self.env, capture_output=True,
                               text=True)
            title = r.stdout.rstrip("\n")
            if r.returncode == 0 and (not self.titles or self.titles[-1] != title):
                self.titles.append(title)
            time.sleep(0.03)


def percentages(titles):
    pattern = re.compile(r"^Loomvault · Downloading the new version \((\d+)%\)$")
    return [int(m.group(1)) for m in map(pattern.match, titles) if m]


def main():
    program, probe, next_probe = sys.argv[1], sys.argv[2], sys.argv[3]
    d = tempfile.mkdtemp(prefix="lv-e2e-update-")
    procs = []
    service = Service()
    server = None
    try:
        e2e.make_certificates(d)
        e2e.private_world(d)
        server = serve(d, service)
        xvfb, display = e2e.start_xvfb(d)
        procs.append(xvfb)

        home = f"{d}/home"
        os.makedirs(home)
        os.makedirs(f"{d}/run", mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                            "all_proxy", "ALL_PROXY")}
        env.update(DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=f"{d}/run", NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
                   XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache", LV_E2E_UPDATER_PUBKEY=make_key(d))
        log_file = f"{home}/Library/Logs/Loomvault/loomvault.{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}.log"

        def log_lines():
            return open(log_file, errors="replace").read().splitlines() if os.path.exists(log_file) else []

        def clip():
            return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=env, capture_output=True,
                                  text=True, timeout=10).stdout

        def activate(action):
            return subprocess.run(["gdbus", "call", "--session", "--dest", "example.loomvault.desktop",
                                   "--object-path", "/example/loomvault/desktop", "--method",
                                   "org.gtk.Actions.Activate", action, "[]", "{}"],
                                  env=env, capture_output=True, text=True, timeout=20)

        def windows(title):
            return e2e.window_ids(env, re.escape(title))

        marker = f"{d}/new-version-ran"
        package_path, new_manifest = make_package(d, marker, next_probe, env)
        good = open(package_path, "rb").read()
        bad = bytearray(good)
        bad[len(bad) // 2] ^= 0x01  # one flipped bit: the same size, a signature that no longer matches
        root = install_root(d, program, probe, env)
        before = installed(root)
        check(before == (["current", "install.record", "versions"], ["1.1.1"], "versions/1.1.1"),
              f"tools/install laid out version 1.1.1 and current ({before})")
        service.manifest = manifest("1.1.1")  # the running version: nothing to update

        app = subprocess.Popen([f"{root}/current/loomvault"], env=env, stdout=open(f"{d}/app.out", "w"),
                               stderr=subprocess.STDOUT)
        procs.append(app)

        os_name = next((l[len("PRETTY_NAME="):].strip().strip('"') for l in open("/etc/os-release")
                        if l.startswith("PRETTY_NAME=")), "")

        def check_report(report, who, version="1.1.1"):
            """The five fixed lines, then the log file's lines with no final line feed."""
            head, sep, log = report.partition("--- last 200 log lines ---\n")
            lines = head.split("\n")
            check(lines[:2] == [f"Loomvault desktop {version} (macos / direct)", f"OS: macos x86_64 {os_name}"],
                  f"{who}: the report's first lines name the build and the system ({lines[:2]})")
            check(len(lines) == 5 and re.fullmatch(r"WebView: \d+\.\d+\.\d+", lines[2]) is not None
                  and lines[3:] == ["Import jobs: ", ""] and sep,
                  f"{who}: then the web view, no import jobs and the log heading ({lines[2:]})")
            # The file's last 200 lines when the report was made; lines may have followed since.
            file_lines, got = log_lines(), log.split("\n") if log else []
            whole = any(file_lines[max(0, k - 200):k] == got and (len(got) == 200 or k == len(got))
                        for k in range(len(file_lines) + 1))
            check(whole,
                  f"{who}: then the log's lines as in the file, no final line feed ({log!r} / {file_lines[-200:]!r})")

        # The web app's page copies the diagnostics (the log is still empty then).
        check(wait_for(lambda: service.reports, 30), "the web app's page reported")
        rep = service.reports[0] if service.reports else {}
        check(rep.get("ok") is True and rep.get("value") is None and rep.get("version") == "1.1.1",
              f"desktop_app_copy_diagnostics resolves with null; the page is given version 1.1.1 ({rep})")
        check_report(clip(), "desktop_app_copy_diagnostics")

        # The silent check, 20 s after the set-up step: the manifest names the running version.
        up_to_date = re.compile(r"\S+  INFO update check: up to date( .*)? manual=false$")
        check(wait_for(lambda: any(up_to_date.match(l) for l in log_lines()), 45),
              "the silent check logs 'update check: up to date'")
        check(windows("Check for updates") == [] and windows("Loomvault is up to date") == [],
              "the silent check shows nothing")

        # The Help menu's item, over the bus, replaces what the clipboard held; the report now ends
        # with the silent check's line.
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="before the menu item", env=env, text=True,
                       timeout=10)
        check(clip() == "before the menu item", "the clipboard holds another text")
        r = activate("diagnostics")
        check(r.returncode == 0 and wait_for(lambda: clip().startswith("Loomvault desktop 1.1.1 (macos / direct)\n"), 10),
              f"Help > Copy diagnostics puts the report on the clipboard ({r.stderr.strip()})")
        report = clip()
        check_report(report, "Help > Copy diagnostics")
        check(up_to_date.match(report.rsplit("\n", 1)[-1]) is not None, f"its last line is the check's ({report[-90:]!r})")

        # A package whose signature does not match: the failure dialog, and nothing written.
        service.manifest, service.package = new_manifest, bytes(bad)
        r = activate("updates")
        check(r.returncode == 0 and wait_for(lambda: windows("Check for updates"), 30),
              f"a package with a bad signature shows the failure dialog ({r.stderr.strip()})")
        failed = re.compile(r"\S+  WARN update check failed error=.* manual=true$")
        check(any(failed.match(l) for l in log_lines()), "the failure is logged with manual=true")
        check(installed(root) == before, f"nothing was installed ({installed(root)})")
        check(any(p == PACKAGE_PATH for _, p in service.requests), "the package was downloaded")
        for w in windows("Check for updates"):
            e2e.press(env, w, "Return")
        check(wait_for(lambda: not windows("Check for updates"), 10), "OK closes the failure dialog")

        # The good package, in slow pieces: rising percentages in the title of main, then the offer.
        mains = [w for w, width, height in e2e.visible_windows(env) if (width, height) == (1280, 860)]
        check(len(mains) == 1, f"main is on screen ({e2e.visible_windows(env)})")

        # The launcher's entry names this window: its file is the application id's, its window
        # class is the window's, and the window carries the installed icon.
        wm_class, app_id, sizes = window_facts(env, mains[0] if mains else "0")
        entry_path = f"{home}/.local/share/applications/{app_id}.desktop"
        entry = open(entry_path).read().splitlines() if app_id and os.path.exists(entry_path) else []
        check(app_id == "example.loomvault.desktop" and entry[:1] == ["[Desktop Entry]"],
              f"the desktop entry is named after the window's application id ({app_id})")
        for want in (f'Exec="{root}/current/loomvault"', f"StartupWMClass={wm_class}", f"Icon={app_id}"):
            check(want in entry, f"the desktop entry holds {want} ({entry})")
        # (X drops the 256 px picture: it exceeds one request.)
        check(sizes[:2] == [32, 128], f"the window carries the installed icon, not only the packed 32 px ({sizes})")
        watch = TitleWatch(env, mains[0] if mains else "0")
        watch.start()
        service.manifest, service.package, service.pause = new_manifest, good, 0.25
        pid = app.pid
        r = activate("updates")
        offer = "A new version of Loomvault is ready"
        check(r.returncode == 0 and wait_for(lambda: windows(offer), 45), "the offer shows once the package is in")
        check(wait_for(lambda: watch.titles and watch.titles[-1] == "Loomvault", 5),
              f"main's title is Loomvault again ({watch.titles[-1:]})")
        watch.done.set()
        seen = percentages(watch.titles)
        check(len(seen) >= 3 and seen == sorted(seen) and len(set(seen)) == len(seen) and seen[-1] >= 50,
              f"main's title shows rising percentages while downloading ({watch.titles})")
        check(installed(root) == before, "nothing is installed before the answer")

        # "Restart to update" (the default button): current switches and the new program runs in
        # this same process.
        for w in windows(offer):
            e2e.press(env, w, "Return")
        check(wait_for(lambda: os.path.exists(marker) and open(marker).read().endswith("\n"), 30),
              "the new version's program ran")
        ran = open(marker).read().split() if os.path.exists(marker) else []
        check(ran == [str(pid), f"{root}/current/loomvault"],
              f"it ran in the same process (pid {pid}) from the current link ({ran})")
        check(installed(root) == (["current", "install.record", "versions"], ["1.1.1", "1.2.0"], "versions/1.2.0"),
              f"current points at the new version ({installed(root)})")
        lines = log_lines()
        for text in ("INFO update found, downloading current=1.1.1 new=1.2.0", "INFO installing the update new=1.2.0",
                     "INFO update installed, restarting"):
            check(any(l.endswith(text) for l in lines), f"the log holds '{text}'")

        # The new version's page copies the diagnostics: the report names the version that runs,
        # the one its page is given, and the log holds the old version's lines before its own.
        check(wait_for(lambda: len(service.reports) >= 2, 45), "the new version's page reported")
        rep = service.reports[1] if len(service.reports) >= 2 else {}
        check(rep.get("ok") is True and rep.get("version") == "1.2.0",
              f"the new version's page is given version 1.2.0 ({rep})")
        check_report(clip(), "the new version's desktop_app_copy_diagnostics", "1.2.0")
        app.send_signal(signal.SIGTERM)
        try:
            status = app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f"the new version quits at SIGTERM with status 0 ({status})")

        # tools/uninstall takes the installation away, the updater's version with it.
        run(f"{TOOLS}/uninstall", "--root", root, env=env)
        left = [p for p in [root, entry_path] + [f"{home}/.local/share/icons/hicolor/{s}x{s}/apps/{app_id}.png"
                                                  for s in (32, 128, 256)] if os.path.lexists(p)]
        check(not left, f"tools/uninstall removed the installation, its entry and icons ({left})")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if server:
            server.shutdown()
        status = e2e.finish(d, "update", ("app.out", "server.log"), 60, ignore=shutil.ignore_patterns("root", "pkg"))
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks of tools/install, tools/uninstall and tools/package on small stand-in builds (shell
scripts in place of the program and its helper), in a home folder of their own. The real program
and the updater's acceptance of a package are the end-to-end test's (run_update.py)."""
import base64
import json
import os
import struct
import subprocess
import sys
import tarfile
import tempfile

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
APP_ID = "example.loomvault.desktop"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def tool(env, name, *args):
    return subprocess.run([f"{TOOLS}/{name}", *args], env=env, capture_output=True, text=True, timeout=120)


def built(folder, version, mark):
    """A stand-in build's app/ folder: the program prints `mark`."""
    os.makedirs(folder, exist_ok=True)
    for name, body in (("loomvault", f"#!/bin/sh\necho {mark}\n"), ("loomvault-drive-setup", "#!/bin/sh\nexit 2\n")):
        with open(f"{folder}/{name}", "w") as f:
            f.write(body)
        os.chmod(f"{folder}/{name}", 0o755)
    with open(f"{folder}/loomvault.build", "w") as f:
        f.write(f"version={version}\napp_id={APP_ID}\n")
    return folder


def tree(top):
    """Every path below `top` with its kind and, for files, content; links with their target."""
    out = {}
    for p, ds, fs in os.walk(top):
        for n in ds + fs:
            path = os.path.join(p, n)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir",)
            else:
                out[rel] = ("file", open(path, "rb").read(), os.stat(path).st_mode & 0o7777)
    return out


def png_size(path):
    head = open(path, "rb").read(24)
    return struct.unpack(">II", head[16:24]) if head[:8] == b"\x89PNG\r\n\x1a\n" else None


def main():
    d = tempfile.mkdtemp(prefix="lv-tools-")
    home = f"{d}/home"
    share = f"{home}/.local/share"
    os.makedirs(f"{share}/applications")
    with open(f"{share}/applications/other.desktop", "w") as f:
        f.write("[Desktop Entry]\nName=Other\n")  # someone else's: never touched
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=share)
    start = tree(home)

    # The build path: the release preset in the given build folder, then the two programs.
    fake_bin = f"{d}/fake-bin"
    os.makedirs(fake_bin)
    with open(f"{fake_bin}/cmake", "w") as f:
        f.write(f"""#!/bin/sh
echo "$*" >> {d}/cmake.log
if [ "$1" = --build ]; then
  mkdir -p "$2/app" && cp {d}/v1/* "$2/app/"
fi
""")
    os.chmod(f"{fake_bin}/cmake", 0o755)
    built(f"{d}/v1", "1.1.1", "one")
    root = f"{home}/.local/lib/loomvault"
    r = tool(dict(env, PATH=f"{fake_bin}:{env['PATH']}"), "install", "--build-dir", f"{d}/build")
    calls = open(f"{d}/cmake.log").read().splitlines() if os.path.exists(f"{d}/cmake.log") else []
    check(r.returncode == 0 and calls == [f"--preset release -B {d}/build",
                                          f"--build {d}/build --target loomvault loomvault-drive-setup"],
          f"without --prebuilt, install builds the release preset's two programs ({calls} {r.stderr})")
    t = tree(home)
    check(t.get(".local/lib/loomvault/current") == ("link", "versions/1.1.1")
          and t.get(".local/lib/loomvault/versions/1.1.1/loomvault", ())[1:] == (b"#!/bin/sh\necho one\n", 0o755)
          and ".local/lib/loomvault/versions/1.1.1/loomvault-drive-setup" in t
          and sorted(os.listdir(f"{root}/versions")) == ["1.1.1"],
          "the default root holds versions/1.1.1 with the program and helper, and current, a relative link")
    entry = open(f"{share}/applications/{APP_ID}.desktop").read().splitlines()
    for want in ("[Desktop Entry]", "Type=Application", "Name=Loomvault", f'Exec="{root}/current/loomvault"',
                 f"Icon={APP_ID}", "StartupWMClass=Loomvault"):
        check(want in entry, f"the desktop entry holds {want}")
    sizes = {s: png_size(f"{share}/icons/hicolor/{s}x{s}/apps/{APP_ID}.png") for s in (32, 128, 256)}
    check(all(v == (s, s) for s, v in sizes.items()), f"the icons are PNG pictures of their sizes ({sizes})")
    ran = subprocess.run([f"{root}/current/loomvault"], capture_output=True, text=True).stdout
    check(ran == "one\n", "current starts the installed program")

    # Again with another build of the same version, then a new version: current is switched.
    r = tool(env, "install", "--prebuilt", built(f"{d}/v1b", "1.1.1", "one-again"))
    again = tree(root)
    check(r.returncode == 0 and again["versions/1.1.1/loomvault"][1] == b"#!/bin/sh\necho one-again\n"
          and sorted(os.listdir(f"{root}/versions")) == ["1.1.1"],
          f"the same version again replaces its folder and leaves nothing beside it ({r.stderr})")
    r = tool(env, "install", "--prebuilt", built(f"{d}/v2", "1.2.0", "two"))
    check(r.returncode == 0 and os.readlink(f"{root}/current") == "versions/1.2.0"
          and sorted(os.listdir(f"{root}/versions")) == ["1.1.1", "1.2.0"]
          and sorted(os.listdir(root)) == ["current", "install.record", "versions"],
          f"a new version is laid out beside the old one and current switched to it ({r.stderr})")

    # A second installation takes the shared entry over; uninstalling the first leaves it be.
    other = f"{d}/other root"
    r = tool(env, "install", "--root", other, "--prebuilt", f"{d}/v2")
    check(r.returncode == 0 and f'Exec="{other}/current/loomvault"' in open(
        f"{share}/applications/{APP_ID}.desktop").read(), f"a root with a space is quoted in Exec ({r.stderr})")
    r = tool(env, "uninstall")
    check(r.returncode == 0 and not os.path.exists(f"{home}/.local/lib")
          and os.path.exists(f"{share}/applications/{APP_ID}.desktop")
          and os.path.exists(f"{share}/icons/hicolor/256x256/apps/{APP_ID}.png"),
          f"uninstalling one root keeps the entry and icons that now belong to the other ({r.stderr})")
    r = tool(env, "uninstall", "--root", other)
    now = tree(home)
    check(r.returncode == 0 and now == start and not os.path.exists(other),
          f"uninstall removes exactly what install made ({sorted(set(now) ^ set(start))})")

    # Refusals, each with its line and nothing made.
    for args, text in ((["--root", f"{d}/a$b", "--prebuilt", f"{d}/v1"], "cannot carry"),
                       (["--root", f"{d}/r", "--prebuilt", f"{d}/nothing"], "not a built program")):
        r = tool(env, "install", *args)
        check(r.returncode == 1 and text in r.stderr and not os.path.exists(f"{d}/r"),
              f"install {args[1]} {args[3]}: refused ({r.stderr.strip()})")
    r = tool(env, "uninstall", "--root", f"{d}/v1")
    check(r.returncode == 1 and "no installation" in r.stderr and os.path.exists(f"{d}/v1/loomvault"),
          f"uninstall refuses a folder that install did not make ({r.stderr.strip()})")

    # The package: a gzip tar of the version folder, the program first, signed for version 1.2.0.
    subprocess.run(["minisign", "-G", "-W", "-p", f"{d}/k.pub", "-s", f"{d}/k.key"], check=True, capture_output=True)
    r = tool(env, "package", "--key", f"{d}/k.key", "--prebuilt", f"{d}/v2", "--out", f"{d}/out",
             "--url", "https://loomvault.example/p/loomvault-1.2.0.tar.gz")
    pkg = f"{d}/out/loomvault-1.2.0.tar.gz"
    try:
        m = json.loads(r.stdout)
    except ValueError:
        m = {}
    entry = m.get("platforms", {}).get("linux-" + os.uname().machine, {})
    check(r.returncode == 0 and m.get("version") == "1.2.0" and list(m["platforms"]) == ["linux-" + os.uname().machine]
          and entry.get("url") == "https://loomvault.example/p/loomvault-1.2.0.tar.gz"
          and entry.get("size") == os.path.getsize(pkg)
          and base64.b64decode(entry.get("signature", "")) == open(pkg + ".minisig", "rb").read(),
          f"package prints the manifest: version, url, size and the whole signature file ({r.stdout} {r.stderr})")
    with tarfile.open(pkg, "r:gz") as t:
        members = [(i.name, i.isreg(), i.mode, i.uid) for i in t.getmembers()]
    check(members == [("loomvault", True, 0o755, 0), ("loomvault-drive-setup", True, 0o755, 0)],
          f"the package holds the program first, then the helper, at its top ({members})")
    v = subprocess.run(["minisign", "-V", "-p", f"{d}/k.pub", "-m", pkg], capture_output=True, text=True)
    check(v.returncode == 0 and "Trusted comment: version:1.2.0" in v.stdout,
          f"the signature verifies and its trusted comment is version:1.2.0 ({v.stdout} {v.stderr})")
    r = tool(env, "package", "--key", f"{d}/k.key", "--prebuilt", f"{d}/v2", "--out", f"{d}/out")
    url = json.loads(r.stdout)["platforms"]["linux-" + os.uname().machine]["url"] if r.returncode == 0 else ""
    check(url == "https://.../loomvault-1.2.0.tar.gz" and "placeholder" in r.stderr,
          f"without --url the manifest names a placeholder and says so ({url})")
    r = tool(env, "package", "--key", f"{d}/missing.key", "--prebuilt", f"{d}/v2")
    check(r.returncode == 1 and "cannot read the key" in r.stderr, f"a missing key is refused ({r.stderr.strip()})")

    subprocess.run(["rm", "-rf", d])
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

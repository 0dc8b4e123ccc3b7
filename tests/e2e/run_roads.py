#!/usr/bin/env python3
"""The two long roads of the web app through the real window, once each. Runs inside the namespaces
that run_e2e.sh makes (run_e2e.sh --script run_roads.py <loomvault> <lv_fake_service>).

The substitute service answers for the API host on a port of its own, with its certificate from an
authority that joins the test authority in the CA bundle of this private world. The web-app host
serves pages/roads.html, which sets the token, imports a small folder and loads two designs onto
a folder that the test drive tools present as a mounted USB drive; it reports every step to the
test server. The checks then look at the service's jobs and at the drive folder.
"""
import glob
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

sys.dont_write_bytecode = True  # nothing written beside the scripts in the checkout
import run_e2e  # noqa: E402
from run_e2e import API_HOST, check, make_certificates, private_world, start_xvfb, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "lvd_" + "e2eRoadsToken_0123456789abcdefghijklmnopqrs"
# The designs of the USB selection: file id, name, project, content.
DESIGNS = [("f-rose", "Rose.jef", "Spring", b"rose stitches " * 300),
           ("f-leaf", "Leaf.jef", "Spring", b"\x00leaf\xff" * 50)]
# The folder to import: relative path, content.
IMPORTED = {"rose.pes": b"rose stitches\n" * 1000, "sub/leaf.dst": b"\x00\x01leaf\xfe" * 3,
            "sub/deeper/tulip.jef": os.urandom(70000)}
LSBLK = ('{"blockdevices":[{"name":"sdb","maj:min":"8:16","type":"disk","tran":"usb","rm":true,'
         '"size":8004304896,"model":"Test Disk","pttype":"dos","children":[{"name":"sdb1","maj:min":"MAJ_MIN",'
         '"type":"part","size":8003256320,"fstype":"vfat","fsver":"FAT32","label":"STICK"}]}]}')


def drive_tools(d, stick):
    """A folder of test drive tools presenting `stick` as the mounted volume of one USB disk. The
    partition's device number is that of the folder's file system: a load writes only there."""
    tools = f"{d}/drive-tools"
    os.makedirs(tools)
    dev = os.stat(stick).st_dev
    maj_min = f"{os.major(dev)}:{os.minor(dev)}"
    lsblk = LSBLK.replace("MAJ_MIN", maj_min)
    for name, body in (("lsblk", f"#!/bin/sh\nprintf '%s\\n' '{lsblk}'\n"), ("udisksctl", "#!/bin/sh\nexit 0\n"),
                       ("umount", "#!/bin/sh\nexit 0\n")):
        with open(f"{tools}/{name}", "w") as f:
            f.write(body)
        os.chmod(f"{tools}/{name}", 0o755)
    with open(f"{tools}/mountinfo", "w") as f:
        f.write(f"60 1 {maj_min} / {stick} rw - vfat /dev/sdb1 rw\n")
    with open(f"{tools}/mount-roots", "w") as f:
        f.write("/tmp\n")
    return tools


def files_below(root):
    out = {}
    for top, _, names in os.walk(root):
        for n in names:
            p = os.path.join(top, n)
            out[os.path.relpath(p, root)] = open(p, "rb").read()
    return out


def control(urls, path):
    """A GET on the substitute service's control port (never through a proxy)."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(urls["control"] + path, timeout=10) as r:
        return json.load(r)


def last_report(path):
    report = None
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                entry = json.loads(line)
                if entry["report"].get("roads"):
                    report = entry["report"]
    return report


def quit_during_an_import(real, d, procs, env, urls, results):
    """SIGTERM quits as the menu's Quit does, also in the middle of an import: the work stops, the
    window state is saved, the log is written to its end and the job waits to be resumed."""
    program, home = procs[-1], env["HOME"]
    program.send_signal(signal.SIGTERM)
    check(program.wait(timeout=60) == 0, f"SIGTERM after the roads quits with status 0 (got {program.returncode})")
    # From now on no upload gets an answer; the page goes the import road once more.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(urllib.request.Request(urls["control"] + "/script", method="POST", data=json.dumps(
        {"endpoint": "put", "faults": [{"kind": "hang"}] * 16}).encode()), timeout=10).close()
    puts_before = len([q for q in control(urls, "/requests") if q["endpoint"] == "put"])
    reports_before = len(open(results).readlines())
    program = subprocess.Popen([real], env=env, stdout=open(f"{d}/program2.out", "w"), stderr=subprocess.STDOUT)
    procs.append(program)

    def uploading():
        return len([q for q in control(urls, "/requests") if q["endpoint"] == "put"]) > puts_before

    def main_shown():
        return any((w, h) == (1280, 860) for _, w, h in run_e2e.visible_windows(env))
    check(wait_for(lambda: program.poll() is not None or (uploading() and main_shown()), 60) and program.poll() is None,
          "the second run shows the web app and begins to upload")
    program.send_signal(signal.SIGTERM)
    try:
        status = program.wait(timeout=60)
    except subprocess.TimeoutExpired:
        program.kill()
        status = "still running"
    check(status == 0, f"SIGTERM during an import quits with status 0 (got {status})")

    state_file = f"{home}/.local/share/{run_e2e.APP_ID}/.window-state.json"
    state = json.load(open(state_file)) if os.path.exists(state_file) else {}
    check(state.get("main", {}).get("width") == 1280 and "splash" not in state,
          f"the window state of main is saved ({state})")
    text = "".join(open(f).read() for f in sorted(glob.glob(f"{home}/Library/Logs/Loomvault/*.log")))
    lines = [l.split(" ", 1)[1].strip() for l in text.splitlines()]
    quits = [i for i, l in enumerate(lines) if l == "INFO quit on a signal signal=SIGTERM"]
    check(text.endswith("\n") and len(quits) == 2 and "INFO import stopped" in lines[quits[-1]:],
          f"the log tells of each quit and of the import stopped after the second ({lines[-6:]})")
    scans = [json.loads(l)["report"] for l in open(results).readlines()[reports_before:]]
    scan_id = next(((r.get("calls", {}).get("scan", {}).get("value") or {}).get("scanId") for r in reversed(scans)
                    if r.get("calls", {}).get("scan")), None)
    db = sqlite3.connect(f"{home}/.local/share/{run_e2e.APP_ID}/imports.sqlite3")
    job = db.execute("SELECT state FROM job WHERE client_job_id = ?", (scan_id,)).fetchone()
    files = [r[0] for r in db.execute("SELECT state FROM file WHERE client_job_id = ?", (scan_id,))]
    db.close()
    check(job == ("paused",) and len(files) == len(IMPORTED) and "verified" not in files,
          f"the stopped job waits in the store to be resumed ({scan_id}: {job}, {files})")


def main():
    real, service_bin = sys.argv[1], sys.argv[2]
    d = tempfile.mkdtemp(prefix="lv-roads-")
    procs = []
    try:
        make_certificates(d)
        # The substitute service, with its own authority added to the bundle of this world.
        with open(f"{d}/designs.json", "w") as f:
            entries = []
            for file_id, name, project, content in DESIGNS:
                with open(f"{d}/{file_id}", "wb") as g:
                    g.write(content)
                entries.append({"fileId": file_id, "name": name, "designer": "Ann", "project": project,
                                "folder": "Flowers", "path": f"{d}/{file_id}", "collections": ["c-e2e"]})
            json.dump(entries, f)
        service = subprocess.Popen([service_bin, "--host", API_HOST, "--ca-out", f"{d}/service-ca.pem", "--token",
                                    TOKEN, "--designs", f"{d}/designs.json"], stdout=subprocess.PIPE,
                                   stderr=open(f"{d}/service.log", "w"), text=True)
        procs.append(service)
        urls = json.loads(service.stdout.readline() or "{}")
        check("https" in urls, f"the substitute service is listening ({urls})")
        port = urls["https"].rsplit(":", 1)[1]
        with open(f"{d}/ca.pem", "a") as bundle, open(f"{d}/service-ca.pem") as extra:
            bundle.write(extra.read())
        private_world(d)

        # What the page needs, beside the page in a pages folder of this run.
        source, stick = f"{d}/Designs", f"{d}/stick"
        for rel, data in IMPORTED.items():
            os.makedirs(os.path.dirname(f"{source}/{rel}"), exist_ok=True)
            with open(f"{source}/{rel}", "wb") as f:
                f.write(data)
        os.makedirs(stick)
        pages = f"{d}/pages"
        os.makedirs(pages)
        shutil.copy(f"{HERE}/pages/roads.html", pages)
        with open(f"{pages}/roads.json", "w") as f:
            json.dump({"token": TOKEN, "apiBase": f"https://{API_HOST}:{port}", "folder": source,
                       "profileId": "janome", "selection": {"collectionIds": ["c-e2e"]}, "waitMs": 30000}, f)
        results = f"{d}/results.jsonl"
        server = subprocess.Popen([sys.executable, f"{HERE}/test_server.py", "--cert", f"{d}/server.pem",
                                   "--key", f"{d}/server.key", "--pages", pages, "--results", results,
                                   "--app-page", "roads.html"], stdout=subprocess.PIPE,
                                  stderr=open(f"{d}/server.log", "w"), text=True)
        procs.append(server)
        check(server.stdout.readline().strip() == "ready", "the test server is listening on 127.0.0.1:443")
        xvfb, display = start_xvfb(d)
        procs.append(xvfb)

        home = f"{d}/home"
        os.makedirs(f"{home}/.config")
        os.makedirs(f"{d}/run", mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY")}
        env.update(HOME=home, XDG_RUNTIME_DIR=f"{d}/run", NO_AT_BRIDGE="1", GDK_BACKEND="x11", DISPLAY=display,
                   ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
                   XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache", LOOMVAULT_TEST_DRIVE_TOOLS=drive_tools(d, stick))
        program = subprocess.Popen([real], env=env, stdout=open(f"{d}/program.out", "w"), stderr=subprocess.STDOUT)
        procs.append(program)

        def ended():
            rep = last_report(results)
            return program.poll() is not None or (rep is not None and ("finished" in rep or "stopped" in rep))
        wait_for(ended, 100)
        rep = last_report(results) or {}
        check(rep.get("finished") is True, f"the page went both roads to their end (steps {rep.get('steps')}, "
                                          f"stopped: {rep.get('stopped')}, calls: {rep.get('calls')})")
        calls, events = rep.get("calls", {}), rep.get("events", {})

        # The import road.
        check(calls.get("token") == {"ok": True, "value": None}, f"the token and API base are taken ({calls.get('token')})")
        scan_id = (calls.get("scan", {}).get("value") or {}).get("scanId")
        check(bool(scan_id), f"the scan starts and answers its id ({calls.get('scan')})")
        verdicts = [p for p in events.get("import:status", []) if p.get("kind") == "review"]
        total = sum(len(v) for v in IMPORTED.values())
        want_verdict = {"kind": "review", "folder": "Designs",
                        "scan": {"bytes": total, "files": len(IMPORTED), "jobId": scan_id, "scanId": scan_id,
                                 "skipped": verdicts[0]["scan"]["skipped"] if verdicts else None},
                        "result": {"bytes": total, "files": len(IMPORTED), "jobId": scan_id, "ok": True, "plan": "pro"}}
        check(len(verdicts) == 2 and all(v == want_verdict for v in verdicts),
              f"the review after the scan and the one asked for give the same verdict ({verdicts})")
        check(calls.get("review") == {"ok": True, "value": None} and calls.get("start") == {"ok": True, "value": None},
              f"review and start answer null ({calls.get('review')}, {calls.get('start')})")
        check(not events.get("import:error"), f"no import:error ({events.get('import:error')})")
        jobs, requests = control(urls, "/jobs"), control(urls, "/requests")
        api = [(q["method"], q["path"]) for q in requests if q["endpoint"] not in ("put", "get")]
        bad = [(q["method"], q["path"], dict(q["headers"]).get("Host"), dict(q["headers"]).get("Authorization"))
               for q in requests if q["endpoint"] not in ("put", "get") and
               (dict(q["headers"]).get("Host") != f"{API_HOST}:{port}" or
                dict(q["headers"]).get("Authorization") != f"Bearer {TOKEN}")]
        check(api and not bad, f"every API call goes to the stored base with the page's token ({len(api)} calls; "
                               f"others: {bad})")
        got = sorted((f["relPath"], f["sha256"], f["state"], f["check"]) for j in jobs for f in j["files"])
        want = sorted((rel, hashlib.sha256(data).hexdigest(), "verified", "ok") for rel, data in IMPORTED.items())
        check([(j["clientJobId"], j["rootName"], j["registrations"]) for j in jobs] == [(scan_id, "Designs", 2)],
              f"the service holds one job, registered twice ({[(j['clientJobId'], j['registrations']) for j in jobs]})")
        check(got == want, f"every stored object decrypts to the scanned bytes ({got})")
        done = events.get("import:done", [])
        check(done == [{"jobId": scan_id, "added": len(IMPORTED), "duplicates": 0, "failed": 0, "skipped": []}],
              f"one import:done with every file added reaches the page ({done})")

        # The USB road.
        drives = (calls.get("drives") or {}).get("value") or []
        check(len(drives) == 1 and drives[0].get("mountPath") == stick,
              f"the test drive is listed with the folder as its mount path ({drives})")
        plan = (calls.get("plan") or {}).get("value")
        check(plan == {"files": 2, "bytes": sum(len(c) for *_, c in DESIGNS), "leftOut": 0, "extras": 0,
                       "folders": [{"path": "EMB/Embf", "count": 2}], "overLimit": False, "canSplit": False},
              f"the plan puts both designs in the machine's design folder ({plan})")
        check(calls.get("load") == {"ok": True, "value": None}, f"the load answers null ({calls.get('load')})")
        progress = events.get("usb:progress", [])
        check(progress == [{"done": 1, "total": 2}, {"done": 2, "total": 2}], f"one usb:progress per design ({progress})")
        check(events.get("usb:done") == [{"written": 2, "renamed": 0, "verified": 2}],
              f"usb:done counts two written and verified ({events.get('usb:done')})")
        on_drive = files_below(stick)
        want_drive = {f"EMB/Embf/{name}": content for _, name, _, content in DESIGNS}
        check(on_drive == want_drive, f"the drive holds the designs' plain bytes ({sorted(on_drive)})")
        check(program.poll() is None, "the program is still running at the end")
        # One file a day: a run over midnight writes two.
        lines = [l.split(" ", 1)[1].strip() for log in sorted(glob.glob(f"{home}/Library/Logs/Loomvault/*.log"))
                 for l in open(log).read().splitlines()]
        check("INFO import finished" in lines and "INFO load onto drive finished written=2" in lines
              and not [l for l in lines if not l.startswith("INFO ")],
              f"the log tells both roads' ends and holds no warning or error ({lines})")

        quit_during_an_import(real, d, procs, env, urls, results)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        status = run_e2e.finish(d, "roads", ("program.out", "service.log", "server.log"), 40)
    return status


if __name__ == "__main__":
    sys.exit(main())

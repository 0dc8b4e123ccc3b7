#!/usr/bin/env python3
"""Drives lv_bridge_host against lv_fake_service through one bulk import and checks every line.

usage: bridge_host_check.py <lv_bridge_host> <lv_fake_service>
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request


def fail(message, lines=()):
    for line in lines:
        print(line, file=sys.stderr)
    print("bridge_host_check: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    host, service_bin = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        ca = os.path.join(tmp, "ca.pem")
        service = subprocess.Popen([service_bin, "--ca-out", ca], stdout=subprocess.PIPE, text=True)
        try:
            urls = json.loads(service.stdout.readline())
            # The folder is picked in the dialog by its bytes, a name that is not UTF-8; the page
            # is given it as text, and a sibling whose name reads the same must stay unread.
            source = os.fsencode(tmp) + b"/Caf\xe9 designs"
            sibling = os.fsencode(tmp) + b"/Caf\xef\xbf\xbd designs"
            source_text = source.decode("utf-8", "replace")
            files = {source: {b"rose.pes": b"rose stitches", b"sub/leaf.dst": b"leaf"},
                     sibling: {b"other.pes": b"a sibling's design"}}
            for folder, inside in files.items():
                for rel, data in inside.items():
                    os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
                    with open(os.path.join(folder, rel), "wb") as f:
                        f.write(data)
            env = dict(os.environ, TMPDIR=tmp)
            # Payloads nested 64 deep are served; deeper ones are refused as the line they came
            # on, and the host serves the next line.
            def nested(depth):
                return '{"args": ' + "[" * (depth - 1) + "]" * (depth - 1) + "}"
            calls = [
                {"id": 1, "cmd": "desktop_import_status"},
                '{"id": 7, "cmd": "desktop_import_status", "payload": %s}' % nested(64),
                '{"id": 8, "cmd": "desktop_import_status", "payload": %s}' % nested(65),
                '{"id": 9, "cmd": "desktop_import_status", "payload": %s}' % nested(5000),
                {"id": 2, "cmd": "Desktop_import_status"},
                {"id": 3, "cmd": "desktop_import_start", "payload": {"args": {}}},
                {"pathAnswerHex": "2f7"},
                {"pathAnswerHex": source.hex()},
                {"id": 10, "cmd": "desktop_import_choose_folder"},
                {"wait": True},
                {"id": 4, "cmd": "desktop_import_scan", "payload": {"args": {"path": source_text}}},
                {"wait": True},
            ]
            proc = subprocess.Popen(
                [host, "--data-dir", os.path.join(tmp, "data"), "--api-base", urls["https"], "--token",
                 "test-token", "--ca-file", ca],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            for call in calls:
                proc.stdin.write((call if isinstance(call, str) else json.dumps(call)) + "\n")
            proc.stdin.flush()
            lines = []
            scan_id = None
            # Read until the scan's review verdict arrives, then start the job.
            while scan_id is None:
                line = proc.stdout.readline()
                if not line:
                    fail("the host ended early", lines)
                lines.append(line.rstrip("\n"))
                msg = json.loads(line)
                if msg.get("type") == "event" and msg["payload"].get("kind") == "review":
                    scan_id = msg["payload"]["scan"]["scanId"]
            rest, _ = proc.communicate(
                "\n".join(json.dumps(c) for c in [
                    {"id": 5, "cmd": "desktop_import_start", "payload": {"args": [scan_id]}},
                    {"wait": True},
                    {"id": 6, "cmd": "desktop_import_jobs"},
                ]) + "\n", timeout=120)
            lines += rest.splitlines()
            if proc.returncode != 0:
                fail("the host exited with %d" % proc.returncode, lines)
            answers = {json.loads(l)["id"]: l for l in lines if json.loads(l).get("type") == "answer"}
            expect = {
                1: '{"type":"answer","id":1,"ok":true,"value":{"kind":"idle"}}',
                2: '{"type":"answer","id":2,"ok":false,"value":"Command Desktop_import_status not found"}',
                3: '{"type":"answer","id":3,"ok":false,"value":"invalid args `args` for command '
                   '`desktop_import_start`: missing field `jobId`"}',
                4: '{"type":"answer","id":4,"ok":true,"value":{"scanId":"%s"}}' % scan_id,
                5: '{"type":"answer","id":5,"ok":true,"value":null}',
                7: '{"type":"answer","id":7,"ok":true,"value":{"kind":"idle"}}',
            }
            for key, want in expect.items():
                if answers.get(key) != want:
                    fail("answer %d: got %s, want %s" % (key, answers.get(key), want), lines)
            if json.loads(answers.get(10, "{}")).get("value") != {"path": source_text, "name": "Caf\ufffd designs"}:
                fail("answer 10: the picked folder as text: %s" % answers.get(10), lines)
            too_deep = '{"type":"error","message":"nested deeper than 64"}'
            bad_hex = '{"type":"error","message":"pathAnswerHex needs a path\'s bytes, two hexadecimal digits each"}'
            if [l for l in lines if '"type":"error"' in l] != [too_deep, too_deep, bad_hex] or 8 in answers or 9 in answers:
                fail("the lines nested too deep and the odd hexadecimal answer were not refused, each once", lines)
            jobs = json.loads(answers[6])["value"]
            if [(j["jobId"], j["state"], j["done"], j["total"]) for j in jobs] != [(scan_id, "finished", 2, 2)]:
                fail("job list: %s" % answers[6], lines)
            events = [json.loads(l) for l in lines if json.loads(l).get("type") == "event"]
            if not any(e["event"] == "import:done" for e in events):
                fail("no import:done", lines)
            if any(e["label"] != "main" for e in events):
                fail("an event went elsewhere than main", lines)
            with urllib.request.urlopen(urls["control"] + "/jobs") as r:
                served = json.load(r)
            states = sorted((f["relPath"] if "relPath" in f else f.get("rel_path"), f["state"], f.get("check"))
                            for j in served for f in j["files"])
            if [s[:2] for s in states] != [("rose.pes", "verified"), ("sub/leaf.dst", "verified")] or any(
                    s[2] not in (None, "ok") for s in states):
                fail("service files (the picked folder's, all verified): %s" % states, lines)
        finally:
            service.terminate()
            service.wait(timeout=30)
    print("bridge_host_check: ok")


if __name__ == "__main__":
    main()

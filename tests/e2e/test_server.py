#!/usr/bin/env python3
"""A small HTTPS server for the end-to-end tests.

Serves the probe pages by host name and records what the pages report:
  GET  /            on the web-app host: pages/app.html (or --app-page), after --app-delay seconds
  GET  /<name>.js, /<name>.json   on any host: that file of the pages folder
  GET  /probe       on any host: pages/probe.html
  GET  /frame       on any host: pages/frame.html
  POST /report      appends {"host": ..., "report": <body>} as one JSON line to --results
Usage: test_server.py --cert C --key K --pages DIR --results FILE [--port 443] [--app-host H] [--app-delay S]
       [--app-page NAME]
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--pages", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--app-host", default="app.loomvault.example")
    ap.add_argument("--app-delay", type=float, default=0.0)
    ap.add_argument("--app-page", default="app.html")
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *a):
            sys.stderr.write("test_server: " + (fmt % a) + "\n")

        def host(self):
            return (self.headers.get("Host") or "").split(":")[0]

        def send(self, code, body=b"", ctype="text/plain"):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def page(self, name):
            with open(os.path.join(args.pages, name), "rb") as f:
                self.send(200, f.read(), "text/html; charset=utf-8")

        def do_GET(self):
            path = self.path.split("?")[0]
            if path == "/" and self.host() == args.app_host:
                time.sleep(args.app_delay)
                self.page(args.app_page)
            elif path == "/probe":
                self.page("probe.html")
            elif path == "/frame":
                self.page("frame.html")
            elif path.endswith((".js", ".json")) and "/" not in path[1:] and \
                    os.path.isfile(os.path.join(args.pages, path[1:])):
                with open(os.path.join(args.pages, path[1:]), "rb") as f:
                    kind = "text/javascript" if path.endswith(".js") else "application/json"
                    self.send(200, f.read(), kind + "; charset=utf-8")
            else:
                self.send(404, b"not found")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace")
            if self.path != "/report":
                self.send(404, b"not found")
                return
            try:
                report = json.loads(body)
            except ValueError:
                report = {"unparsed": body}
            with lock, open(args.results, "a", encoding="utf-8") as f:
                f.write(json.dumps({"host": self.host(), "report": report}) + "\n")
            self.send(204)

        def do_OPTIONS(self):
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Access-Control-Allow-Methods", "POST")
            self.send_header("Access-Control-Allow-Headers", "*")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

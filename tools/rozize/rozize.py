#!/usr/bin/env python3
"""A small stand-in for the rozize link-keeping service, for the demo and the tests.

It answers the two exchanges the station makes, on the loopback address only:
  POST /api/login  form user, pass  -> {"code":200,"data":{"token":"..."}} or code 401
  POST /api/poll   form keep, t     -> {"code":200} when t is a token it issued, else code 401
Replies use HTTP status 200 and the reply document form; unknown paths get HTTP 404.

Every exchange is appended to the record file as one JSON line, e.g.
  {"event": "login", "ok": true, "user": "demo"}
  {"event": "poll", "keep": 3, "ok": true}
The password is never written anywhere.

Usage: rozize.py --settings SETTINGS.yaml --record RECORD.jsonl
The settings file is the one the station reads (port, user, pass, timeout); port 0 or none
means 2666.
"""

import argparse
import http.server
import json
import os
import secrets
import sys
import threading
import urllib.parse

DEFAULT_PORT = 2666


def read_settings(path):
    """Reads the flat "key: value" lines of a settings file; nested or list lines are skipped."""
    settings = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            if not raw.strip() or raw.lstrip().startswith("#") or raw[0] in " \t-":
                continue
            key, sep, value = raw.partition(":")
            if not sep:
                continue
            value = value.strip()
            if value[:1] in ("'", '"'):
                quote = value[0]
                end = value.find(quote, 1)
                value = value[1:end] if end > 0 else value[1:]
            else:
                value = value.split(" #", 1)[0].strip()
            settings[key.strip()] = value
    return settings


class Record:
    """Appends one JSON line per event; each line is one write, so readers never see half."""

    def __init__(self, path):
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self._lock = threading.Lock()

    def add(self, **event):
        line = (json.dumps(event, sort_keys=True, ensure_ascii=False) + "\n").encode()
        with self._lock:
            os.write(self._fd, line)


class Service:
    def __init__(self, user, password, record):
        self.user = user
        self.password = password
        self.record = record
        self.tokens = set()
        self.lock = threading.Lock()

    def login(self, form):
        user = form.get("user", "")
        ok = user == self.user and secrets.compare_digest(
            form.get("pass", "").encode(), self.password.encode())
        self.record.add(event="login", user=user, ok=ok)
        if not ok:
            return {"code": 401, "mesg": "invalid user or password"}
        token = secrets.token_hex(16)
        with self.lock:
            self.tokens.add(token)
        return {"code": 200, "data": {"token": token}}

    def poll(self, form):
        with self.lock:
            valid = form.get("t", "") in self.tokens
        try:
            keep = int(form.get("keep", ""))
        except ValueError:
            keep = None
        if not valid:
            self.record.add(event="poll", keep=keep, ok=False)
            return {"code": 401, "mesg": "invalid token"}
        if keep is None or keep < 0:
            self.record.add(event="poll", keep=keep, ok=False)
            return {"code": 400, "mesg": "invalid keep"}
        self.record.add(event="poll", keep=keep, ok=True)
        return {"code": 200}


def make_handler(service):
    routes = {"/api/login": service.login, "/api/poll": service.poll}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            route = routes.get(urllib.parse.urlsplit(self.path).path)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace")
            if route is None:
                self.answer(404, b"404 page not found\n", "text/plain; charset=utf-8")
                return
            form = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
            reply = json.dumps(route(form), ensure_ascii=False).encode()
            self.answer(200, reply, "application/json")

        def answer(self, status, body, content_type):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            pass  # request lines carry nothing worth keeping; the record holds the events

    return Handler


def main():
    parser = argparse.ArgumentParser(description="rozize stand-in service")
    parser.add_argument("--settings", required=True, help="rozize settings file (YAML)")
    parser.add_argument("--record", required=True, help="file the events are appended to")
    args = parser.parse_args()

    settings = read_settings(args.settings)
    try:
        port = int(settings.get("port") or 0) or DEFAULT_PORT
    except ValueError:
        sys.exit("rozize: invalid port in %s" % args.settings)
    service = Service(settings.get("user", ""), settings.get("pass", ""), Record(args.record))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), make_handler(service))
    server.daemon_threads = True
    print("rozize stand-in listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

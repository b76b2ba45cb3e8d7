#!/usr/bin/env python3
"""Black-box tests of the rozize stand-in: runs it on a free loopback port in a temporary
directory and talks to it over HTTP."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StandInTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.settings = os.path.join(self.dir.name, "settings.yaml")
        self.record = os.path.join(self.dir.name, "record.jsonl")
        with open(self.settings, "w") as f:
            f.write("# demo\nport: %d\nuser: demo\npass: \"s3cret word\"  \ntimeout: 2\n"
                    "extra:\n  nested: 1\n" % self.port)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "rozize.py"), "--settings", self.settings,
             "--record", self.record], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.assertEqual(line.strip(), "rozize stand-in listening on 127.0.0.1:%d" % self.port)

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.dir.cleanup()

    def post(self, path, form):
        req = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.port, path),
            data=urllib.parse.urlencode(sorted(form.items())).encode(),
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req, timeout=60) as resp:
            self.assertEqual(resp.status, 200)
            return json.loads(resp.read())

    def events(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def test_login_then_keep(self):
        reply = self.post("/api/login", {"user": "demo", "pass": "s3cret word"})
        self.assertEqual(reply["code"], 200)
        token = reply["data"]["token"]
        self.assertIsInstance(token, str)
        self.assertTrue(token)
        self.assertEqual(self.post("/api/poll", {"keep": "3", "t": token}), {"code": 200})
        self.assertEqual(self.post("/api/poll", {"keep": "0", "t": token}), {"code": 200})
        self.assertEqual(self.events(), [
            {"event": "login", "ok": True, "user": "demo"},
            {"event": "poll", "keep": 3, "ok": True},
            {"event": "poll", "keep": 0, "ok": True},
        ])

    def test_refusals(self):
        cases = [
            ("/api/login", {"user": "demo", "pass": "wrong"}, 401),
            ("/api/login", {"user": "other", "pass": "s3cret word"}, 401),
            ("/api/login", {}, 401),
            ("/api/poll", {"keep": "3", "t": "made-up"}, 401),
            ("/api/poll", {"keep": "3", "t": ""}, 401),
        ]
        for path, form, code in cases:
            reply = self.post(path, form)
            self.assertEqual(reply["code"], code, (path, form))
            self.assertTrue(reply["mesg"])
            self.assertNotIn("data", reply)
        token = self.post("/api/login", {"user": "demo", "pass": "s3cret word"})["data"]["token"]
        self.assertEqual(self.post("/api/poll", {"keep": "x", "t": token})["code"], 400)
        self.assertTrue(all(not e["ok"] for e in self.events()[:len(cases)]))

    def test_password_never_recorded(self):
        self.post("/api/login", {"user": "demo", "pass": "s3cret word"})
        self.post("/api/login", {"user": "demo", "pass": "guess"})
        with open(self.record) as f:
            text = f.read()
        self.assertNotIn("s3cret", text)
        self.assertNotIn("guess", text)

    def test_unknown_path(self):
        with self.assertRaises(urllib.error.HTTPError) as cm:
            self.post("/api/other", {})
        self.assertEqual(cm.exception.code, 404)


if __name__ == "__main__":
    unittest.main()

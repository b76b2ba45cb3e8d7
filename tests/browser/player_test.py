#!/usr/bin/python3
"""End to end in a real browser: the player page of a running station plays the camera.

A test camera (an RTSP server on loopback with a moving pattern), the rozize stand-in and the
built station with its pipeline run on free ports in a temporary folder. Headless Chromium,
driven through chromedriver, opens the player page, which polls for the playlist; a VOD start
makes the station's puller feed the forwarder and the encoder; the page must then play (the
video's position advances) and log "HLS 流加载成功，开始播放". A screenshot of the playing page
is saved. A VOD stop must then empty the VOD directory and send the page back to polling.

Runs with the system interpreter (Debian's selenium). Usage:
  player_test.py --build BUILD_TREE --screenshot PNG
Every process it starts is ended before it returns.
"""

import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PATIENCE = 90  # seconds: only stops a hung run; a sanitized station on a busy machine is slow
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--window-size=1000,1000",
]
LOADED = "HLS 流加载成功，开始播放"
POLLING = "尝试加载 manifest"

ARGS = None


def free_port():
    # Free for TCP and UDP on all interfaces: the station binds both on its port.
    while True:
        with socket.socket() as t:
            t.bind(("", 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("", port))
                except OSError:
                    continue
            return port


def wait_until(what, done, limit=PATIENCE):
    deadline = time.monotonic() + limit
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.25)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def api(port, method, path):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    with urllib.request.urlopen(req, timeout=PATIENCE) as r:
        return json.loads(r.read().decode())


class Stack:
    """The camera, rozize and the station, each a child of this process, ended by stop()."""

    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.children = []

    def start(self, name, argv, ready=None):
        path = os.path.join(self.work, name + ".out")
        with open(path, "w") as out:
            child = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.work)
        self.children.append(child)
        if ready:
            wait_until(f"{name} to be ready",
                       lambda: ready in read(path) or child.poll() is not None)
            if child.poll() is not None:
                raise AssertionError(f"{name} ended early:\n{read(path)}")
        return child

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()


class PlayerPageTest(unittest.TestCase):
    def setUp(self):
        # The host-wide lock of the tests that start or stop VOD (the C++ tests take the same
        # file): a stop kills the pullers of the whole host. It is given back last, once
        # everything this test started has ended.
        lock = open(os.path.join(tempfile.gettempdir(), "revevaz-vod-pullers.lock"), "a")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        self.work = tempfile.mkdtemp(prefix="revevaz-browser-")
        self.stack = Stack(ARGS.build, self.work)
        self.driver = None
        self.addCleanup(shutil.rmtree, self.work, True)
        self.addCleanup(self.stack.stop)

    def start_stack(self):
        self.stack.start(
            "camera", [sys.executable, os.path.join(ROOT, "tools/camera/test_camera.py")],
            ready="listening on ")
        camera_url = read(os.path.join(self.work, "camera.out")).split("listening on ")[1].split()[0]

        rozize_port = free_port()
        with open(os.path.join(self.work, "rozize.yaml"), "w") as f:
            f.write(f"port: {rozize_port}\nuser: browser\npass: \"browser-test\"\ntimeout: 2\n")
        self.stack.start("rozize", ["python3", os.path.join(ROOT, "tools/rozize/rozize.py"),
                                    "--settings", "rozize.yaml", "--record", "rozize.jsonl"],
                         ready=f"listening on 127.0.0.1:{rozize_port}")

        self.start_station(camera_url)
        # Pullers outlive the station: whatever happens, the test ends the one it caused.
        self.addCleanup(self.stop_vod)
        wait_until("the rozize login",
                   lambda: '"ok": true' in read(os.path.join(self.work, "rozize.jsonl")))

    def start_station(self, camera_url):
        """Starts the station with one camera at camera_url and rozize.yaml of the work folder."""
        self.port = free_port()
        with open(os.path.join(self.work, "settings.yaml"), "w") as f:
            f.write(f"port: {self.port}\nwork_dir: data\nstorage: store\n"
                    f"pipeline:\n  port: {free_port()}\n  cameras:\n"
                    f"    - node: 1\n      name: test camera\n      url: {camera_url}\n"
                    f"rozize: {self.work}/rozize.yaml\n")
        self.stack.start("station", [os.path.join(ARGS.build, "bin/revevaz"),
                                     "-config", "settings.yaml"],
                         ready="Starting HTTP server on port")
        self.vod = os.path.join(self.work, "data/vod")
        wait_until("the station to serve", self.serving)

    def serving(self):
        try:
            return api(self.port, "GET", "/api/vod")["code"] == 200
        except OSError:
            return False

    def stop_vod(self):
        try:
            api(self.port, "DELETE", "/api/vod")
        except OSError:
            pass

    def start_browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + os.path.join(self.work, "chromium-profile"))
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                          log_path=os.path.join(self.work, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.addCleanup(self.driver.quit)
        self.driver.set_page_load_timeout(PATIENCE)

    def panel(self):
        return self.driver.execute_script("return document.getElementById('log').innerText")

    def position(self):
        return self.driver.execute_script("return document.getElementById('video').currentTime")

    def vod_files(self):
        try:
            return sorted(e.name for e in os.scandir(self.vod) if e.is_file())
        except FileNotFoundError:
            return []

    def test_page_plays_the_camera_and_goes_back_to_polling(self):
        self.start_stack()
        self.start_browser()
        self.driver.get(f"http://127.0.0.1:{self.port}/")
        wait_until("the page to poll for the playlist", lambda: POLLING in self.panel())

        self.assertEqual(api(self.port, "GET", "/api/vod/1"), {"code": 200})
        try:
            wait_until("the player to load the stream", lambda: LOADED in self.panel(),
                       limit=2 * PATIENCE)
            first = wait_until("playback to begin", lambda: self.position() > 0 and self.position())
            wait_until("the position to advance", lambda: self.position() > first + 1.0)
        except AssertionError:
            print(self.panel(), file=sys.stderr)
            print(read(os.path.join(self.work, "station.out"))[-4000:], file=sys.stderr)
            raise
        os.makedirs(os.path.dirname(ARGS.screenshot), exist_ok=True)
        self.assertTrue(self.driver.save_screenshot(ARGS.screenshot))
        self.assertIn("播放成功", self.driver.execute_script(
            "return document.getElementById('status').innerText"))

        polls_before = self.panel().count(POLLING)
        before = self.vod_files()
        self.assertIn("stream.m3u8", before)
        self.assertEqual(api(self.port, "DELETE", "/api/vod"), {"code": 200})
        # The encoder may still turn frames that were on their way into one more segment and
        # playlist after the emptying, so the files of before are what must be gone.
        log = read(os.path.join(self.work, "logs/log"))
        self.assertIn("已删除文件: stream.m3u8", log)
        self.assertRegex(log, r"VOD目录清理完成，共删除 [1-9][0-9]* 个文件")
        segments = [f for f in before if f.endswith(".ts")]
        self.assertTrue(segments)
        self.assertEqual([f for f in self.vod_files() if f in segments], [])
        polled_again = lambda: self.panel().count(POLLING) > polls_before
        try:
            wait_until("the page to poll again", polled_again, limit=20)
        except AssertionError:
            # A playlist the encoder wrote after the emptying can keep the page on the
            # stream; a second stop, with no puller left to feed it, empties that too.
            self.assertEqual(api(self.port, "DELETE", "/api/vod"), {"code": 200})
            wait_until("the page to poll again", polled_again)

    # Runs before the page's own script: timers 50 times faster, the first answers of fetch
    # scripted (a server error, a failed fetch, a failure naming 404, a blank playlist), and
    # every fetch, timer delay and console line recorded.
    PAGE_HARNESS = """
    (function () {
        var realTimeout = window.setTimeout;
        window.__delays = [];
        window.setTimeout = function (fn, ms) {
            window.__delays.push(ms);
            return realTimeout.call(window, fn, (ms || 0) / 50);
        };
        window.__console = [];
        ['log', 'warn', 'error'].forEach(function (level) {
            var real = console[level].bind(console);
            console[level] = function (text) {
                window.__console.push([level, String(text)]);
                real.apply(null, arguments);
            };
        });
        var scripted = [
            function () {
                return Promise.resolve(new Response('', {
                    status: 500, statusText: 'Internal Server Error'}));
            },
            function () { return Promise.reject(new TypeError('Failed to fetch')); },
            function () { return Promise.reject(new Error('proxy answered 404')); },
            function () { return Promise.resolve(new Response(' \\n\\t', {status: 200})); },
        ];
        var realFetch = window.fetch;
        window.__fetches = [];
        window.fetch = function (url, init) {
            window.__fetches.push([String(url), init && init.cache]);
            var next = scripted.shift();
            return next ? next() : realFetch.apply(window, arguments);
        };
    })();
    """

    def messages(self):
        """The console lines of the page so far, as [level, text without its time]."""
        lines = self.driver.execute_script("return window.__console")
        for level, text in lines:
            self.assertRegex(text, r"^\[[^\]]+\] ")
        return [[level, text.split("] ", 1)[1]] for level, text in lines]

    def test_page_waits_retries_and_resets_without_a_stream(self):
        # No rozize, and a camera nobody starts: the playlist never comes.
        with open(os.path.join(self.work, "rozize.yaml"), "w") as f:
            f.write(f"port: {free_port()}\n")
        self.start_station("rtsp://127.0.0.1:1/none")
        self.start_browser()
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                    {"source": self.PAGE_HARNESS})
        self.driver.get(f"http://127.0.0.1:{self.port}/")
        timeouts = lambda: [t for _, t in self.messages()].count("加载超时，触发重置机制")
        wait_until("two resets", lambda: timeouts() >= 2)

        attempt = "尝试加载 manifest (第{}次)".format
        first_wait = (
            ["初始化播放器...", "HLS.js 支持正常", "开始自动播放...", attempt(1),
             "加载失败，3秒后重试: Manifest 请求失败: 500 Internal Server Error", attempt(1),
             "加载失败，3秒后重试: Failed to fetch", attempt(1)]
            + [attempt(n) for n in range(2, 31)]
            + ["加载超时，触发重置机制", "播放器状态已完全重置"]
            + [attempt(n) for n in range(1, 31)]
            + ["加载超时，触发重置机制", "播放器状态已完全重置"])
        got = self.messages()
        self.assertEqual([t for _, t in got[:len(first_wait)]], first_wait)
        self.assertEqual({level for level, _ in got}, {"log"})
        # Server errors wait 3 s without counting; a missing or blank playlist 1 s; a reset 1 s.
        delays = self.driver.execute_script("return window.__delays")
        self.assertEqual(delays[:34], [3000, 3000] + [1000] * 32)
        # Only the playlist is ever fetched, never from the cache and never a control endpoint.
        fetches = self.driver.execute_script("return window.__fetches")
        self.assertEqual({tuple(f) for f in fetches}, {("/vod/stream.m3u8", "no-cache")})
        status = self.driver.execute_script(
            "var s = document.getElementById('status'); return [s.className, s.innerText]")
        self.assertEqual(status, ["status loading", "正在等待 HLS 流..."])

        # The panel keeps the newest 100 entries, the same lines as the console, scrolled down.
        wait_until("more than 100 entries", lambda: len(self.messages()) > 110)
        entries, console, below = self.driver.execute_script(
            "var p = document.getElementById('log');"
            "return [Array.from(p.children, function (e) { return e.textContent; }),"
            "        window.__console.map(function (c) { return c[1]; }),"
            "        p.scrollHeight - p.scrollTop - p.clientHeight]")
        self.assertEqual(entries, console[-100:])
        self.assertLessEqual(below, 1)

def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--screenshot", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()

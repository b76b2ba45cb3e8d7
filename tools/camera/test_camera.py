#!/usr/bin/python3
"""A test camera for the demo and the end-to-end tests: an RTSP server on the loopback address
that streams a moving test pattern as H.264, like a network camera would.

It runs Debian's GStreamer RTSP server library through Debian's Python bindings, hence the
system interpreter. All viewers share one encoder; the pattern is small (the station's puller
scales it to 1280x720), so the camera costs little CPU.

Usage: test_camera.py [--port PORT] [--path /NAME] [--size WxH]
Prints "listening on rtsp://127.0.0.1:PORT/NAME" once the server accepts viewers, then serves
until it is ended by SIGTERM or SIGINT. Port 0 (the default) takes a free port.
"""

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def launch_line(width, height):
    # A scrolling colour-bar pattern, so a player shows motion; one key frame a second keeps
    # the start of a new viewer short.
    return (
        "( videotestsrc is-live=true pattern=smpte horizontal-speed=4 "
        f"! video/x-raw,width={width},height={height},framerate=25/1 "
        "! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
        "bitrate=512 ! rtph264pay name=pay0 pt=96 config-interval=1 )"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--path", default="/camera")
    parser.add_argument("--size", default="320x180")
    args = parser.parse_args()
    width, _, height = args.size.partition("x")
    if not args.path.startswith("/"):
        parser.error("--path must begin with /")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(int(width), int(height)))
    factory.set_shared(True)
    server.get_mount_points().add_factory(args.path, factory)
    if server.attach(None) == 0:
        sys.exit(f"test camera: cannot listen on 127.0.0.1:{args.port}")

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f"listening on rtsp://127.0.0.1:{server.get_bound_port()}{args.path}", flush=True)
    loop.run()


if __name__ == "__main__":
    main()

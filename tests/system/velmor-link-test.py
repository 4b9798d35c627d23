#!/usr/bin/python3
"""velmor-link as a user starts it: from another working folder, found by a device over the
beacon and WebSocket, refusing a second copy, and ended by SIGTERM without leaving
screen-host or its shared memory behind.

Runs under scripts/with-env --x11 --pulse --netns (private display, sound server, network
namespace, HOME and XDG folders). Usage: velmor-link-test.py <velmor-link>
"""

import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import time

import websockets

PROGRAM = os.path.abspath(sys.argv[1])
DATA = os.environ["XDG_DATA_HOME"]
LOG = os.path.join(DATA, "VelmorLink", "velmor-log.txt")
HELPER_LOG = os.path.join(DATA, "VelmorLink", "velmor-vp-log.txt")
failures = []

# libxkbcommon-x11, which Qt's X11 platform loads, reads atom names with strndup beyond
# their end; a sanitizer build's strict string checks would stop the program right there.
ENV = dict(os.environ)
if "ASAN_OPTIONS" in ENV:
    ENV["ASAN_OPTIONS"] = ENV["ASAN_OPTIONS"].replace("strict_string_checks=1", "strict_string_checks=0")


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def read_log(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def children_named(pid, name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm == name:
            found.append(int(entry))
    return found


def frame_channels():
    # The frame channel's objects are named per user and per runtime folder.
    runtime = os.environ["XDG_RUNTIME_DIR"].encode()
    h = 2166136261
    for byte in runtime:
        h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
    prefix = f"velmor-fc-{os.geteuid()}-{h:08x}-"
    return [name for name in os.listdir("/dev/shm") if name.startswith(prefix)]


async def ping():
    async with websockets.connect("ws://127.0.0.1:2001", open_timeout=5, close_timeout=2) as ws:
        await ws.send(json.dumps({"cmd": "ping"}))
        return json.loads(await asyncio.wait_for(ws.recv(), 5))


def answers_ping():
    try:
        return asyncio.run(ping()).get("status") == "OK"
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
        return False


def beacon_datagram():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 2000))
    s.settimeout(5)
    try:
        return s.recvfrom(1024)[0]
    except socket.timeout:
        return b""
    finally:
        s.close()


def main():
    # A working folder that is not the program's: screen-host must still be found.
    first = subprocess.Popen([PROGRAM], cwd="/", env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        check(wait_until(answers_ping, 60), "the control server answers a WebSocket ping on 2001")
        check(first.poll() is None, "the program runs")
        helpers = wait_until(lambda: children_named(first.pid, "screen-host"), 20)
        check(len(helpers) == 1, "screen-host runs as the program's child, started from another working folder")
        check(wait_until(frame_channels, 20), "the frame channel exists while the program runs")
        check(wait_until(lambda: "Screen-Host started" in read_log(HELPER_LOG), 10), "screen-host writes its own log file")
        check(len(beacon_datagram()) > 0, "the beacon announces the program")
        log = read_log(LOG)
        check(log.count("App started:      ") == 1 and log.count("App started, UTC: ") == 1,
              "the log file has the two start lines")

        second = subprocess.run([PROGRAM], cwd="/", env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        check(second.returncode == 0, "a second start exits 0 (got %d)" % second.returncode)
        check(b"Another instance already running. Exiting..." in second.stdout,
              "a second start says another instance runs")
        log = read_log(LOG)
        check(log.count("App started:      ") == 2 and log.count("App started, UTC: ") == 2,
              "a second start writes its two start lines too")
        check(first.poll() is None and answers_ping(), "the first instance keeps running")

        first.send_signal(signal.SIGTERM)
        try:
            code = first.wait(timeout=30)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "SIGTERM ends the program with 0 (got %s)" % code)
        check(not any(os.path.exists(f"/proc/{pid}") for pid in helpers), "no screen-host is left")
        check(frame_channels() == [], "nothing is left in /dev/shm")
    finally:
        if first.poll() is None:
            first.kill()
        output = first.communicate()[0].decode("utf-8", "replace")
        if failures:
            print("--- program output ---\n" + output + "\n--- log ---\n" + read_log(LOG))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

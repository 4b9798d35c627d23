"""How long the main thread keeps a well-behaved device waiting while hostile ones attack it.

Usage (by hand, not by CTest; a Release build gives the meaningful figures):
    scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/hostile-mix-bench.py \
        build/<tree>/bin/velmor-link [seconds] [velmor-link options...]

It starts velmor-link at its default verbosity (pass -vvv after the seconds to compare), then
runs six hostile devices for `seconds` (default 30), each in a process of its own so that none
of them holds up the measuring one: 1-4 MB messages, fuzzed requests, 1 MB command names,
nesting 50,000 deep, frames aborted half-way, and objects that repeat their members. Meanwhile
a health device sends ping after ping over its own connection and times each answer. It prints
the ping round trip (p50, p99, max), what the hostile devices sent, and how much the log grew.
VELMOR_HOSTILE=name,name... runs only those kinds (one device each), to see which one stalls.
Everything goes to 127.0.0.1; every loop is bounded in count and time and ends by itself.

Threads: one per process; the main process owns the program and the health device.
"""

import json
import multiprocessing
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))

from harness import Device, Failure, Program  # noqa: E402

MAX_ROUNDS = 100000  # per hostile device, besides the time bound
PING_GAP = 0.02


def _quietly(action):
    try:
        action()
        return True
    except (OSError, Failure, ValueError):
        return False


def _drain(device, seconds=0.05):
    """Reads whatever answers are there, so that the server does not close a non-reader."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            device.receive(max(0.001, end - time.monotonic()))
        except socket.timeout:
            return


def big_messages(device, rng):
    size = rng.randint(1 << 20, 4 << 20)
    if rng.random() < 0.5:
        device.send_binary(os.urandom(size))
    else:
        device.send_text('{"cmd":"ping","context":"' + "x" * size + '"}')
    _drain(device, 0.2)


VALID = [
    {"cmd": "ping", "context": 1},
    {"cmd": "get-sw-version"},
    {"cmd": "set-protocol-version", "params": {"protocol-set-version": 1}},
    {"cmd": "set-stream-settings", "params": {"packet-size": 1400, "bitrate": 900}},
    {"cmd": "set-user-input-mappings", "params": {"mappings": [{"button": 1, "reaction": [120]}]}},
]


def fuzzed_requests(device, rng):
    for _ in range(50):
        text = bytearray(json.dumps(rng.choice(VALID)).encode())
        for _ in range(rng.randint(1, 6)):
            at = rng.randrange(len(text))
            what = rng.random()
            if what < 0.4:
                text[at] = rng.randrange(256)
            elif what < 0.7:
                text.insert(at, ord(rng.choice('{}[]":,\\0')))
            else:
                del text[at]
        device.send_binary(bytes(text))
    _drain(device)


def long_command_names(device, rng):
    device.send_text(json.dumps({"cmd": "n" * 1000000, "context": rng.randrange(1000)}))
    _drain(device, 0.2)


def deep_nesting(device, rng):
    depth = 50000
    device.send_text("[" * depth + "]" * depth if rng.random() < 0.5 else '{"a":' * depth + "1" + "}" * depth)
    _drain(device, 0.2)


def aborted_frames(device, rng):
    # A frame header that announces megabytes, part of them, then the connection cut.
    size = rng.randint(1 << 20, 4 << 20)
    device.sock.sendall(bytes([0x82, 0x80 | 127]) + struct.pack("!Q", size) + os.urandom(4) +
                        os.urandom(rng.randint(1, 65536)))
    device.close(abrupt=True)


def repeated_members(device, rng):
    members = ",".join(f'"cmd":"{rng.choice(["ping", "stream-stop", "x"])}"' for _ in range(rng.randint(2, 60)))
    device.send_text("{" + members + ',"cmd":{"a":[1,{"b":[2]}],"a":{"c":3}},"params":{}}')
    _drain(device)


HOSTILE = [big_messages, fuzzed_requests, long_command_names, deep_nesting, aborted_frames, repeated_members]


def hostile_device(attack, seconds, seed, counts):
    rng = random.Random(seed)
    end = time.monotonic() + seconds
    device = None
    sent = 0
    for _ in range(MAX_ROUNDS):
        if time.monotonic() >= end:
            break
        if device is None or device.sock is None:
            device = Device(timeout=5)
            if not _quietly(device.connect):
                device = None
                time.sleep(0.05)
                continue
        # A refusal (the server closing an over-size message's connection) is a round too.
        sent += 1
        if not _quietly(lambda: attack(device, rng)):
            device.close(abrupt=True)
            device = None
    if device:
        device.close(abrupt=True)
    counts[attack.__name__] = sent


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def main():
    path = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    args = tuple(sys.argv[3:])
    program = Program(path, args=args).start()
    try:
        log_before = os.path.getsize(program.log_path) if os.path.exists(program.log_path) else 0
        with multiprocessing.Manager() as manager:
            counts = manager.dict()
            chosen = os.environ.get("VELMOR_HOSTILE")
            attacks = [a for a in HOSTILE if not chosen or a.__name__ in chosen.split(",")]
            workers = [multiprocessing.Process(target=hostile_device, args=(attack, seconds, i, counts))
                       for i, attack in enumerate(attacks)]
            for worker in workers:
                worker.start()
            rtts = []
            failures = 0
            health = Device(timeout=30)
            health.connect()
            end = time.monotonic() + seconds
            while time.monotonic() < end and len(rtts) < MAX_ROUNDS:
                started = time.monotonic()
                try:
                    health.send_text('{"cmd":"ping"}')
                    health.receive_json()
                    rtts.append(time.monotonic() - started)
                except (OSError, Failure, ValueError):
                    failures += 1
                    health.close(abrupt=True)
                    health = Device(timeout=30)
                    health.connect()
                time.sleep(PING_GAP)
            health.close()
            for worker in workers:
                worker.join(seconds + 60)
                if worker.is_alive():
                    worker.kill()
            counts = dict(counts)
        log_grown = (os.path.getsize(program.log_path) if os.path.exists(program.log_path) else 0) - log_before
        rtts.sort()
        print(f"velmor-link {' '.join(args) or '(default verbosity)'}, {seconds:.0f} s, {len(attacks)} hostile devices")
        print("  hostile rounds: " + ", ".join(f"{a.__name__} {counts.get(a.__name__, 0)}" for a in attacks))
        print(f"  health pings: {len(rtts)} answered, {failures} failed")
        print(f"  ping round trip ms: p50 {percentile(rtts, 0.5) * 1000:.1f}, p99 {percentile(rtts, 0.99) * 1000:.1f},"
              f" max {(rtts[-1] if rtts else float('nan')) * 1000:.1f}")
        print(f"  log grew by {log_grown} bytes")
        print(f"  program still running: {program.proc.poll() is None}")
    finally:
        program.kill()


if __name__ == "__main__":
    main()

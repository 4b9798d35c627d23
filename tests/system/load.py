"""Load and bad input: the program keeps answering, and its descriptors and memory stay bounded."""

import itertools
import os
import socket
import threading
import time

from harness import (Device, Failure, add_loopback_addresses, check, check_equal, error_of, input_packet,
                     send_datagram)
from media import AUDIO, H264, VIDEO, streaming
from sessions import A


def still_answers():
    with Device() as d:
        check_equal(d.request({"cmd": "ping"})["status"], "OK", "ping afterwards")


def many_connects_and_closes(program):
    fds = program.open_fds()
    for i in range(200):
        d = Device()
        d.connect()
        if i % 2:
            d.request({"cmd": "ping"})
            d.close()
        else:
            d.close(abrupt=True)
    time.sleep(1)
    still_answers()
    check(program.open_fds() <= fds + 10, f"descriptors grew from {fds} to {program.open_fds()}")


def a_4_mib_garbage_message(program):
    with Device() as d:
        try:
            d.send_binary(os.urandom(4 << 20))
            d.receive(timeout=5)  # an error answer, or the connection is cut: both are fine
        except Exception:
            pass
    still_answers()


def a_media_client_that_never_reads(program):
    rss = program.rss_kib()
    with streaming(H264):
        with socket.socket() as lazy:
            lazy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            lazy.bind((A, 0))
            lazy.connect(("127.0.0.1", VIDEO))
            time.sleep(10)
            grown = program.rss_kib() - rss
            check(grown < 300 * 1024, f"memory grew by {grown} KiB with a client that never reads")
            still_answers()


def a_flood_of_invalid_datagrams(program):
    log_before = len(program.log_text())
    with Device(A):  # a control connection, so the datagrams reach the checks
        for i in range(20000):
            send_datagram(input_packet(buttons=1, padding=i + 1) if i % 2 else b"x" * (i % 40), source=A)
        still_answers()
    grown = len(program.log_text()) - log_before
    print(f"  the log grew by {grown} bytes for 20,000 bad datagrams")


def a_started_stream_nobody_reads(program, seconds=15):
    """A device may start a stream and never connect to it; each port's warning then costs a
    line per ten seconds, not one per chunk."""
    log_before = len(program.log_text())
    started = time.monotonic()
    with streaming(H264):
        time.sleep(seconds)
    elapsed = time.monotonic() - started
    added = program.log_text()[log_before:]
    for port in (AUDIO, VIDEO):
        lines = added.count(f"No clients, can't send, port: {port}")
        check(1 <= lines <= 1 + elapsed // 10, f"{lines} lines 'No clients' for port {port} in {elapsed:.0f} s")
        print(f"  port {port}: {lines} 'No clients' lines in {elapsed:.0f} s of a stream nobody reads")


def a_long_command_name(program):
    # Every line that shows the name (here at -vvv: the warning and the whole answer) shows
    # a kilobyte of it and counts the rest; other threads go on logging meanwhile. The
    # answer, which carries the name twice, stays within its bound.
    log_before = len(program.log_text())
    with Device() as d:
        answer = d.request({"cmd": "n" * 400000})
        check_equal(answer["status"], "CMD_WR", "status of the answer")
        check_equal(len(answer["error-description"]["msg"]), len("Command not found: ") + 400000, "echoed name")
    still_answers()
    showing = [line for line in program.log_text()[log_before:].splitlines() if "nnnnnnnnnn" in line]
    check(showing, "no line shows the name")
    longest = max(len(line) for line in showing)
    check(len(showing) <= 4 and longest < 1300,
          f"{len(showing)} lines show the long command name, the longest has {longest} characters")


def repeated_names_read_two_ways(program, messages=20):
    """Names the JSON parser reads as one though they are spelled apart (a lone surrogate and
    U+FFFD; a backslash before a byte >= 0x80 and the two units it becomes) are refused as
    malformed, so its own handling of repeats, which kept the overridden value, never runs.
    Each shape is measured against the same bytes made malformed at their end: the memory a
    build keeps of freed blocks (a sanitizer's quarantine) is then the same on both sides, and
    what is left is what the repeat costs."""
    big = b"[" + b"1," * 250000 + b"1]"
    shapes = {
        "lone surrogate and U+FFFD": b'{"cmd":"ping","\\ud800":' + big + b',"\xef\xbf\xbd":2',
        "backslash before a high byte": b'{"cmd":"ping","\\\xc3":' + big + b',"\\ud7bf\\udfc3":2',
    }
    with Device() as d:
        def growth(doc):
            def send():
                d.send_binary(doc)
                check_equal(error_of(d.receive_json())[:2], ("REQ_WR", "Can't parse request"), "the answer")
            send()  # buffers and caches settle first
            rss = program.rss_kib()
            for _ in range(messages):
                send()
            return program.rss_kib() - rss

        for shape, head in shapes.items():
            malformed = growth(head + b",}")
            repeated = growth(head + b"}")
            print(f"  {shape}: {messages} messages of {len(head) // 1000} KB grew the memory by {repeated} KiB,"
                  f" the same made malformed by {malformed} KiB")
            check(repeated - malformed <= 5 * 1024, f"{shape}: memory grew by {repeated} KiB against {malformed} KiB")
    still_answers()


def names_colliding_in_an_unkeyed_hash(count):
    """`count` twelve-character names whose 64-bit FNV-1a hashes share their low 18 bits (those
    bits depend only on the input's low bits, and each step can be undone: the names are met in
    the middle between prefixes run forward and suffixes run back)."""
    mask, prime = (1 << 18) - 1, 1099511628211
    inverse = pow(prime, -1, 1 << 18)
    letters = b"abcdefghijklmnop"
    by_state = {}
    start = 14695981039346656037
    for c in b"qqq":
        start = ((start ^ c) * prime) & mask

    def forward(state, prefix):
        if len(prefix) == 8:
            by_state.setdefault(state, []).append(prefix)
            return
        for c in letters:
            forward(((state ^ c) * prime) & mask, prefix + bytes([c]))

    forward(start, b"qqq")
    names = []
    for suffix in itertools.product(letters, repeat=4):
        state = 0
        for c in reversed(suffix):
            state = ((state * inverse) & mask) ^ c
        names += [prefix + bytes(suffix) for prefix in by_state.get(state, ())]
        if len(names) >= count:
            return names[:count]
    return names


def colliding_names_keep_others_answered(program):
    """Names shaped for an unkeyed hash cost no more than as many ordinary names: another
    device's ping waits about as long behind either. Measured against the ordinary names in
    the same run, so that a busy machine or a sanitizer build slows both sides alike (an
    unkeyed table made the colliding ones cost some twenty times as much)."""
    # As many as a document may hold (8,192 commas).
    colliding = names_colliding_in_an_unkeyed_hash(8000)
    ordinary = [b"n%011d" % i for i in range(len(colliding))]

    def ping_wait(names):
        doc = b"{" + b",".join(b'"' + n + b'":0' for n in names) + b"}"
        check(len(doc) <= 512 << 10, f"the document has {len(doc)} bytes")
        with Device() as flood, Device() as other:
            for _ in range(3):
                flood.send_binary(doc)
            started = time.monotonic()
            check_equal(other.request({"cmd": "ping"})["status"], "OK", "the other device's ping")
            waited = time.monotonic() - started
            for _ in range(3):
                check_equal(error_of(flood.receive_json(timeout=60))[:2], ("CMD_MIS", "Command field is missing"),
                            "answer to a document of names")
        return waited

    plain = ping_wait(ordinary)
    shaped = ping_wait(colliding)
    print(f"  three documents of {len(colliding)} names held another device's ping for {shaped:.2f} s"
          f" when they collide in an unkeyed hash, {plain:.2f} s when they do not")
    check(shaped <= 4 * plain + 1, f"the ping waited {shaped:.2f} s, {plain:.2f} s behind ordinary names")


def nested_chains(chains, depth):
    return b"[" + b",".join(b"[" * depth + b"]" * depth for _ in range(chains)) + b"]"


def ping_wait():
    with Device() as other:
        started = time.monotonic()
        check_equal(other.request({"cmd": "ping"})["status"], "OK", "the other device's ping")
        return time.monotonic() - started


def nested_messages(program):
    """Arrays nested a thousand deep: echoed indented, four spaces more per level, their
    answer would grow with the square of the depth (a 600 KB message, over a gigabyte). They
    are refused as unparsable, as text and as binary, by peers that read and by peers that
    never do."""
    # A connection apiece: a message over a request's bound is answered at once, and what
    # its peer sends on before a pause is dropped as the rest of it.
    for binary in (False, True):
        with Device() as d:
            (d.send_binary if binary else d.send_text)(nested_chains(300, 1000))
            check_equal(error_of(d.receive_json(timeout=30))[:2], ("REQ_WR", "Can't parse request"), "the answer")
    still_answers()

    ping = b'{"cmd":"ping","context":' + nested_chains(100, 1000) + b"}"
    rss = program.rss_kib()
    lazy = [Device() for _ in range(4)]
    try:
        for d in lazy:
            d.connect()
            d.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            for _ in range(5):
                d.send_binary(ping)
        waited = max(ping_wait() for _ in range(5))
        grown = program.rss_kib() - rss
    finally:
        for d in lazy:
            d.close(abrupt=True)
    print(f"  four peers that never read sent 200 KB nested pings: memory grew by {grown} KiB,"
          f" another device's ping waited {waited:.2f} s at most")
    check(grown <= 100 * 1024, f"memory grew by {grown} KiB")
    check(waited <= 1.0, f"another device's ping waited {waited:.2f} s")


def many_requests_in_one_message(program, seconds=5):
    """A message of half a million requests ("[]" again and again) takes its turns with the
    other connections: three peers sending it in a loop hold another device's ping about as
    long as the same bytes sent as one document."""
    n = (1 << 20) // 2 - 2
    many = b"[]" * n
    one = b"[" + b"[]," * ((n * 2) // 3 - 1) + b"[]]"

    def worst_wait(message):
        done = threading.Event()

        def flood():
            d = Device(timeout=30)
            while not done.is_set():
                try:
                    if not d.sock:
                        d.connect()
                    d.send_binary(message)
                except (OSError, Failure):
                    d.close(abrupt=True)
            d.close(abrupt=True)

        threads = [threading.Thread(target=flood, daemon=True) for _ in range(3)]
        for t in threads:
            t.start()
        waits = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(0.3)
            waits.append(ping_wait())
        done.set()
        for t in threads:
            t.join(60)
        return max(waits)

    twin = worst_wait(one)
    shaped = worst_wait(many)
    print(f"  three peers sending 1 MiB of \"[]\" in a loop held another device's ping for {shaped:.2f} s at most,"
          f" {twin:.2f} s when the same bytes are one document")
    check(shaped <= max(1.0, 2 * twin), f"the ping waited {shaped:.2f} s, {twin:.2f} s behind one document")
    still_answers()


PING_ANSWER = (b'{\n    "context": 1,\n    "src-request": {\n        "cmd": "ping",\n        "context": 1\n    },\n'
               b'    "status": "OK"\n}\n')


def attack_from_one_host(program, connections, seconds=10, sources=("127.0.0.5",)):
    """`connections` from one machine (its addresses `sources` in turn), each until the server
    closes it: a megabyte of arrays nested fifteen deep, again and again; near-bound answers it
    never reads; or messages of a thousand tiny frames. Meanwhile a device on another host pings
    every 100 ms. Returns the device's waits (sorted), how far the memory grew, and how far above
    the start it is once the attackers left (after up to 30 s)."""
    nested = b"[" + b",".join([b"[" * 14 + b"]" * 14] * 34000) + b"]"
    unread = b'{"cmd":"ping","context":"' + b"\x01" * 80000 + b'"}'
    start_rss = program.rss_kib()
    done = threading.Event()

    def attack(index):
        d = Device(source=sources[index % len(sources)], timeout=30)
        try:
            d.connect()
            d.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        except (OSError, Failure):
            return
        sent = 0
        while not done.is_set() and sent < 1000:
            try:
                kind = index % 3
                if kind == 0:
                    d.send_binary(nested)
                    time.sleep(0.5)
                elif kind == 1:
                    d.send_binary(unread)
                else:
                    d.send_frame(0x1, b"[", fin=False)
                    for _ in range(1000):
                        d.send_frame(0x0, b" ", fin=False)
                    d.send_frame(0x0, b"]")
                sent += 1
            except (OSError, Failure):
                break
        d.close(abrupt=True)

    threads = [threading.Thread(target=attack, args=(i,), daemon=True) for i in range(connections)]
    for t in threads:
        t.start()
    waits, peak = [], 0
    with Device(source="127.0.0.6", timeout=30) as device:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            started = time.monotonic()
            device.send_text(b'{"cmd":"ping","context":1}')
            kind, answer = device.receive()
            waits.append(time.monotonic() - started)
            check_equal(answer, PING_ANSWER, "the device's answer")
            peak = max(peak, program.rss_kib())
            time.sleep(0.1)
    done.set()
    for t in threads:
        t.join(60)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and program.rss_kib() - start_rss > 50 * 1024:
        time.sleep(1)
    return sorted(waits), peak - start_rss, program.rss_kib() - start_rss


# A machine may take several IPv4 addresses and a whole IPv6 /64: each IPv4 address is a host
# of its own, the /64 one host.
THREE_ADDRESSES_AND_A_64 = ["127.0.0.7", "127.0.0.8", "127.0.0.9"] + [f"fd00:1:2:5::{i:x}" for i in range(1, 38)]


def one_machines_many_connections(sources):
    def scenario(program):
        """One machine's forty connections get the share of its hosts (each IPv4 address, and the
        /64): a device on another host waits not much longer than beside three connections of one
        host (one of each kind), its answers come byte for byte, and the program's memory grows by a bounded amount
        and goes back once they left. Measured against the three in the same run, so that a busy
        machine or a sanitizer build slows both sides alike."""
        if any(":" in source for source in sources):
            add_loopback_addresses(s for s in sources if ":" in s)
        few, _, _ = attack_from_one_host(program, 3)
        waits, grown, after = attack_from_one_host(program, 40, sources=sources)
        few_p90, p90 = few[len(few) * 9 // 10], waits[len(waits) * 9 // 10]
        print(f"  40 connections from {len(set(sources))} address(es): the device's ping waited"
              f" {p90:.2f} s or less nine times in ten ({few_p90:.2f} s beside 3 of one host), {waits[-1]:.2f} s"
              f" at most ({few[-1]:.2f} s beside 3), memory grew by {grown // 1024} MiB at most and by"
              f" {after // 1024} MiB after they left")
        # Nine pings in ten, not the worst one: on a busy machine one wait swings by seconds
        # whatever the program does, while a device that waits behind every connection of the
        # host waits on most of its pings.
        check(p90 <= max(0.5, 3 * few_p90), f"nine in ten of the device's pings waited up to {p90:.2f} s,"
              f" {few_p90:.2f} s beside three of one host")
        check(waits[-1] <= 10, f"the device's ping waited {waits[-1]:.2f} s")
        check(grown <= 300 * 1024, f"memory grew by {grown // 1024} MiB")
        # A sanitizer keeps freed blocks in its quarantine instead of handing them back.
        if not sanitized(program):
            check(after <= 50 * 1024, f"memory stayed {after // 1024} MiB above the start after they left")
        still_answers()
    return scenario


def sanitized(program):
    with open(f"/proc/{program.proc.pid}/maps") as maps:
        return "libasan" in maps.read()


SCENARIOS = [
    ("200 connects and closes, polite and abrupt", many_connects_and_closes),
    ("a 4 MiB garbage message", a_4_mib_garbage_message),
    # Before the media scenarios, whose streams leave memory settling for a while.
    ("repeated names the parser reads in two ways", repeated_names_read_two_ways),
    ("names colliding in an unkeyed hash", colliding_names_keep_others_answered),
    ("messages nested a thousand deep", nested_messages),
    ("a message of half a million requests", many_requests_in_one_message),
    ("one host's many connections", one_machines_many_connections(["127.0.0.5"])),
    ("one machine's many connections from three IPv4 addresses and a /64",
     one_machines_many_connections(THREE_ADDRESSES_AND_A_64)),
    ("a media client that never reads", a_media_client_that_never_reads),
    ("a flood of invalid datagrams", a_flood_of_invalid_datagrams),
    ("a started stream that nobody reads", a_started_stream_nobody_reads),
    ("a 400 KB command name", a_long_command_name),
]

"""Floods from a peer: whatever a device (or anyone on the network) can repeat at will grows
the log by a bounded amount, at the default verbosity and at -v:

    floods.py PATH-TO-velmor-link

Meant to run inside scripts/with-env --x11 --pulse --netns. The program is started twice, once
without options (warnings) and once with -v (info). Each flood runs for a few seconds; the
log's growth over it, taken as a rate per 30 s, must stay within the bound of its verbosity.
The throttles let the first line of each kind through at once, so a short flood overstates
the rate of a long one: the bound holds for the long one too.
"""

import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import Device, Failure, Program, check, check_equal, input_packet, run_scenarios, send_datagram  # noqa: E402
from media import AUDIO, H264, VIDEO, streaming  # noqa: E402
from sessions import A, B, C  # noqa: E402

FLOOD_SECONDS = 5
# Log growth per 30 s of a flood, at either verbosity. The lines that get through the
# throttles come to a few KB; one line per refused or churning client is hundreds.
BOUND = 100_000
# A bidirectional format character that the log must show escaped.
ARABIC_LETTER_MARK = "\u061c"
STREAM_CLIENTS_PER_PORT = 16


def flooding():
    """Yields until the flood's time is up."""
    deadline = time.monotonic() + FLOOD_SECONDS
    while time.monotonic() < deadline:
        yield


def pipelined(device, requests):
    """Sends the requests in a row, then reads one answer for each."""
    for request in requests:
        device.send_text(request)
    return [device.receive_json() for _ in requests]


def bad_requests():
    # Each source a device of its own, so that the throttles meet several hosts.
    devices = [Device(source).__enter__() for source in (A, B, C)]
    try:
        batch = ['[1]', '{}', '{"cmd": 5}', '{"cmd": "no-such' + ARABIC_LETTER_MARK + '-command"}',
                 '{"cmd": "ping", "params": {"x": 1}}', '{"cmd": "set-protocol-version", "params": {}}',
                 '{"cmd": "set-protocol-version", "params": {"version": 7}}']
        for _ in flooding():
            for device in devices:
                answers = pipelined(device, batch)
                check(all(a["status"] != "OK" for a in answers), f"a bad request was answered OK: {answers}")
        # An unfinished request, answered at its time-out.
        devices[0].send_text('{"cmd":')
        check_equal(devices[0].receive_json(5)["status"], "REQ_WR", "an unfinished request")
    finally:
        for device in devices:
            device.close()


def long_names():
    """Names of 1,100 four-byte characters from fifty hosts taking turns: each line that shows
    one shows about a kilobyte of it, whichever characters it is made of."""
    name = "\U0001F600" * 1100
    devices = [Device(f"127.0.0.{10 + i}").__enter__() for i in range(50)]
    try:
        batch = [json.dumps({"cmd": name}, ensure_ascii=False),
                 json.dumps({"cmd": "set-protocol-version", "params": {name: 1}}, ensure_ascii=False),
                 json.dumps({"cmd": "ping", "params": {name: 1}}, ensure_ascii=False)]
        for _ in flooding():
            for device in devices:
                answers = pipelined(device, batch)
                check(all(a["status"] in ("CMD_WR", "PAR_WR") for a in answers), f"answers: {answers}")
    finally:
        for device in devices:
            device.close()


def error_answers():
    """Requests that the Controller answers with an error of its own (parameters, control)."""
    holder, other = Device(A).__enter__(), Device(B).__enter__()
    try:
        batch = ['{"cmd": "set-stream-settings", "params": {"audio-port": 1000, "x": 1}}',
                 '{"cmd": "stream-start-2", "params": {"video-port": "x"}}'] * 10
        count = 0
        for _ in flooding():
            count += 2 * len(batch)
            for device in (holder, other):
                answers = pipelined(device, batch)
                check(all(a["status"] in ("PAR_WR", "SS_ER") for a in answers), f"answers: {answers}")
        print(f"  {count} error answers")
    finally:
        holder.close()
        other.close()


def reconnects():
    count = 0
    for _ in flooding():
        for source in (A, B, C):
            device = Device(source).__enter__()
            count += 1
            device.close(abrupt=count % 2 == 0)
    print(f"  {count} connections")


def input_port():
    with Device(A):  # a control connection, so that A's datagrams reach the packet checks
        count = 0
        for _ in flooding():
            for i in range(100):
                count += 1
                send_datagram(b"x" * (count % 40), source=A)
                send_datagram(input_packet(buttons=1, padding=count), source=A)
                send_datagram(input_packet(buttons=1), source=C)  # no control connection
    print(f"  {count * 3} datagrams")


def connect_media(port, source, linger_reset=False):
    # A refusal was once seen in thousands of these, on a busy machine, and never since. A
    # port that stopped listening (the stream ended) refuses the second try too; say which.
    for attempt in (1, 2):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", port))
            break
        except ConnectionRefusedError:
            s.close()
            if attempt == 2:
                raise Failure(f"port {port} no longer listens: the stream ended") from None
            print(f"  a connection to port {port} from {source} was refused; asking again", flush=True)
            time.sleep(0.2)
    if linger_reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return s


class Readers:
    """Media clients that read (and throw away) everything, so that none falls behind."""

    def __init__(self, sockets):
        self.sockets = sockets
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        import selectors
        sel = selectors.DefaultSelector()
        for s in self.sockets:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        while not self.done.is_set():
            for key, _ in sel.select(0.1):
                try:
                    if not key.fileobj.recv(1 << 20):
                        sel.unregister(key.fileobj)
                except (BlockingIOError, ConnectionError):
                    pass
        sel.close()

    def close(self):
        self.done.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


def refused_at_once(sockets):
    """Waits until the program has closed each of the sockets; then they are reset."""
    for s in sockets:
        try:
            s.settimeout(10)
            check(s.recv(4096) == b"", "a connection beyond the cap got data")
        except ConnectionResetError:
            pass
        except socket.timeout:
            raise Failure("a connection beyond the cap was kept") from None
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


def stream_ports_over_the_cap():
    """Every port full, then connections from an admitted host and from one that is not,
    for the whole flood: some reset before the program gets to them, most refused by it."""
    full = Readers([connect_media(port, A) for port in (AUDIO, VIDEO) for _ in range(STREAM_CLIENTS_PER_PORT)])
    try:
        count = 0
        for _ in flooding():
            knocking = []
            for port in (AUDIO, VIDEO):
                connect_media(port, A, linger_reset=True).close()
                knocking += [connect_media(port, source) for source in (A, A, A, A, B)]
            refused_at_once(knocking)
            count += len(knocking) + 2
        print(f"  {count} refused connections")
    finally:
        full.close()


def stream_churn():
    """Clients that connect and leave under the cap, as fast as they can."""
    count = 0
    for _ in flooding():
        for port in (AUDIO, VIDEO):
            try:
                connect_media(port, A, linger_reset=count % 2 == 0).close()
                count += 1
            except OSError:
                pass
    print(f"  {count} connections")


FLOODS = [
    ("bad requests", bad_requests, False),
    ("long names from fifty hosts", long_names, False),
    ("error answers", error_answers, False),
    ("reconnects", reconnects, False),
    ("the input port", input_port, False),
    ("stream ports over the cap", stream_ports_over_the_cap, True),
    ("stream clients churning under the cap", stream_churn, True),
]


def log_size(program):
    # Without options the program may not have written a line yet.
    try:
        return os.path.getsize(program.log_path)
    except FileNotFoundError:
        return 0


def bounded(program, verbosity, flood):
    def scenario(_program):
        size = log_size(program)
        started = time.monotonic()
        flood()
        elapsed = time.monotonic() - started
        # The lines of the flood's last moments (a disconnection is handled later).
        time.sleep(0.5)
        grown = log_size(program) - size
        per30 = grown * 30 / elapsed
        print(f"  the log grew by {grown} bytes in {elapsed:.1f} s: {per30 / 1000:.1f} KB per 30 s")
        check(per30 <= BOUND, f"the log grew by {per30 / 1000:.0f} KB per 30 s at {verbosity} (bound {BOUND // 1000} KB)")
    return scenario


def run(path, verbosity):
    program = Program(path, args=() if verbosity == "default" else (verbosity,))
    passed = failed = 0
    try:
        program.start()
        plain = [(f"{verbosity}: {name}", bounded(program, verbosity, flood)) for name, flood, media in FLOODS
                 if not media]
        p, f = run_scenarios("floods", plain, program)
        passed, failed = passed + p, failed + f
        with streaming(H264):
            media = [(f"{verbosity}: {name}", bounded(program, verbosity, flood)) for name, flood, media in FLOODS
                     if media]
            p, f = run_scenarios("floods", media, program)
            passed, failed = passed + p, failed + f
        text = program.log_text()
        try:
            check(ARABIC_LETTER_MARK not in text, "the log holds a raw U+061C")
            check(verbosity != "default" or "\\u061C" in text, "the log does not show the escaped U+061C")
            passed += 1
            print(f"PASS floods: {verbosity}: peer text in the log is escaped")
        except Failure as e:
            failed += 1
            print(f"FAIL floods: {verbosity}: peer text in the log is escaped: {e}")
    except Exception as e:
        failed += 1
        print(f"FAIL floods: {verbosity}: {e}\n{program.console_tail() if program.proc else ''}", flush=True)
    finally:
        program.kill()
    return passed, failed


def main():
    path = sys.argv[1]
    passed = failed = 0
    for verbosity in ("default", "-v"):
        p, f = run(path, verbosity)
        passed, failed = passed + p, failed + f
    print(f"system-floods: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

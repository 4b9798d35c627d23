"""Hosts: the control server's shares go by host, an IPv4 address or an IPv6 /64, however many
addresses of its /64 a machine takes and however many messages its connections send. Every peer
here has an address of its own (IPv6 ones added to lo in the test's network namespace); the
device that must go on being served is on yet another."""

import json
import socket
import threading
import time

from harness import Device, Failure, add_loopback_addresses, check, check_equal, error_of, wait_for, ws_frame
from load import sanitized

SLOTS = 64
DEVICE = "127.0.0.2"
# One machine's /64, and a device's address in another /64.
SAME_64 = [f"fd00:1:2:3::{i:x}" for i in range(1, SLOTS + 1)]
OTHER_64 = "fd00:1:2:4::10"
# The largest document the server takes is 512 KiB.
NEAR_BOUND = 524_000
KEY_A = 116


def ipv4_hosts(third, count):
    return [f"127.0.{third}.{i}" for i in range(1, count + 1)]


def gets_in(source):
    """A connected device from `source` whose ping was answered, or None when it was kept out."""
    device = Device(source, timeout=30)
    try:
        device.connect()
        if device.request({"cmd": "ping"})["status"] == "OK":
            return device
    except (OSError, Failure, ValueError):
        pass
    device.close(abrupt=True)
    return None


class Crowd:
    """Connections that stay, one per source; all are reset when the crowd leaves."""

    def __init__(self):
        self.devices = []

    def join(self, sources, retry_for=15):
        """Each source gets in; a slot that a connection of an earlier scenario still holds is
        waited for."""
        for source in sources:
            self.devices.append(wait_for(lambda: gets_in(source), retry_for, f"a connection from {source}",
                                         step=0.2))
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for device in self.devices:
            device.close(abrupt=True)
        self.devices = []


def holder(source=DEVICE):
    """A device that took control by "override-control"."""
    device = wait_for(lambda: gets_in(source), 15, f"a connection from {source}", step=0.2)
    check_equal(device.answer_after_notifications({"cmd": "override-control"})["status"], "OK", "override-control")
    return device


def holds_control(device):
    """stream-stop is the probe that changes nothing for a holder whose stream is off."""
    return device.answer_after_notifications({"cmd": "stream-stop"})["status"] == "OK"


def still_served(device, what):
    try:
        check_equal(device.answer_after_notifications({"cmd": "ping"})["status"], "OK", f"{what}'s ping")
    except (OSError, Failure) as e:
        raise Failure(f"{what} lost its connection: {e}") from None


# --- slots ----------------------------------------------------------------------------------


def a_device_gets_in_beside(crowd_sources):
    def scenario(program):
        """With every slot held, devices of their own addresses get in one after another and
        stay; none pushes out an earlier one."""
        add_loopback_addresses(SAME_64 + [OTHER_64])
        with Crowd() as crowd, Crowd() as devices:
            crowd.join(crowd_sources)
            newcomers = [f"127.0.0.{20 + i}" for i in range(10)] + [OTHER_64]
            kept_out = []
            for source in newcomers:
                device = gets_in(source)
                if device:
                    devices.devices.append(device)
                else:
                    kept_out.append(source)
            got_in = len(newcomers) - len(kept_out)
            print(f"  {got_in} of {len(newcomers)} devices got in beside {len(crowd_sources)} connections")
            check(not kept_out, f"kept out: {', '.join(kept_out)}")
            for device in devices.devices:
                still_served(device, f"the device from {device.source}")
    return scenario


def session_beside_newcomers(crowd):
    """A device's session (the connection that holds control, and one more of the same address)
    and hosts in every other slot, then 20 newcomers of addresses of their own, all kept in `crowd`.
    Returns the connection holding control, the session's other one and how many newcomers got in."""
    session = holder()
    crowd.devices.append(session)
    crowd.join([DEVICE])
    other = crowd.devices[-1]
    crowd.join(ipv4_hosts(7, SLOTS - 2))
    came = 0
    for source in ipv4_hosts(8, 20):
        device = gets_in(source)
        if device:
            crowd.devices.append(device)
            came += 1
    return session, other, came


def the_holders_session_is_never_evicted(program):
    """A device's session (the connection that holds control, and one more of the same
    address) stays while new hosts take every slot and more keep coming; each of those gets in."""
    with Crowd() as crowd:
        session, _, came = session_beside_newcomers(crowd)
        print(f"  {came} of 20 newcomers got in once every slot was taken")
        still_served(session, "the holder")
        check(holds_control(session), "the holder lost control")
        check_equal(came, 20, "newcomers that got in")


# --- what one document and one message may cost -------------------------------------------


def ping_with_string(size):
    head, tail = b'{"cmd":"ping","context":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def mappings_request(size):
    """A valid set-user-input-mappings request of `size` bytes: the device's nineteen buttons,
    each with its reaction and a label of the device's own, which the program leaves alone."""
    entries = [{"button": b, "reaction": [KEY_A], "label": ""} for b in range(19)]
    bare = len(json.dumps({"cmd": "set-user-input-mappings", "params": {"mappings": entries}}))
    for i, entry in enumerate(entries):
        entry["label"] = "l" * ((size - bare) // 19 + (1 if i < (size - bare) % 19 else 0))
    text = json.dumps({"cmd": "set-user-input-mappings", "params": {"mappings": entries}})
    assert len(text) == size, len(text)
    return text


def kept_request():
    """A ping of just under the document bound whose answer is short: its echo would pass the
    answer's bound (a long string and thousands of empty arrays, each indented on its own line),
    so that all a connection holds once answered is the request it keeps."""
    head, tail = b'{"cmd":"ping","context":["', b'"' + b",[]" * 4000 + b"]}"
    return head + b"x" * (NEAR_BOUND - len(head) - len(tail)) + tail


def keep(source, request, tries=3):
    """A connection from `source` that sent `request` and read its answer, or None when the
    program closed it each time."""
    for _ in range(tries):
        device = wait_for(lambda: gets_in(source), 15, f"a connection from {source}", step=0.2)
        try:
            device.send_text(request)
            device.receive(timeout=60)
            return device
        except (OSError, Failure):
            device.close(abrupt=True)
    return None


def kept_requests_beside_the_holders_requests(program):
    """63 hosts each keep a connection whose last request was just under the document bound,
    31.5 MiB in all; the device holding control sends 200 KB and 300 KB mappings: both are
    answered and its connection stays."""
    request = kept_request()
    with Crowd() as crowd:
        session = holder()
        crowd.devices.append(session)
        kept = [keep(source, request) for source in ipv4_hosts(9, SLOTS - 1)]
        crowd.devices += [device for device in kept if device]
        print(f"  {sum(1 for d in kept if d)} of {len(kept)} hosts keep {len(request)} bytes each")
        for size in (200_000, 300_000):
            try:
                answer = session.answer_after_notifications(json.loads(mappings_request(size)))
            except (OSError, Failure) as e:
                raise Failure(f"the holder's {size // 1000} KB of mappings: {e}") from None
            check_equal(answer["status"], "OK", f"the answer to {size // 1000} KB of mappings")
            still_served(session, "the holder")


class BusyHosts:
    """Hosts that each send `message` again and again over a connection of their own, reading
    every answer, until they leave: the main thread then gets to a connection's next message
    only after a slice of each of theirs."""

    def __init__(self, sources, message):
        self.sources, self.message = sources, message
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.send, args=(source,), daemon=True) for source in sources]
        self.answered = 0

    def send(self, source):
        device = None
        for _ in range(10000):
            if self.done.is_set():
                break
            try:
                if device is None:
                    device = Device(source, timeout=60)
                    device.connect()
                device.send_text(self.message)
                device.receive(timeout=60)
                self.answered += 1
            except (OSError, Failure):
                if device:
                    device.close(abrupt=True)
                device = None
                self.done.wait(0.1)
        if device:
            device.close(abrupt=True)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join(120)


def three_message_document(program, runs=20, part=700_000, pause=3.0):
    """One document sent as three 700 KB binary messages in a row is answered once as too large,
    while six other hosts keep the main thread busy with near-bound documents (so that the
    messages are handed on far apart); after a pause on the wire, the device's next request is
    answered (not dropped with the document's rest), and nothing more comes of the document."""
    document = ping_with_string(3 * part)
    with BusyHosts(ipv4_hosts(10, 6), ping_with_string(NEAR_BOUND)), Device(DEVICE, timeout=60) as device:
        for run in range(runs):
            for i in range(3):
                device.send_binary(document[i * part:(i + 1) * part])
            check_equal(error_of(device.receive_json())[:2], ("REQ_WR", "Can't parse request"),
                        f"run {run + 1}: the answer to the document")
            device.wait_delivered()
            time.sleep(pause)
            device.send_text(json.dumps({"cmd": "ping", "context": run}))
            try:
                answer = device.receive_json()
            except socket.timeout:
                raise Failure(f"run {run + 1}: no answer to the ping {pause} s after the document,"
                              f" within {device.timeout} s") from None
            check_equal((answer["status"], answer.get("context")), ("OK", run),
                        f"run {run + 1}: the answer after the document (status, context);"
                        f" its message {error_of(answer)[1]!r}")
        device.nothing_arrives(3)


def unfinished_messages_of_one_host(program, connections=SLOTS - 1):
    """Connections of one host each send a non-final 1 MiB text frame, an empty ping, then
    nothing: what the program holds of their unfinished messages counts in the host's share."""
    wire = ws_frame(0x1, b"x" * (1 << 20), fin=False) + ws_frame(0x9, b"")
    with Crowd() as crowd:
        kept, grown = crowd_sends(program, crowd, wire, connections)
        print(f"  {len(crowd.devices)} connections each left a 1 MiB frame unfinished, {kept} of them kept:"
              f" RssAnon grew by {grown} MiB at most")
        with Device(DEVICE) as device:
            still_served(device, "a device")
    if not sanitized(program):
        check(grown <= 50, f"RssAnon grew by {grown} MiB")


def crowd_sends(program, crowd, wire, connections, source="127.0.0.9"):
    """`connections` of one host that get in join `crowd` and each send `wire`; after 5 s,
    how many the program kept, and how far its RssAnon grew at most (MiB)."""
    start = program.status_kib("RssAnon")["RssAnon"]
    peak = start
    for _ in range(connections):
        device = gets_in(source)
        if not device:
            continue
        crowd.devices.append(device)
        try:
            device.sock.sendall(wire)
        except OSError:
            pass
        peak = max(peak, program.status_kib("RssAnon")["RssAnon"])
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        peak = max(peak, program.status_kib("RssAnon")["RssAnon"])
        time.sleep(0.1)
    return sum(1 for device in crowd.devices if still_open(device)), (peak - start) // 1024


def still_open(device):
    """Whether the program kept the connection: a pong or nothing, rather than a close or a reset."""
    device.sock.settimeout(0.01)
    try:
        while True:
            data = device.sock.recv(65536)
            if not data:
                return False
            # A close frame from the server, or pongs.
            if data[0] & 0x0F == 0x8:
                return False
    except socket.timeout:
        return True
    except OSError:
        return False


# --- turns -------------------------------------------------------------------------------------


class Pinger(threading.Thread):
    """A device that pings every 100 ms over one connection and times each answer."""

    def __init__(self, source=DEVICE):
        super().__init__(daemon=True)
        self.device = Device(source, timeout=60)
        self.device.connect()
        self.done = threading.Event()
        self.waits = []
        self.error = None

    def run(self):
        for _ in range(100000):
            if self.done.is_set():
                break
            started = time.monotonic()
            try:
                self.device.send_text('{"cmd":"ping"}')
                self.device.receive_json()
            except (OSError, Failure, ValueError) as e:
                self.error = e
                break
            self.waits.append(time.monotonic() - started)
            self.done.wait(max(0.0, started + 0.1 - time.monotonic()))
        self.device.close(abrupt=True)

    def stop(self):
        self.done.set()
        self.join(120)
        if self.error:
            raise Failure(f"the measuring device's ping failed: {self.error}")
        return sorted(self.waits)


class Burster(threading.Thread):
    """One host's connection that sends `wire` (a burst of `answers` requests) again and again
    until the deadline, reading every answer, at most two bursts ahead of them."""

    def __init__(self, source, wire, answers, deadline):
        super().__init__(daemon=True)
        self.source, self.wire, self.answers, self.deadline = source, wire, answers, deadline
        self.answered = 0
        self.bursts = 0
        self.cut = False  # the program closed the connection
        self.leaving = False
        self.moved = threading.Condition()

    def read(self, sock):
        tail = b""
        while True:
            try:
                data = sock.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                break
            chunk = tail + data
            with self.moved:
                # Every answer has one "status"; the echoed request "{}" has none.
                self.answered += chunk.count(b'"status"') - tail.count(b'"status"')
                self.moved.notify_all()
            tail = chunk[-8:]
        with self.moved:
            self.cut = not self.leaving
            self.moved.notify_all()

    def run(self):
        device = Device(self.source, timeout=60)
        device.connect()
        device.sock.settimeout(None)
        reader = threading.Thread(target=self.read, args=(device.sock,), daemon=True)
        reader.start()
        try:
            for _ in range(100000):
                with self.moved:
                    self.moved.wait_for(lambda: self.cut or time.monotonic() >= self.deadline
                                        or self.answered >= (self.bursts - 1) * self.answers,
                                        max(0.0, self.deadline - time.monotonic()))
                if self.cut or time.monotonic() >= self.deadline:
                    break
                device.sock.sendall(self.wire)
                self.bursts += 1
        except OSError:
            pass
        finally:
            with self.moved:
                self.leaving = True
            try:
                device.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            reader.join(60)
            device.close(abrupt=True)


def burst_wire(split, messages=126, documents=256):
    """126 text messages of 256 "{}" each (a 64 KiB burst), or the same documents in one message."""
    if split:
        return b"".join(ws_frame(0x1, b"{}" * documents) for _ in range(messages)), messages * documents
    return ws_frame(0x1, b"{}" * (documents * messages)), messages * documents


def pings_beside_bursts(split, hosts=16, seconds=8, third=5):
    """Another device's ping waits (sorted) while `hosts` hosts send bursts; and the bursts."""
    wire, answers = burst_wire(split)
    pinger = Pinger()
    deadline = time.monotonic() + seconds
    bursters = [Burster(source, wire, answers, deadline) for source in ipv4_hosts(third, hosts)]
    pinger.start()
    for burster in bursters:
        burster.start()
    for burster in bursters:
        burster.join(seconds + 120)
    waits = pinger.stop()
    return waits, sum(b.bursts for b in bursters), sum(1 for b in bursters if b.cut)


def p90(waits):
    return waits[len(waits) * 9 // 10]


def bursts_of_small_messages(program):
    """Sixteen hosts, each sending bursts of 126 messages of 256 requests: another device waits
    about as long as when each burst is one message, Qt handing on many whole messages at once
    or not. Measured against that twin in the same run, so that a busy machine or a sanitizer
    build slows both sides alike."""
    twin, twin_bursts, _ = pings_beside_bursts(split=False)
    waits, bursts, closed = pings_beside_bursts(split=True)
    print(f"  16 hosts' bursts of 126 messages: the device's ping waited {p90(waits):.2f} s or less nine times"
          f" in ten, {waits[-1]:.2f} s at most ({bursts} bursts); one message per burst: {p90(twin):.2f} s,"
          f" {twin[-1]:.2f} s at most ({twin_bursts} bursts)")
    check(closed == 0, f"{closed} of the bursting connections were closed")
    # Nine pings in ten against the twin's: one wait swings by seconds on a busy machine
    # whatever the program does; the worst only for starvation.
    check(p90(waits) <= max(0.5, 2 * p90(twin)), f"nine in ten of the device's pings waited up to"
          f" {p90(waits):.2f} s, {p90(twin):.2f} s beside one message per burst")
    check(waits[-1] <= max(10, 4 * twin[-1]), f"the device's ping waited {waits[-1]:.2f} s")


SCENARIOS = [
    ("64 addresses of one /64 hold every slot; devices get in", a_device_gets_in_beside(SAME_64)),
    ("64 hosts hold a slot each; devices get in", a_device_gets_in_beside(ipv4_hosts(6, SLOTS))),
    ("the holder's session while new hosts take every slot", the_holders_session_is_never_evicted),
    ("63 kept near-bound requests beside the holder's 200 and 300 KB mappings",
     kept_requests_beside_the_holders_requests),
    ("a document in three 700 KB messages", three_message_document),
    ("one host's 63 unfinished 1 MiB messages", unfinished_messages_of_one_host),
    ("bursts of small messages from 16 hosts, beside one message per burst", bursts_of_small_messages),
]

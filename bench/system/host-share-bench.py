"""What all the control connections of one host cost velmor-link, shape by shape, each beside a benign twin.

Usage (by hand, not by CTest; a Release build gives the meaningful figures):
    scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/host-share-bench.py \
        build/<tree>/bin/velmor-link [--from 127.0.0.x] [shape ...]

The control server's bounds hold per connection, and one host may open as many connections as the
server takes. Each shape attacks from one address (127.0.0.1, or the one --from names) with many
connections at once; its twin sends as many messages of the same size that cost the program little.
Shapes (none named: all of them, each followed by its twin):

  kept-requests   63 connections each send an array of 34,666 chains (1,005,315 bytes, 15 levels
                  deep), read the short answer and stay open, idle, for 10 s; then all leave.
                  Twin: a ping whose context is a string, the same size.
  unread-answers  63 connections each send once a ping whose context nests 16 levels deep
                  (437,793 bytes; its indented echo is 16,566,939 bytes, just under the answer cap),
                  shrink their receive buffer and never read; they stay 15 s. Twin: a flat string.
  costly-answers  32 connections ask for that answer again and again for 30 s and read it.
                  Twin: the flat string of the same request size.
  ping-flood      4 connections send WebSocket ping frames as fast as they can for 20 s and never
                  read. Twin: pong frames, which need no reply.
  fragments       32 connections send 1 MB pings for 20 s, each as a text frame and 999,999
                  one-byte continuation frames, and read the answers. Twin: each message in one frame.

Every shape and every twin runs against a velmor-link of its own, started at its default verbosity,
so that no run inherits another's heap (velmor-link execs velmor-link-program: the figures are that
process's). A well-behaved device connects first, from 127.0.0.200, and pings every 100 ms over its
own connection, timing each answer. For each run the bench prints the program's VmRSS and RssAnon (at
start, before the attack, its peak, at the end of the attack or of the idle hold, when the attackers
have left and 30 s later), the device's ping waits while the attack lasts (p50, p99, max, how many
over 1 s), the program's CPU and descriptors, and whether it still answers a new connection's ping;
for ping-flood also the memory's growth per second, for fragments the CPU per MiB received (frames
and all) and per MiB of messages. A run whose VmRSS passes 6 GiB has its attackers stopped, and says
so. Everything goes to 127.0.0.0/8; every loop is bounded in count and time and ends by itself.

Processes: the attackers run in up to eight worker processes, a thread per connection, so that they
never hold up the measuring device; the main process owns the program, the pinging device (a thread
of its own) and the sampling of /proc.
"""

import argparse
import collections
import importlib.util
import multiprocessing
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))

from harness import Device, Failure, Program, answers_ping, ws_frame  # noqa: E402
from load import nested_chains  # noqa: E402


def _bench_module(name):
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), os.path.join(here, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


percentile = _bench_module("hostile-mix-bench").percentile

DEVICE_SOURCE = "127.0.0.200"
PING_EVERY = 0.1
SAMPLE_EVERY = 0.25
SETTLE = 30.0
RSS_LIMIT_KIB = 6 << 20
WORKER_PROCESSES = 8
MAX_ROUNDS = 100000  # per connection, besides the time bound
MAX_RECONNECTS = 1000  # per connection
TINY_RCVBUF = 4096
MIB = 1 << 20

# --- the messages -------------------------------------------------------------------------------


def ping_with_string(size):
    """A ping whose context is a string of x, the whole message `size` bytes: what a device might send, and
    its answer costs a copy."""
    head, tail = b'{"cmd":"ping","context":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def kept_array():
    message = nested_chains(34666, 14)
    assert len(message) < MIB and depth_of(message) == 15, (len(message), depth_of(message))
    return message


def near_cap_ping():
    """A ping whose indented echo (twice: in "src-request" and in "context") is just under the answer cap:
    16,566,939 bytes. Its chains reach the nesting bound, where each byte costs most indentation; a string
    brings the request to the size the fault was first seen with. The cap is judged by an estimate that
    counts a byte more per container than the writer spends, so a shape of shallower chains with the
    same answer is refused short."""
    chains = b",".join([b"[" * 14 + b"]" * 14] * 7573)
    message = b'{"cmd":"ping","context":[' + chains + b',"' + b"x" * 218147 + b'"]}'
    assert len(message) == 437793 and depth_of(message) == 16, (len(message), depth_of(message))
    return message


def depth_of(message):
    """How deep the message nests; the messages here have no bracket inside a string."""
    depth = deepest = 0
    for c in message:
        if c in b"[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in b"]}":
            depth -= 1
    return deepest


def frames_of(opcode, count, payload):
    return b"".join(ws_frame(opcode, payload) for _ in range(count))


def one_byte_fragments(message):
    """The message as a text frame of its first byte and a continuation frame for each further byte."""
    return (ws_frame(0x1, message[:1], fin=False) +
            b"".join(ws_frame(0x0, message[i:i + 1], fin=False) for i in range(1, len(message) - 1)) +
            ws_frame(0x0, message[-1:]))


# --- what one attacking connection does each round ---------------------------------------------

FIELDS = ("connected", "refused", "dropped", "ready", "messages", "payload", "wire", "answers", "answer_bytes")


def add(tally, field, n=1):
    with tally.get_lock():
        tally[FIELDS.index(field)] += n


def ask_and_read(device, run, tally):
    device.send_text(run.message)
    add(tally, "messages")
    add(tally, "payload", len(run.message))
    _, answer = device.receive(timeout=120)
    add(tally, "answers")
    add(tally, "answer_bytes", len(answer))


def ask(device, run, tally):
    device.send_text(run.message)
    add(tally, "messages")
    add(tally, "payload", len(run.message))


def send_wire(device, run, tally):
    """Prebuilt frames in one write; with an answer to read when the message is a request."""
    device.sock.sendall(run.wire)
    add(tally, "wire", len(run.wire))
    add(tally, "messages", run.messages_per_wire)
    add(tally, "payload", run.payload_per_wire)
    if run.reads:
        _, answer = device.receive(timeout=120)
        add(tally, "answers")
        add(tally, "answer_bytes", len(answer))


Run = collections.namedtuple("Run", "label connections once seconds round message wire messages_per_wire"
                                    " payload_per_wire reads never_reads")


def run_of(label, connections, round_, once=False, seconds=0, message=None, wire=None, messages_per_wire=0,
           payload_per_wire=0, reads=False, never_reads=False):
    return Run(label, connections, once, seconds, round_, message, wire, messages_per_wire, payload_per_wire,
               reads, never_reads)


def attacking_connection(run, source, leave, stop, deadline, tally):
    device = None
    reconnects = 0
    for _ in range(MAX_ROUNDS):
        if stop.is_set() or time.monotonic() >= deadline:
            break
        if device is None:
            if reconnects >= MAX_RECONNECTS:
                break
            reconnects += 1
            device = Device(source=source, timeout=60)
            try:
                device.connect()
            except (OSError, Failure):
                add(tally, "refused")
                device = None
                time.sleep(0.05)
                continue
            add(tally, "connected")
            if run.never_reads:
                device.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, TINY_RCVBUF)
        try:
            run.round(device, run, tally)
        except (OSError, Failure, ValueError):
            add(tally, "dropped")
            device.close(abrupt=True)
            device = None
            continue
        if run.once:
            add(tally, "ready")
            # Idle until the bench lets the connections go; the wait's bound is the run's own.
            leave.wait(max(0.0, deadline - time.monotonic()))
            break
    if device:
        device.close()


def attacker_process(run, source, indices, leave, stop, deadline, tally):
    threads = [threading.Thread(target=attacking_connection, args=(run, source, leave, stop, deadline, tally),
                                daemon=True) for _ in indices]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(1.0, deadline - time.monotonic() + 150))


# --- the measuring side ---------------------------------------------------------------------------


class Pinger(threading.Thread):
    """A device of its own host that pings every 100 ms and notes when each ping went and how long its
    answer took."""

    def __init__(self):
        super().__init__(name="pinger", daemon=True)
        self.done = threading.Event()
        self.waits = []
        self.failed = []
        self.device = Device(source=DEVICE_SOURCE, timeout=60)
        self.device.connect()

    def run(self):
        due = time.monotonic()
        for _ in range(MAX_ROUNDS):
            if self.done.is_set():
                break
            started = time.monotonic()
            try:
                if self.device.sock is None:
                    self.device.connect()
                self.device.send_text('{"cmd":"ping"}')
                self.device.receive_json()
                self.waits.append((started, time.monotonic() - started))
            except (OSError, Failure, ValueError):
                self.failed.append(started)
                self.device.close(abrupt=True)
            due = max(due + PING_EVERY, time.monotonic())
            self.done.wait(due - time.monotonic())
        self.device.close()

    def between(self, start, end):
        return (sorted(w for t, w in self.waits if start <= t < end),
                sum(1 for t in self.failed if start <= t < end))


class Watch:
    """Samples the program's memory, keeps each field's peak, and stops the attackers past the limit."""

    def __init__(self, program, stop, leave):
        self.program, self.stop, self.leave = program, stop, leave
        self.peak = {"VmRSS": 0, "RssAnon": 0}
        self.over = None

    def now(self):
        try:
            status = self.program.status_kib("VmRSS", "RssAnon")
        except OSError:  # the program has ended
            return {"VmRSS": 0, "RssAnon": 0}
        for field, kib in status.items():
            self.peak[field] = max(self.peak[field], kib)
        if status["VmRSS"] > RSS_LIMIT_KIB and self.over is None:
            self.over = status["VmRSS"]
            self.stop.set()
            self.leave.set()
        return status

    def sample(self, seconds, until=lambda: False):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not until():
            self.now()
            time.sleep(min(SAMPLE_EVERY, max(0.0, end - time.monotonic())))
        return self.now()


def unless_ended(read, default=None):
    """What `read` reads of the program's /proc entries, or `default` once the program has ended (a
    crash is a figure too)."""
    try:
        return read()
    except OSError:
        return default


def mib(kib):
    return f"{kib / 1024:,.0f}"


def run_once(path, run, source):
    program = Program(path, args=()).start()
    context = multiprocessing.get_context("fork")
    tally = context.Array("q", len(FIELDS))
    leave, stop = context.Event(), context.Event()
    pinger = None
    try:
        start = program.status_kib("VmRSS", "RssAnon")
        fds_start = program.open_fds()
        # The device takes its slot before the attackers take the rest.
        pinger = Pinger()
        pinger.start()
        watch = Watch(program, stop, leave)
        before = watch.sample(1.0)
        cpu_before, started = program.cpu_seconds(), time.monotonic()
        # A kept run's connections stay until they are let go; the bound leaves them time to get there.
        deadline = started + (run.seconds + 600 if run.once else run.seconds)
        processes = min(WORKER_PROCESSES, run.connections)
        workers = [context.Process(target=attacker_process,
                                   args=(run, source, range(i, run.connections, processes), leave, stop, deadline,
                                         tally)) for i in range(processes)]
        for worker in workers:
            worker.start()
        if run.once:
            watch.sample(600, until=lambda: tally[FIELDS.index("ready")] + tally[FIELDS.index("refused")]
                         + tally[FIELDS.index("dropped")] >= run.connections or stop.is_set())
            held = watch.sample(run.seconds, until=stop.is_set)
            leave.set()
        else:
            # Still inside the attack, before any attacker has closed.
            held = watch.sample(max(0.0, deadline - time.monotonic() - SAMPLE_EVERY), until=stop.is_set)
        held_at = time.monotonic()
        watch.sample(max(0.0, deadline - time.monotonic()) + 150, until=lambda: not any(w.is_alive() for w in workers))
        for worker in workers:
            if worker.is_alive():
                worker.kill()
            worker.join()
        left = time.monotonic()
        cpu = unless_ended(program.cpu_seconds, float("nan")) - cpu_before
        after = watch.now()
        fds_after = unless_ended(program.open_fds)
        waits, failed = pinger.between(started, left)
        settled = watch.sample(SETTLE)
        fds_settled = unless_ended(program.open_fds)
        pinger.done.set()
        pinger.join(90)
        try:
            still = "yes" if answers_ping(program.proc) else "NO"
        except Failure as e:
            still = f"NO: {e}"
        figures = dict(zip(FIELDS, tally[:]))
        return dict(start=start, before=before, held=held, held_at=held_at - started, after=after, settled=settled,
                    peak=watch.peak, over=watch.over, fds=(fds_start, fds_after, fds_settled), cpu=cpu,
                    span=left - started, waits=waits, failed=failed, still=still, **figures)
    finally:
        if pinger:
            pinger.done.set()
        program.kill()


def report(name, run, source, f):
    print(f"{name}: {run.label}; {run.connections} connections from {source}")
    print(f"  attackers: {f['connected']} connected, {f['refused']} refused, {f['dropped']} dropped;"
          f" {f['messages']:,} messages ({f['payload'] / MIB:,.1f} MiB"
          + (f", {f['wire'] / MIB:,.1f} MiB on the wire" if f["wire"] else "") + ")"
          + (f", {f['answers']:,} answers read (avg {f['answer_bytes'] // max(1, f['answers']):,} bytes)"
             if run.reads or f["answers"] else "") + f"; {f['span']:.1f} s")
    for field in ("VmRSS", "RssAnon"):
        line = (f"  {field} MiB: start {mib(f['start'][field])}, before {mib(f['before'][field])},"
                f" peak {mib(f['peak'][field])}")
        line += f", {'while kept open' if run.once else 'at the end of the attack'} {mib(f['held'][field])}"
        line += f", after {mib(f['after'][field])}, {SETTLE:.0f} s after {mib(f['settled'][field])}"
        print(line)
    if f["over"]:
        print(f"  STOPPED: VmRSS passed {RSS_LIMIT_KIB >> 20} MiB ({mib(f['over'])} MiB); the attackers were let go")
    if name.startswith("ping-flood"):
        grown = (f["held"]["VmRSS"] - f["before"]["VmRSS"]) / 1024
        print(f"  VmRSS growth: {grown / max(f['held_at'], 1e-9):,.1f} MiB/s over the first {f['held_at']:.1f} s")
    waits = f["waits"]
    print(f"  other device's ping: {len(waits)} answered, {f['failed']} failed; wait ms p50"
          f" {percentile(waits, 0.5) * 1000:,.0f}, p99 {percentile(waits, 0.99) * 1000:,.0f},"
          f" max {(waits[-1] if waits else float('nan')) * 1000:,.0f}; over 1 s: {sum(1 for w in waits if w > 1.0)}")
    line = (f"  program CPU: {f['cpu']:.1f} s in {f['span']:.1f} s"
            f" ({100 * f['cpu'] / max(f['span'], 1e-9):.0f} % of a core)")
    if name.startswith("fragments"):
        line += (f"; {f['cpu'] * 1000 / max(f['wire'] / MIB, 1e-9):.1f} ms per MiB received,"
                 f" {f['cpu'] * 1000 / max(f['payload'] / MIB, 1e-9):.1f} ms per MiB of messages")
    print(line)
    print("  program's descriptors: at start {}, when the attackers had left {}, {:.0f} s later {}".format(
        f["fds"][0], f["fds"][1], SETTLE, f["fds"][2]))
    print(f"  still answers ping afterwards: {f['still']}", flush=True)


# --- the shapes -----------------------------------------------------------------------------------


def kept_requests():
    shaped = kept_array()
    return (run_of("an array of chains 15 deep each, kept open", 63, ask_and_read, once=True, seconds=10,
                   message=shaped, reads=True),
            run_of("a ping with a string context of the same size each, kept open", 63, ask_and_read, once=True,
                   seconds=10, message=ping_with_string(len(shaped)), reads=True))


def unread_answers():
    shaped = near_cap_ping()
    return (run_of("a ping nested 16 deep with a near-cap answer each, never read", 63, ask, once=True,
                   seconds=15, message=shaped, never_reads=True),
            run_of("a ping with a flat string context of the same size each, never read", 63, ask, once=True,
                   seconds=15, message=ping_with_string(len(shaped)), never_reads=True))


def costly_answers():
    shaped = near_cap_ping()
    return (run_of("near-cap answers asked for and read again and again", 32, ask_and_read, seconds=30,
                   message=shaped, reads=True),
            run_of("cheap answers to requests of the same size, again and again", 32, ask_and_read, seconds=30,
                   message=ping_with_string(len(shaped)), reads=True))


def ping_flood():
    # Control frames carry at most 125 bytes; a batch of them goes in one write.
    count, payload = 8192, b"p" * 125
    ping = frames_of(0x9, count, payload)
    pong = frames_of(0xA, count, payload)
    return (run_of("WebSocket pings as fast as they go, never read", 4, send_wire, seconds=20, wire=ping,
                   messages_per_wire=count, payload_per_wire=count * len(payload), never_reads=True),
            run_of("WebSocket pongs as fast as they go, never read", 4, send_wire, seconds=20, wire=pong,
                   messages_per_wire=count, payload_per_wire=count * len(payload), never_reads=True))


def fragments():
    message = ping_with_string(1000000)
    return (run_of("1 MB pings in one-byte fragments, answers read", 32, send_wire, seconds=20,
                   wire=one_byte_fragments(message), messages_per_wire=1, payload_per_wire=len(message),
                   reads=True),
            run_of("1 MB pings in one frame each, answers read", 32, send_wire, seconds=20, wire=ws_frame(0x1, message),
                   messages_per_wire=1, payload_per_wire=len(message), reads=True))


SHAPES = {"kept-requests": kept_requests, "unread-answers": unread_answers, "costly-answers": costly_answers,
          "ping-flood": ping_flood, "fragments": fragments}


def main():
    parser = argparse.ArgumentParser(description="What one host's control connections cost velmor-link.")
    parser.add_argument("program")
    parser.add_argument("shapes", nargs="*", metavar="shape", help="any of " + ", ".join(SHAPES) + " (default: all)")
    parser.add_argument("--from", dest="source", default="127.0.0.1", help="the attackers' address (127.0.0.x)")
    options = parser.parse_args()
    unknown = [name for name in options.shapes if name not in SHAPES]
    if unknown:
        parser.error(f"unknown shape {', '.join(unknown)}; the shapes are {', '.join(SHAPES)}")
    if not options.source.startswith("127.") or options.source == DEVICE_SOURCE:
        parser.error(f"--from must be a loopback address other than the measuring device's {DEVICE_SOURCE}")
    for name in options.shapes or list(SHAPES):
        for kind, run in zip(("", " twin"), SHAPES[name]()):
            report(name + kind, run, options.source, run_once(options.program, run, options.source))


if __name__ == "__main__":
    main()

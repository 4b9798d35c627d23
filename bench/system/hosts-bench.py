"""What many hosts, and many addresses of one host, cost a device that velmor-link serves beside them.

Usage (by hand, not by CTest; a Release build gives the meaningful figures):
    scripts/with-env --x11 --pulse --netns -- /usr/bin/python3 bench/system/hosts-bench.py \
        build/<tree>/bin/velmor-link [case ...]

A host is an IPv4 address or an IPv6 /64. Each case runs against a velmor-link of its own at its
default verbosity; the device that is measured has an address of its own (127.0.0.2, or
fd00:1:2:4::10). Cases (none named: all of them):

  bursts      16 hosts each keep a connection and send 64 KiB bursts of 126 text messages of 256 "{}"
              each, reading the answers (at most two bursts ahead), for 15 s; another device pings
              every 100 ms. Twin: the same documents as one message per burst.
              Judged: the device's worst ping <= max(0.5 s, 2 x the twin's worst).
  costly      16 hosts send, again and again for 10 s each, the costliest document allowed, shape by
              shape (a ping of at most 512 KiB whose context is a flat string, or as many integers,
              shuffled member names, numbers or nested containers as a document may hold, each as
              long as the room allows); another device pings. Judged: worst ping <= 1 s.
  kept        63 hosts keep a connection each whose last request was just under 512 KiB; the device,
              holding control, sends valid 200 KB and 300 KB set-user-input-mappings requests.
              Judged: both answered, its connection kept.
  slots       64 addresses of one /64 hold a connection each; 10 devices of their own IPv4 addresses
              come one after another and stay, then one from another /64. Twin: 64 IPv4 hosts.
              Judged: 10 of 10 (and the IPv6 one) get in.
  session     A device holds control over one connection and has one more; 62 hosts fill the slots,
              20 more come. Judged: the connection holding control is never the one evicted.
  unfinished  63 connections of one host each send a non-final 1 MiB text frame, an empty ping, then
              nothing. Twin: the same frame as a whole message. Judged: RssAnon grows by <= 50 MiB.
  oversize    One document as three 700 KB binary messages in a row, 20 runs; once the answer has come
              and every byte was delivered, a 2 s pause, then a ping; alone, and beside six hosts that
              send near-bound documents (so that the main thread hands the messages on far apart).
              Judged: one "REQ_WR" per run, then the ping's answer, nothing else.

Each case prints its figures, "PASS" or "FAIL" by the judgement above, and whether the program still
answers a new device afterwards. Everything goes to loopback addresses in the network namespace; every
loop is bounded in count and time. The bursting and sending hosts run in worker processes (a thread per
connection), so that they never hold up the measuring device.
"""

import json
import multiprocessing
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))

from harness import (Device, Failure, Program, add_loopback_addresses, answers_ping, error_of,  # noqa: E402
                     ws_frame)
from hosts import (DEVICE, NEAR_BOUND, OTHER_64, SAME_64, SLOTS, Burster, BusyHosts, Crowd, Pinger,  # noqa: E402
                   burst_wire, crowd_sends, gets_in, holder, holds_control, ipv4_hosts, keep, kept_request,
                   mappings_request, ping_with_string, session_beside_newcomers)

WORKERS = 8


def percentile(values, fraction):
    return values[min(len(values) - 1, int(fraction * len(values)))] if values else float("nan")


def waits_line(waits):
    return (f"{len(waits)} pings, wait ms p50 {percentile(waits, 0.5) * 1000:,.0f},"
            f" p90 {percentile(waits, 0.9) * 1000:,.0f}, worst {(waits[-1] if waits else float('nan')) * 1000:,.0f}")


def verdict(ok):
    return "PASS" if ok else "FAIL"


def fresh_program(path):
    return Program(path, args=()).start()


def still(program, seconds=10):
    """Whether a new device is answered within `seconds` (connections just reset may hold their
    slots a moment longer)."""
    deadline = time.monotonic() + seconds
    try:
        while not answers_ping(program.proc):
            if time.monotonic() > deadline:
                return "NO"
            time.sleep(0.2)
        return "yes"
    except Failure as e:
        return f"NO: {e}"


# --- hosts in worker processes ------------------------------------------------------------------


def _bursting(sources, wire, answers, deadline, tally):
    bursters = [Burster(source, wire, answers, deadline) for source in sources]
    for b in bursters:
        b.start()
    for b in bursters:
        b.join(max(1.0, deadline - time.monotonic() + 120))
    with tally.get_lock():
        tally[0] += sum(b.bursts for b in bursters)
        tally[1] += sum(1 for b in bursters if b.cut)


def _sending(sources, message, deadline, tally):
    def send(source):
        device = None
        for _ in range(10000):
            if time.monotonic() >= deadline:
                break
            try:
                if device is None:
                    device = Device(source, timeout=60)
                    device.connect()
                device.send_text(message)
                device.receive(timeout=60)
                with tally.get_lock():
                    tally[0] += 1
            except (OSError, Failure):
                with tally.get_lock():
                    tally[1] += 1
                if device:
                    device.close(abrupt=True)
                device = None
        if device:
            device.close(abrupt=True)

    threads = [threading.Thread(target=send, args=(s,), daemon=True) for s in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(1.0, deadline - time.monotonic() + 120))


def measured(target, sources, args, seconds):
    """Runs `target(sources share, *args, deadline, tally)` in worker processes while a device pings;
    returns the device's waits (sorted) and the tally."""
    context = multiprocessing.get_context("fork")
    tally = context.Array("q", 2)
    pinger = Pinger()
    deadline = time.monotonic() + seconds
    workers = [context.Process(target=target, args=(sources[i::WORKERS],) + args + (deadline, tally))
               for i in range(min(WORKERS, len(sources)))]
    pinger.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join(seconds + 180)
        if w.is_alive():
            w.kill()
            w.join()
    return pinger.stop(), tuple(tally[:])


# --- the cases ------------------------------------------------------------------------------------


def bursts(path, seconds=15):
    results = {}
    for split, label in ((False, "twin: one message per burst"), (True, "126 messages per burst")):
        program = fresh_program(path)
        try:
            wire, answers = burst_wire(split)
            waits, (sent, cut) = measured(_bursting, ipv4_hosts(5, 16), (wire, answers), seconds)
            results[split] = waits
            print(f"  {label}: {waits_line(waits)}; {sent} bursts, {cut} connections closed;"
                  f" still answers: {still(program)}", flush=True)
        finally:
            program.kill()
    bound = max(0.5, 2 * results[False][-1])
    print(f"  {verdict(results[True][-1] <= bound)}: worst {results[True][-1]:.2f} s, bound {bound:.2f} s")


def costly_documents():
    """Each shape as the context of a ping of just under 512 KiB: as many values as a document may hold
    (8,192 commas, the request's own included), each as long as the room allows."""
    rng = random.Random(7)
    head, tail = '{"cmd":"ping","context":', "}"
    room = NEAR_BOUND - len(head) - len(tail)
    items = 8192 - 1

    def fill(open_, close, values):
        out, size = [], len(open_) + len(close)
        for value in values:
            if len(out) == items or size + len(value) + 1 > room:
                break
            out.append(value)
            size += len(value) + 1
        return open_ + ",".join(out) + close

    width = room // items - 1

    def digits(seed, n):
        return "".join(str((seed + i * 7) % 10 or 1) for i in range(n))

    names = [f"m{i:06d}" for i in range(items)]
    rng.shuffle(names)
    depth, chains = 14, 292
    per_chain = (items - (chains - 1)) // chains + 1
    chain_width = (room // chains - 2 * depth - 1) // per_chain - 1
    chain = "[" * depth + ",".join(digits(i, chain_width) for i in range(per_chain)) + "]" * depth
    shapes = {
        "flat string": '"' + "x" * (room - 2) + '"',
        "integers": fill("[", "]", (digits(i, width) for i in range(items))),
        "shuffled member names": fill("{", "}", (f'"{n}{"n" * (width - len(n) - 5)}":0' for n in names)),
        "numbers": fill("[", "]", (f"{rng.uniform(-1, 1):.17e}" for _ in range(items))),
        "containers": fill("[", "]", (chain for _ in range(chains))),
    }
    documents = {}
    for shape, context in shapes.items():
        text = head + context + tail
        assert len(text) <= NEAR_BOUND, (shape, len(text))
        assert text.count(",") <= 8192, (shape, text.count(","))
        json.loads(text)
        documents[shape] = text
    return documents


def costly(path, seconds=10):
    for shape, document in costly_documents().items():
        program = fresh_program(path)
        try:
            waits, (answered, failed) = measured(_sending, ipv4_hosts(10, 16), (document,), seconds)
            worst = waits[-1] if waits else float("inf")
            print(f"  {shape} ({len(document):,} bytes): {waits_line(waits)}; {answered} answered, {failed} failed;"
                  f" still answers: {still(program)}; {verdict(worst <= 1.0)}", flush=True)
        finally:
            program.kill()


def kept(path):
    program = fresh_program(path)
    try:
        request = kept_request()
        with Crowd() as crowd:
            session = holder()
            crowd.devices.append(session)
            start = program.status_kib("RssAnon")["RssAnon"]
            held = [keep(source, request) for source in ipv4_hosts(9, SLOTS - 1)]
            crowd.devices += [d for d in held if d]
            print(f"  {sum(1 for d in held if d)} of {len(held)} hosts keep {len(request):,} bytes each;"
                  f" RssAnon grew by {(program.status_kib('RssAnon')['RssAnon'] - start) // 1024} MiB")
            ok = True
            for size in (200_000, 300_000):
                try:
                    started = time.monotonic()
                    answer = session.answer_after_notifications(json.loads(mappings_request(size)))
                    took = time.monotonic() - started
                    kept_on = session.request({"cmd": "ping"})["status"] == "OK" and holds_control(session)
                    print(f"  the holder's {size // 1000} KB mappings: answered {answer['status']} in {took:.2f} s;"
                          f" its connection kept, control held: {kept_on}")
                    ok = ok and answer["status"] == "OK" and kept_on
                except (OSError, Failure) as e:
                    print(f"  the holder's {size // 1000} KB mappings: no answer ({e})")
                    ok = False
                    break
            print(f"  {verdict(ok)}")
        print(f"  still answers once they left: {still(program)}")
    finally:
        program.kill()


def slots(path):
    add_loopback_addresses(SAME_64 + [OTHER_64])
    for label, sources in (("64 addresses of one /64", SAME_64), ("twin: 64 IPv4 hosts", ipv4_hosts(6, SLOTS))):
        program = fresh_program(path)
        try:
            with Crowd() as crowd, Crowd() as devices:
                crowd.join(sources)
                got = []
                for source in [f"127.0.0.{20 + i}" for i in range(10)] + [OTHER_64]:
                    device = gets_in(source)
                    got.append(device is not None)
                    if device:
                        devices.devices.append(device)
                stayed = sum(1 for d in devices.devices if _answers(d))
                print(f"  {label}: IPv4 devices in {sum(got[:10])} of 10, the IPv6 one: {'in' if got[10] else 'OUT'};"
                      f" {stayed} of {len(devices.devices)} still served at the end;"
                      f" {verdict(all(got) and stayed == len(devices.devices))}", flush=True)
            print(f"  still answers once they left: {still(program)}")
        finally:
            program.kill()


def _answers(device):
    try:
        return device.answer_after_notifications({"cmd": "ping"})["status"] == "OK"
    except (OSError, Failure):
        return False


def session(path):
    program = fresh_program(path)
    try:
        with Crowd() as crowd:
            control, other, came = session_beside_newcomers(crowd)
            served = _answers(control)
            control_held = served and holds_control(control)
            print(f"  {came} of 20 newcomers got in; the connection holding control: "
                  f"{'kept' if served else 'EVICTED'}, control {'held' if control_held else 'LOST'};"
                  f" the device's other connection: {'kept' if _answers(other) else 'evicted'};"
                  f" {verdict(served and control_held)}")
        print(f"  still answers once they left: {still(program)}")
    finally:
        program.kill()


def unfinished(path, connections=SLOTS - 1):
    message = b"x" * (1 << 20)
    for label, twin, wire in (("twin: the same bytes as a whole message", True, ws_frame(0x1, message)),
                              ("a non-final 1 MiB frame and an empty ping", False,
                               ws_frame(0x1, message, fin=False) + ws_frame(0x9, b""))):
        program = fresh_program(path)
        try:
            with Crowd() as crowd:
                open_, grown = crowd_sends(program, crowd, wire, connections)
                judged = "" if twin else f"; {verdict(grown <= 50)}"
                print(f"  {label}: {len(crowd.devices)} connections, {open_} kept; RssAnon grew by {grown} MiB at"
                      f" most{judged}; still answers: {still(program)}", flush=True)
        finally:
            program.kill()


def oversize(path, runs=20, part=700_000, pause=2.0):
    document = ping_with_string(3 * part)
    for label, busy in (("alone", []), ("beside six hosts sending near-bound documents", ipv4_hosts(10, 6))):
        program = fresh_program(path)
        good = 0
        try:
            with BusyHosts(busy, ping_with_string(NEAR_BOUND)), Device(DEVICE, timeout=30) as device:
                for run in range(runs):
                    seen = one_document_in_three(device, document, part, pause, run)
                    ok = seen == [("REQ_WR", "Can't parse request"), "ping answered"]
                    good += ok
                    if not ok:
                        print(f"  {label}, run {run + 1}: {seen}", flush=True)
                        if any(str(s).startswith("failed") for s in seen):
                            device.close(abrupt=True)
                            device.connect()
            print(f"  {label}: {good} of {runs} runs: one REQ_WR, then the ping's answer, nothing more;"
                  f" {verdict(good == runs)}; still answers: {still(program)}", flush=True)
        finally:
            program.kill()


def one_document_in_three(device, document, part, pause, run):
    """What the device got: the document's answers, then its ping's (or how it failed)."""
    for i in range(3):
        device.send_binary(document[i * part:(i + 1) * part])
    seen = []
    try:
        first = device.receive_json()
        seen.append(error_of(first)[:2] if first.get("status") != "OK" else "OK")
        device.wait_delivered()
        time.sleep(pause)
        device.send_text(json.dumps({"cmd": "ping", "context": run}))
        for _ in range(5):
            answer = device.receive_json()
            if answer.get("status") == "OK" and answer.get("context") == run:
                seen.append("ping answered")
                break
            seen.append(error_of(answer)[:2])
        try:
            device.receive(timeout=0.5)
            seen.append("more")
        except OSError:
            pass
    except (OSError, Failure) as e:
        seen.append(f"failed: {e}")
    return seen


CASES = {"bursts": bursts, "costly": costly, "kept": kept, "slots": slots, "session": session,
         "unfinished": unfinished, "oversize": oversize}


def main():
    path, chosen = sys.argv[1], sys.argv[2:]
    unknown = [name for name in chosen if name not in CASES]
    if unknown:
        sys.exit(f"unknown case {', '.join(unknown)}; the cases are {', '.join(CASES)}")
    for name in chosen or list(CASES):
        print(f"{name}: (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)", flush=True)
        CASES[name](path)


if __name__ == "__main__":
    main()

"""Load and bad input: the program keeps answering, and its descriptors and memory stay bounded."""

import os
import socket
import time

from harness import Device, check, check_equal, input_packet, send_datagram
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


def a_megabyte_command_name(program):
    # Every line that shows the name (here at -vvv: the warning and the whole answer) shows
    # a kilobyte of it and counts the rest; other threads go on logging meanwhile.
    log_before = len(program.log_text())
    with Device() as d:
        answer = d.request({"cmd": "n" * 1000000})
        check_equal(answer["status"], "CMD_WR", "status of the answer")
        check_equal(len(answer["error-description"]["msg"]), len("Command not found: ") + 1000000, "echoed name")
    still_answers()
    showing = [line for line in program.log_text()[log_before:].splitlines() if "nnnnnnnnnn" in line]
    check(showing, "no line shows the name")
    longest = max(len(line) for line in showing)
    check(len(showing) <= 4 and longest < 1300,
          f"{len(showing)} lines show the 1 MB command name, the longest has {longest} characters")


SCENARIOS = [
    ("200 connects and closes, polite and abrupt", many_connects_and_closes),
    ("a 4 MiB garbage message", a_4_mib_garbage_message),
    ("a media client that never reads", a_media_client_that_never_reads),
    ("a flood of invalid datagrams", a_flood_of_invalid_datagrams),
    ("a started stream that nobody reads", a_started_stream_nobody_reads),
    ("a 1 MB command name", a_megabyte_command_name),
]

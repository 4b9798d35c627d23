"""Discovery: what a device hears on the beacon port."""

import socket
import statistics
import time

from harness import BEACON_PORT, check, check_equal


def listen_for_beacons(count, timeout=10):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", BEACON_PORT))
        s.settimeout(timeout)
        received = []
        while len(received) < count:
            data, sender = s.recvfrom(65536)
            received.append((time.monotonic(), data, sender))
        return received


def datagram_carries_the_host_name(program):
    (_, data, _), = listen_for_beacons(1)
    check_equal(data, b"--Velmor--" + socket.gethostname().encode(), "beacon datagram")


def one_datagram_a_second(program):
    received = listen_for_beacons(5)
    gaps = [b[0] - a[0] for a, b in zip(received, received[1:])]
    check(0.8 <= statistics.median(gaps) <= 1.3, f"beacon intervals {gaps}")


SCENARIOS = [
    ("the datagram carries the host name", datagram_carries_the_host_name),
    ("one datagram a second", one_datagram_a_second),
]

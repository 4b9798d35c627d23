"""Control over WebSocket: the answers the connection gives itself, and how it reads requests."""

import json
import time

from harness import Device, check, check_equal, error_of


def qt_json(obj):
    """An answer's bytes as the program writes them: indented, keys sorted, a line feed at the end."""
    return (json.dumps(obj, indent=4, sort_keys=True, separators=(",", ": ")) + "\n").encode()


def ping_echoes_the_request_and_context(program):
    with Device() as d:
        d.send_text('{"cmd": "ping", "context": 7}')
        kind, data = d.receive()
        check_equal(data, qt_json({"context": 7, "src-request": {"cmd": "ping", "context": 7}, "status": "OK"}),
                    "ping answer bytes")


def built_in_answers(program):
    cases = [
        ({"cmd": "get-protocol-versions"}, "OK", [1]),
        ({"cmd": "get-protocol-version"}, "OK", 1),
        ({"cmd": "set-protocol-version", "params": {"protocol-set-version": 1}}, "OK", None),
        ({"cmd": "get-sw-version"}, "OK", "0.91.0.0"),
    ]
    with Device() as d:
        for request, status, response in cases:
            answer = d.request(request)
            check_equal(answer["status"], status, f"status for {request}")
            check_equal(answer.get("response"), response, f"response for {request}")
            check_equal(answer["src-request"], request, f"src-request for {request}")


def refusals_of_the_protocol(program):
    cases = [
        ({"cmd": "set-protocol-version", "params": {"protocol-set-version": 0.5}}, "PRV_WR_LOW", ""),
        ({"cmd": "set-protocol-version", "params": {"protocol-set-version": 2}}, "PRV_WR_HIGH", ""),
        ({"cmd": "Ping"}, "CMD_WR", "Command not found: Ping"),
        ({"cmd": 3}, "CMD_WR", "Command field is not string"),
        ({"context": 1}, "CMD_MIS", "Command field is missing"),
        ([1, 2], "REQ_WR", "Received json message, but it is not Object"),
        ({"cmd": "ping", "params": []}, "PAR_WR",
         "Parameters are given for command, which doesn't expect them. Command: ping"),
        ({"cmd": "set-protocol-version", "params": {}}, "PAR_WR", "Missing params: protocol-set-version."),
    ]
    with Device() as d:
        for request, status, msg in cases:
            answer = d.request(request)
            check_equal(error_of(answer)[:2], (status, msg), f"answer to {request}")
        # an acknowledgement of a notification gets no answer at all
        d.send_text('{"response": "OK", "cmd": "ping"}')
        d.nothing_arrives(0.5)


def a_command_split_over_two_messages(program):
    with Device() as d:
        d.send_text('{"cmd": "pi')
        time.sleep(0.2)
        d.send_text('ng", "context": "split"}')
        answer = d.receive_json()
        check_equal((answer["status"], answer["context"]), ("OK", "split"), "answer to the joined request")


def two_commands_in_one_message(program):
    with Device() as d:
        d.send_text('{"cmd":"ping","context":1}{"cmd":"get-protocol-version","context":2}')
        first, second = d.receive_json(), d.receive_json()
        check_equal((first["context"], second["context"]), (1, 2), "answer order")
        check_equal(second["response"], 1, "second answer")


def an_unfinished_request_times_out(program):
    with Device() as d:
        started = time.monotonic()
        d.send_text('{"cmd":')
        answer = d.receive_json(timeout=30)
        waited = time.monotonic() - started
        check_equal(error_of(answer)[:2], ("REQ_WR", "Can't parse request"), "time-out answer")
        check_equal(answer["src-request"], '{"cmd":', "the leftovers as src-request")
        # Not before the time-out; a busy machine may answer late, but it answers.
        check(0.8 <= waited, f"the time-out answer came after {waited:.2f} s")
        check_equal(d.request({"cmd": "ping"})["status"], "OK", "the connection serves on")


def text_in_text_out_binary_in_binary_out(program):
    with Device() as d:
        d.send_binary(b'{"cmd":"ping"}')
        check_equal(d.receive()[0], "binary", "answer kind to a binary request")
        d.send_text('{"cmd":"ping"}')
        check_equal(d.receive()[0], "text", "answer kind to a text request")


SCENARIOS = [
    ("ping echoes the request and its context", ping_echoes_the_request_and_context),
    ("the built-in answers", built_in_answers),
    ("refusals of the protocol", refusals_of_the_protocol),
    ("a command split over two messages", a_command_split_over_two_messages),
    ("two commands in one message", two_commands_in_one_message),
    ("an unfinished request times out", an_unfinished_request_times_out),
    ("text in, text out; binary in, binary out", text_in_text_out_binary_in_binary_out),
]

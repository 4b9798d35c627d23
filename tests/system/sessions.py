"""Sessions: three devices from 127.0.0.2, .3 and .4 and who holds control."""

import select
import time

from harness import Device, Failure, check, check_equal, error_of

A, B, C = "127.0.0.2", "127.0.0.3", "127.0.0.4"


def holds_control(device):
    """stream-stop is the one probe that changes nothing for a holder whose stream is off."""
    return device.answer_after_notifications({"cmd": "stream-stop"})["status"] == "OK"


def fresh_holder(source):
    """A first device; the program may still be dropping the connections of the last scenario."""
    deadline = time.monotonic() + 5
    while True:
        device = Device(source).__enter__()
        if holds_control(device):
            return device
        device.close()
        if time.monotonic() > deadline:
            raise Failure("a lone device never got control")
        time.sleep(0.2)


def refused(device, request):
    answer = device.request(request)
    check_equal(error_of(answer), ("SS_ER", "", None), f"answer to {request['cmd']} without control")


def first_device_holds_control_and_others_are_refused(program):
    a = fresh_holder(A)
    with Device(B) as b:
        refused(b, {"cmd": "stream-stop"})
        refused(b, {"cmd": "stream-start-1"})
        refused(b, {"cmd": "set-user-input-mappings", "params": {"mappings": []}})
        check_equal(b.request({"cmd": "get-sw-version"})["response"], "0.91.0.0", "get-sw-version without control")
        # settings of a device without control are stored while nothing streams
        check_equal(b.request({"cmd": "set-stream-settings", "params": {"audio-port": 6000}})["status"], "OK",
                    "settings stored without control")
        answer = b.request({"cmd": "stream-start-2", "params": {"video-port": 6002}})
        check_equal(error_of(answer), ("SS_ER", "", {}), "stream-start-2 without control")
    a.close()


def override_notifies_the_old_holder_first(program):
    a = fresh_holder(A)
    with Device(B) as b:
        b.send_text('{"cmd": "override-control"}')
        check_equal(a.receive_json(), {"notification": "SS_OVR"}, "what the old holder hears")
        check_equal(b.receive_json()["status"], "OK", "override-control answer")
        refused(a, {"cmd": "stream-stop"})
        check_equal(b.request({"cmd": "override-control"})["status"], "OK", "override by the holder")
        a.nothing_arrives(0.5)
    a.close()


def override_notification_is_not_held_behind_the_answer(program):
    """A has just had an answer that its kernel acknowledges late; B's override must still not
    reach B before A's notification reaches A: judged by what the two sockets hold."""
    a = fresh_holder(A)
    with Device(B) as b:
        holder, taker = a, b
        for _ in range(6):
            check_equal(holder.request({"cmd": "ping"})["status"], "OK", "ping")
            taker.send_text('{"cmd": "override-control"}')
            check_equal(taker.receive_json()["status"], "OK", "override-control answer")
            waiting, _, _ = select.select([holder.sock], [], [], 0)
            check(waiting or holder.pending, "SS_OVR had not reached the old holder when the new one had its answer")
            check_equal(holder.receive_json(), {"notification": "SS_OVR"}, "what the old holder hears")
            holder, taker = taker, holder
    a.close()


def holder_leaving_two_others_leaves_nobody_in_control(program):
    a = fresh_holder(A)
    with Device(B) as b, Device(C) as c:
        a.close()
        time.sleep(0.5)
        refused(b, {"cmd": "stream-stop"})
        refused(c, {"cmd": "stream-stop"})
        check_equal(b.request({"cmd": "override-control"})["status"], "OK", "override with nobody in control")
        c.nothing_arrives(0.3)
        check_equal(b.request({"cmd": "stream-stop"})["status"], "OK", "the new holder")


def the_last_one_left_gets_control(program):
    a = fresh_holder(A)
    with Device(B) as b:
        a.close()
        deadline = time.monotonic() + 5
        while not holds_control(b):
            if time.monotonic() > deadline:
                raise Failure("the one device left never got control")
            time.sleep(0.1)
    holder = fresh_holder(A)
    b, c = Device(B).__enter__(), Device(C).__enter__()
    b.close()
    c.close()
    time.sleep(0.5)
    check_equal(holds_control(holder), True, "the holder after the others left")
    holder.close()


def settings_of_a_device_without_control_are_refused_while_streaming(program):
    a = fresh_holder(A)
    check_equal(a.request({"cmd": "stream-start-2", "params": {"audio-port": 5001, "video-port": 5002}})["status"],
                "OK", "stream start")
    with Device(B) as b:
        answer = b.request({"cmd": "set-stream-settings", "params": {"audio-port": 6000}})
        check_equal(error_of(answer), ("SS_ER", "", {}), "settings while streaming without control")
    check_equal(a.request({"cmd": "stream-stop"})["status"], "OK", "stream stop")
    a.close()


SCENARIOS = [
    ("the first device holds control; the others are refused", first_device_holds_control_and_others_are_refused),
    ("override-control: SS_OVR reaches the old holder first", override_notifies_the_old_holder_first),
    ("SS_OVR is not held back behind the new holder's answer", override_notification_is_not_held_behind_the_answer),
    ("the holder leaves two others: nobody holds control", holder_leaving_two_others_leaves_nobody_in_control),
    ("the last device left gets control", the_last_one_left_gets_control),
    ("no settings from a device without control while streaming",
     settings_of_a_device_without_control_are_refused_while_streaming),
]

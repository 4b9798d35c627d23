"""Input: controller datagrams become X keyboard and pointer effects, read back from the X server."""

import time

from Xlib import XK, X

from harness import Device, check, check_equal, input_packet, pressed_keycodes, send_datagram, wait_for, x_display
from sessions import A, B, C, fresh_holder

KEY_A, LEFT_BUTTON, LEFT_SHIFT = 116, 96, 225
MAPPINGS = {"mappings": [{"button": 0, "reaction": [KEY_A]}, {"button": 1, "reaction": [LEFT_BUTTON]},
                         {"button": 2, "reaction": [LEFT_SHIFT]}]}


class Screen:
    def __init__(self):
        self.d = x_display()
        self.key_a = self.d.keysym_to_keycode(XK.string_to_keysym("a"))
        self.shift = self.d.keysym_to_keycode(XK.string_to_keysym("Shift_L"))

    def keys(self):
        return pressed_keycodes(self.d)

    def pointer(self):
        p = self.d.screen().root.query_pointer()
        return p.root_x, p.root_y, bool(p.mask & X.Button1Mask)

    def close(self):
        self.d.close()


def holder_with_mappings():
    device = fresh_holder(A)
    check_equal(device.request({"cmd": "set-user-input-mappings", "params": MAPPINGS})["status"], "OK", "mappings")
    return device


def settle():
    time.sleep(0.5)


def the_holders_datagrams_press_keys_buttons_and_move_the_pointer(program):
    screen, device = Screen(), holder_with_mappings()
    try:
        send_datagram(input_packet(buttons=0b001), source=A)
        settle()
        check(screen.key_a not in screen.keys(), "the first packet after new mappings pressed a key")
        send_datagram(input_packet(buttons=0b101), source=A)
        wait_for(lambda: {screen.key_a, screen.shift} <= screen.keys(), 20, "a and left shift down")
        send_datagram(input_packet(buttons=0b010), source=A)
        wait_for(lambda: screen.pointer()[2] and screen.key_a not in screen.keys(), 20, "left button down, a up")
        x0, y0, _ = screen.pointer()
        send_datagram(input_packet(buttons=0, stick=(20, 10)), source=A)
        wait_for(lambda: screen.pointer()[0] > x0 and screen.pointer()[1] > y0, 20, "the pointer to move right and down")
        send_datagram(input_packet(buttons=0), source=A)
        wait_for(lambda: not screen.pointer()[2] and not ({screen.key_a, screen.shift} & screen.keys()), 20,
                 "everything released")
    finally:
        device.close()
        screen.close()


def other_senders_and_bad_datagrams_change_nothing(program):
    screen, device = Screen(), holder_with_mappings()
    try:
        send_datagram(input_packet(buttons=0), source=A)  # the releasing first packet
        for bad, source in [(input_packet(buttons=1), "127.0.0.9"),
                            (input_packet(buttons=1) + b"\0", A),
                            (input_packet(buttons=1)[:-1], A),
                            (input_packet(buttons=1, padding=1), A),
                            (input_packet(buttons=1, kind=3), A)]:
            send_datagram(bad, source=source)
            send_datagram(bad, source=source)
        settle()
        check(screen.key_a not in screen.keys(), "a bad or foreign datagram pressed a key")
        send_datagram(input_packet(buttons=1), source=A)
        wait_for(lambda: screen.key_a in screen.keys(), 20, "a good datagram after the bad ones")
        send_datagram(input_packet(buttons=0), source=A)
        wait_for(lambda: screen.key_a not in screen.keys(), 20, "a released")
    finally:
        device.close()
        screen.close()


def keys_are_released_when_the_holder_leaves(program):
    screen, device = Screen(), holder_with_mappings()
    try:
        send_datagram(input_packet(buttons=0), source=A)
        send_datagram(input_packet(buttons=1), source=A)
        wait_for(lambda: screen.key_a in screen.keys(), 20, "a down")
        device.close()
        wait_for(lambda: screen.key_a not in screen.keys(), 20, "a released after the holder left")
    finally:
        device.close()
        screen.close()


def a_device_without_control_leaves_no_key_down(program):
    """Datagrams of any device with a control connection are taken; one that leaves while it
    holds a key down, its datagrams still coming, must not leave the key pressed."""
    screen, holder = Screen(), holder_with_mappings()
    try:
        with Device(B):
            send_datagram(input_packet(buttons=0), source=B)
            send_datagram(input_packet(buttons=1), source=B)
            wait_for(lambda: screen.key_a in screen.keys(), 20, "a down from the device without control")
        for _ in range(200):
            send_datagram(input_packet(buttons=1), source=B)
        wait_for(lambda: screen.key_a not in screen.keys(), 20, "a released after that device left")
        settle()
        check(screen.key_a not in screen.keys(), "a pressed again after the device left")
    finally:
        holder.close()
        screen.close()


def a_bystander_that_comes_and_goes_leaves_the_holders_keys_down(program):
    """The holder sends only when something changes; another device that connects and leaves
    without sending has nothing down, and its leaving must not let go of the holder's key or
    drop its drag."""
    screen, holder = Screen(), holder_with_mappings()
    try:
        send_datagram(input_packet(buttons=0), source=A)
        send_datagram(input_packet(buttons=0b011), source=A)
        wait_for(lambda: screen.key_a in screen.keys() and screen.pointer()[2], 20, "a and the left button down")
        def departures():
            return program.log_text().count("Controller::handle_disconnected")

        before = departures()
        for round in range(5):
            with Device(C):
                time.sleep(0.3)
            wait_for(lambda: departures() > before + round, 20, "the bystander's leaving to be handled")
            settle()
            check(screen.key_a in screen.keys() and screen.pointer()[2],
                  "round %d: the bystander's leaving let go of the holder's key or button" % round)
        send_datagram(input_packet(buttons=0), source=A)
        wait_for(lambda: screen.key_a not in screen.keys() and not screen.pointer()[2], 20, "everything released")
    finally:
        holder.close()
        screen.close()


def a_stick_action_that_is_no_action_code_leaves_the_buttons_working(program):
    """The command takes any byte as a stick-direction action; 7 is no action code. While the
    stick points up, the buttons still act and a released key goes up."""
    screen, holder = Screen(), fresh_holder(A)
    try:
        mappings = dict(MAPPINGS, **{"sensitivity-data": [50, 50, 0, 20, 0, 1, 7]})
        check_equal(holder.request({"cmd": "set-user-input-mappings", "params": mappings})["status"], "OK",
                    "mappings")
        send_datagram(input_packet(buttons=0), source=A)
        send_datagram(input_packet(buttons=1, stick=(0, 0), directions=1), source=A)
        wait_for(lambda: screen.key_a in screen.keys(), 20, "a down beside the stick's bad action")
        for _ in range(10):
            send_datagram(input_packet(buttons=0), source=A)
        wait_for(lambda: screen.key_a not in screen.keys(), 20, "a released by the button-only packets")
        settle()
        check(screen.key_a not in screen.keys(), "a pressed again")
        check("Unexpected key code 7 for a stick direction, left out" in program.log_text(),
              "the left-out action is not logged")
    finally:
        holder.close()
        screen.close()


def a_bystanders_stick_direction_leaves_with_it(program):
    """The holder's device has no stick; a bystander points its stick at key a and leaves. The
    holder's stickless datagrams must not press the bystander's direction again."""
    screen, holder = Screen(), fresh_holder(A)
    try:
        mappings = dict(MAPPINGS, **{"sensitivity-data": [50, 50, 0, 20, 0, 1, KEY_A]})
        check_equal(holder.request({"cmd": "set-user-input-mappings", "params": mappings})["status"], "OK",
                    "mappings")
        send_datagram(input_packet(buttons=0), source=A)
        for round in range(3):
            with Device(C):
                send_datagram(input_packet(stick=(0, 0), directions=1), source=C)
                wait_for(lambda: screen.key_a in screen.keys(), 20, "round %d: a down by the bystander's stick" % round)
            wait_for(lambda: screen.key_a not in screen.keys(), 20, "round %d: a up after the bystander left" % round)
            for _ in range(10):
                send_datagram(input_packet(buttons=0), source=A)
            # Datagrams are handled in order: once shift is down, the ten have been handled.
            send_datagram(input_packet(buttons=0b100), source=A)
            wait_for(lambda: screen.shift in screen.keys(), 20, "round %d: the holder's shift down" % round)
            check(screen.key_a not in screen.keys(), "round %d: the holder's stickless datagrams pressed a" % round)
            send_datagram(input_packet(buttons=0), source=A)
            wait_for(lambda: screen.shift not in screen.keys(), 20, "round %d: shift up" % round)
    finally:
        holder.close()
        screen.close()


SCENARIOS = [
    ("the holder's datagrams press keys and buttons and move the pointer",
     the_holders_datagrams_press_keys_buttons_and_move_the_pointer),
    ("other senders and bad datagrams change nothing", other_senders_and_bad_datagrams_change_nothing),
    ("keys are released when the holder leaves", keys_are_released_when_the_holder_leaves),
    ("a device without control that leaves with a key down leaves none down", a_device_without_control_leaves_no_key_down),
    ("a bystander that comes and goes leaves the holder's keys down",
     a_bystander_that_comes_and_goes_leaves_the_holders_keys_down),
    ("a stick action that is no action code leaves the buttons working",
     a_stick_action_that_is_no_action_code_leaves_the_buttons_working),
    ("a bystander's stick direction leaves with it", a_bystanders_stick_direction_leaves_with_it),
]

"""A local peer of another user, for the tests of loopback services that admit only their own user.

Run through setpriv as that user, fed on standard input (see other-user.h). Usage:
  python3 - <port> call <function>   sends one msgpack-RPC request, prints what came back:
                                     "closed", "answered" or "silent"
  python3 - <port> hold <count>      opens <count> connections, prints "held", keeps them
"""
import socket
import sys
import time


def request(name):
    # [0, 1, name, []] with a short name: fixarray, 0, 1, fixstr, empty fixarray.
    data = name.encode()
    assert len(data) < 32
    return bytes([0x94, 0x00, 0x01, 0xA0 | len(data)]) + data + bytes([0x90])


def call(port, name):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        try:
            s.sendall(request(name))
            answer = s.recv(100)
        except (ConnectionResetError, BrokenPipeError):
            answer = b""
        except socket.timeout:
            return "silent"
    return "answered" if answer else "closed"


def main():
    port, mode, arg = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if mode == "call":
        print(call(port, arg), flush=True)
    elif mode == "hold":
        held = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(int(arg))]
        print("held", flush=True)
        time.sleep(120)
        del held
    else:
        sys.exit(2)


main()

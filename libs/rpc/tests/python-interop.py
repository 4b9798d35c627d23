"""Our RPC library against an independent msgpack-RPC peer written here with python3-msgpack.

1. Python calls our server (rpc-test-peer serve): typed results, an error reply, a notification.
2. Our client (rpc-test-peer call) calls a Python server: results, an error reply, a notification.
"""
import socket
import subprocess
import sys
import threading

import msgpack

peer = sys.argv[1]


def read_message(sock, unpacker):
    while True:
        for message in unpacker:
            return message
        data = sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        unpacker.feed(data)


def python_calls_our_server():
    proc = subprocess.Popen([peer, "serve"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        unpacker = msgpack.Unpacker(raw=False)

        def call(msgid, name, *args):
            sock.sendall(msgpack.packb([0, msgid, name, list(args)], use_bin_type=True))
            reply = read_message(sock, unpacker)
            assert reply[0] == 1 and reply[1] == msgid, reply
            return reply[2], reply[3]

        assert call(1, "add", 40, 2) == (None, 42)
        assert call(2, "echo", "h\u00e9") == (None, "h\u00e9")
        assert call(3, "size", b"\x00" * 100000) == (None, 100000)
        error, result = call(4, "nope")
        assert error == "unknown function 'nope'" and result is None, (error, result)
        error, _ = call(5, "add", "x", 1)
        assert error == "argument 1 has the wrong type", error
        sock.sendall(msgpack.packb([2, "add", [1, 2]]))  # a notification gets no reply
        assert call(6, "add", 1, 1) == (None, 2)
        sock.sendall(msgpack.packb([0, 7, "exit", []]))
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


def our_client_calls_python():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    notes = []

    def serve():
        conn, _ = listener.accept()
        unpacker = msgpack.Unpacker(raw=False)
        try:
            while True:
                message = read_message(conn, unpacker)
                if message[0] == 2:
                    notes.append(message[1:])
                    continue
                _, msgid, name, args = message
                if name == "add":
                    reply = [1, msgid, None, args[0] + args[1]]
                elif name == "echo":
                    reply = [1, msgid, None, args[0]]
                else:
                    reply = [1, msgid, "no such method: " + name, None]
                conn.sendall(msgpack.packb(reply, use_bin_type=True))
        except EOFError:
            pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    out = subprocess.run([peer, "call", str(listener.getsockname()[1])], capture_output=True, text=True,
                         timeout=30)
    lines = out.stdout.splitlines()
    assert out.returncode == 0, out
    assert lines == ["add 42", "echo hi", "error no such method: fail", "after-note 2"], lines
    thread.join(timeout=10)
    assert notes == [["note", [7]]], notes


python_calls_our_server()
our_client_calls_python()
print("interop OK")

"""A TCP proxy on 127.0.0.1 that forwards to a target until SIGUSR1, then keeps both
connections open and forwards nothing more: a peer that went silent without closing.

Usage: freeze_proxy.py TARGET_PORT [FROZEN_FILE]; prints the port it listens on. Once
frozen it creates FROZEN_FILE, so that a test knows that what it sends from then on
goes nowhere.
"""

import signal
import socket
import sys
import threading

frozen = threading.Event()


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data or frozen.is_set():
                break
            dst.sendall(data)
    except OSError:
        pass
    # Frozen: hold the sockets open and silent until the process ends.
    if frozen.is_set():
        threading.Event().wait()


def main():
    target = int(sys.argv[1])
    marker = sys.argv[2] if len(sys.argv) > 2 else None

    def freeze(*_):
        frozen.set()
        if marker:
            with open(marker, "w"):
                pass

    signal.signal(signal.SIGUSR1, freeze)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    print(lsock.getsockname()[1], flush=True)
    while True:
        client, _ = lsock.accept()
        server = socket.create_connection(("127.0.0.1", target))
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


if __name__ == "__main__":
    main()

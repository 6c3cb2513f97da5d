"""A TCP proxy on 127.0.0.1 that delays every byte by a fixed time in each direction,
as a server some distance away would. Bytes keep their order and nothing limits the
throughput: only the latency changes.

Usage: delay_proxy.py TARGET_PORT DELAY_MS; prints the port it listens on.
"""

import queue
import signal
import socket
import sys
import threading
import time


def delayed_pump(src, dst, delay):
    pending = queue.Queue()

    def forward():
        while True:
            due, data = pending.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                dst.sendall(data)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=forward, daemon=True).start()
    try:
        while data := src.recv(65536):
            pending.put((time.monotonic() + delay, data))
    except OSError:
        pass
    pending.put((0, None))


def main():
    target, delay = int(sys.argv[1]), float(sys.argv[2]) / 1000
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(16)
    print(lsock.getsockname()[1], flush=True)
    while True:
        client, _ = lsock.accept()
        server = socket.create_connection(("127.0.0.1", target))
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=delayed_pump, args=(a, b, delay), daemon=True).start()


if __name__ == "__main__":
    main()

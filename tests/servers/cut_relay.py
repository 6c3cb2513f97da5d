"""A TCP relay on 127.0.0.1 that cuts the link at a chosen point of a conversation.

It passes bytes both ways between each client and the target port, and counts what
the client sends: when the client's `cut_at`-th chunk arrives, the relay drops it and
cuts both connections, with a reset toward the client when `reset` is set (the
client then sees a socket error) and a plain close otherwise (an end of stream).
Chunks are what one receive call returns; a client that waits for an answer after
each write, as a login does, sends one chunk per step.
"""

import socket
import struct
import threading


class CutRelay:
    def __init__(self, target_port, cut_at, reset=False):
        self.target_port = target_port
        self.cut_at = cut_at
        self.reset = reset
        self.cuts = 0  # connections cut so far
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._threads = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            t = threading.Thread(target=self._relay, args=(client,), daemon=True)
            self._threads.append(t)
            t.start()

    def _relay(self, client):
        server = socket.create_connection(("127.0.0.1", self.target_port))
        back = threading.Thread(target=self._pump, args=(server, client), daemon=True)
        back.start()
        chunks = 0
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                chunks += 1
                if chunks == self.cut_at:
                    self.cuts += 1
                    break
                server.sendall(data)
        except OSError:
            pass
        if chunks == self.cut_at and self.reset:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        back.join()
        client.close()
        server.close()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass

    def close(self):
        self._listener.close()
        for t in self._threads:
            t.join(timeout=10)

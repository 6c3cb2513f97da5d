"""Drives FTP sessions through the real helper the way the extension does: open with
the trust dance, requests on a session, downloads with credit, uploads in chunks."""

import base64
import hashlib
import posixpath


def rpath(server, *parts):
    """A path below the server's writable folder, as the FTP client names it."""
    return posixpath.join(server.work, *parts)


def open_request(server, session="s", trusted=None, **extra):
    msg = dict(op="open", session=session, **server.open_args())
    if trusted is not None:
        msg["trusted"] = trusted
    msg.update(extra)
    return msg


def open_trusted(helper, server, session="s", **extra):
    """Opens a session; with TLS, the first attempt must be refused with the server's
    fingerprint and the second, which accepts it, must succeed. Returns the reply."""
    if server.tls != "none" and server.fingerprint:
        reply, _ = helper.request(open_request(server, session, **extra))
        assert reply["ok"] is False, reply
        err = reply["error"]
        assert err["code"] == "trust", err
        assert err["fingerprint"] == server.fingerprint
        assert err["fpKind"] == "tls"
        assert err["reason"] == "self-signed"
        assert "display" not in err
        reply, _ = helper.request(open_request(server, session, [server.fingerprint], **extra))
    else:
        reply, _ = helper.request(open_request(server, session, **extra))
    assert reply["ok"] is True, reply
    return reply


def ok(helper, msg, timeout=30):
    reply, events = helper.request(msg, timeout=timeout)
    assert reply["ok"] is True, reply
    return reply, events


def list_names(helper, path, session="s"):
    reply, events = ok(helper, dict(op="list", session=session, path=path))
    entries = [e for ev in events for e in ev["entries"]]
    return {e["n"]: e for e in entries}, events


def stat(helper, path, session="s"):
    reply, _ = ok(helper, dict(op="stat", session=session, path=path))
    return reply["exists"], reply["dir"], reply["size"]


def download(helper, path, session="s", offset=0, credit=8, timeout=120):
    """Reads a file, keeping the credit topped up. Returns (meta, data, reply)."""
    rid = helper.next_id()
    helper.send(dict(id=rid, op="read", session=session, path=path, offset=offset, credit=credit))
    meta, chunks = None, []
    while True:
        m = helper.recv(timeout=timeout)
        assert m is not None, "helper output ended"
        assert m["id"] == rid, m
        ev = m.get("event")
        if ev == "meta":
            meta = m
        elif ev == "data":
            chunks.append(base64.b64decode(m["b64"]))
            helper.send(dict(op="credit", target=rid, n=1))
        elif ev is None:
            return meta, b"".join(chunks), m


def upload(helper, path, data, session="s", chunk=1 << 20, timeout=120):
    """Writes a file in chunks, waiting for each ack. Returns the reply."""
    rid = helper.next_id()
    helper.send(dict(id=rid, op="write", session=session, path=path))
    m = helper.recv(timeout=timeout)
    if m.get("event") != "ready":
        return m
    for i in range(0, len(data), chunk):
        piece = data[i:i + chunk]
        helper.send(dict(op="chunk", target=rid, b64=base64.b64encode(piece).decode()))
        m = helper.recv(timeout=timeout)
        if m.get("event") != "ack":
            return m
        assert m["bytes"] == len(piece)
    helper.send(dict(op="end", target=rid))
    return helper.recv(timeout=timeout)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Mux:
    """Several requests in flight on one helper: frames are filed by request id."""

    def __init__(self, helper):
        self.helper = helper
        self.frames = {}

    def send(self, msg):
        rid = msg.get("id") or self.helper.next_id()
        self.helper.send(dict(msg, id=rid))
        self.frames.setdefault(rid, [])
        return rid

    def pump(self, timeout=30):
        m = self.helper.recv(timeout=timeout)
        assert m is not None, "helper output ended"
        self.frames.setdefault(m["id"], []).append(m)
        return m

    def until(self, rid, pred, timeout=30):
        """Pumps until a frame of `rid` satisfies pred; returns that frame."""
        for m in self.frames.get(rid, []):
            if pred(m):
                return m
        while True:
            m = self.pump(timeout)
            if m["id"] == rid and pred(m):
                return m

    def reply(self, rid, timeout=30):
        return self.until(rid, lambda m: "event" not in m, timeout)

    def replied(self, rid):
        return any("event" not in m for m in self.frames.get(rid, []))

    def data(self, rid):
        return b"".join(base64.b64decode(m["b64"]) for m in self.frames.get(rid, [])
                        if m.get("event") == "data")

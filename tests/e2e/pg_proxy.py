"""A PostgreSQL proxy that can lose the answer to a COMMIT.

The proxy listens on a Unix socket in a folder of its own (a libpq connection string
"host=FOLDER port=N" names FOLDER/.s.PGSQL.N) and passes every connection on to the real
server, message by message. When it is armed, it cuts a connection at a COMMIT, the moment
a client cannot tell whether its transaction committed:

- "after": the COMMIT goes to the server, which commits; the proxy waits for the server's
  answer, throws it away and closes both sides. The client sees its connection end
  without an answer, although everything it sent is committed.
- "before": the COMMIT never reaches the server; the proxy closes both sides, and the
  server rolls the transaction back.

libpq sends COMMIT either as a simple query ('Q') or, from PQexecParams and PQexecPrepared,
as Parse / Bind / Describe / Execute / Sync; the server runs the statement at Execute and
answers at Sync. A cut may be restricted to transactions that ran a statement matching a
pattern (by default one that inserts queue rows), so that the service's other work (the
maintenance thread, the sender's results) goes on undisturbed.
"""
import ctypes
import ctypes.util
import os
import re
import select
import shutil
import socket
import struct
import tempfile
import threading
import time

from kova_service import free_port

# What marks a transaction whose COMMIT may be cut: it inserted queue rows (or the
# intake keys that commit with them).
QUEUE_INSERT = re.compile(rb"\binsert\s+into\s+(sendqueue|queueintake)\b", re.IGNORECASE)
_COMMIT = re.compile(rb"^\s*(commit|end)(\s+(work|transaction))?\s*;?\s*$", re.IGNORECASE)
_TRANSACTION_BOUNDARY = re.compile(rb"^\s*(begin|start\s+transaction|rollback|abort)\b", re.IGNORECASE)

_SSL_OR_GSS = {80877103, 80877104}  # start-up requests answered by one byte


# ---------------------------------------------------------------------------------------
# Connection strings, parsed by libpq itself

class _ConninfoOption(ctypes.Structure):
    _fields_ = [("keyword", ctypes.c_char_p), ("envvar", ctypes.c_char_p), ("compiled", ctypes.c_char_p),
                ("val", ctypes.c_char_p), ("label", ctypes.c_char_p), ("dispchar", ctypes.c_char_p),
                ("dispsize", ctypes.c_int)]


_libpq = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
_libpq.PQconninfoParse.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
_libpq.PQconninfoParse.restype = ctypes.POINTER(_ConninfoOption)
_libpq.PQconninfoFree.argtypes = [ctypes.POINTER(_ConninfoOption)]
_libpq.PQfreemem.argtypes = [ctypes.c_void_p]


def parse_conninfo(conninfo):
    """The keywords a libpq connection string (key-value or URI form) sets, as a dict."""
    error = ctypes.c_char_p()
    options = _libpq.PQconninfoParse(conninfo.encode(), ctypes.byref(error))
    if not options:
        text = error.value.decode(errors="replace") if error.value else "out of memory"
        raise ValueError("not a connection string: %s" % text.strip())
    try:
        found = {}
        i = 0
        while options[i].keyword:
            if options[i].val is not None:
                found[options[i].keyword.decode()] = options[i].val.decode()
            i += 1
        return found
    finally:
        _libpq.PQconninfoFree(options)


def make_conninfo(options):
    """A key-value connection string of the options, each value quoted."""
    def quoted(value):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return " ".join("%s=%s" % (key, quoted(value)) for key, value in options.items())


def socket_path(options):
    """The server's Unix socket that a parsed connection string names."""
    host = options.get("host") or "/var/run/postgresql"
    if not host.startswith("/"):
        raise ValueError("the proxy passes Unix-socket connections only, not host %r" % host)
    return os.path.join(host, ".s.PGSQL.%s" % (options.get("port") or "5432"))


# ---------------------------------------------------------------------------------------
# The wire protocol, just enough of it

def _cstring(data, at):
    end = data.index(b"\0", at)
    return data[at:end], end + 1


class _Messages:
    """Cuts a byte stream into protocol messages; the first one of a client has no type."""

    def __init__(self, untyped_first):
        self.buffer = b""
        self.untyped = untyped_first

    def feed(self, data):
        self.buffer += data
        out = []
        while True:
            if self.untyped:
                if len(self.buffer) < 4:
                    break
                length = struct.unpack("!I", self.buffer[:4])[0]
                if len(self.buffer) < length:
                    break
                raw, self.buffer = self.buffer[:length], self.buffer[length:]
                code = struct.unpack("!I", raw[4:8])[0] if length >= 8 else 0
                # An SSL or GSS request is answered by one byte and followed by the real
                # start-up message; any other start-up message begins the typed messages.
                if code not in _SSL_OR_GSS:
                    self.untyped = False
                out.append((None, raw))
            else:
                if len(self.buffer) < 5:
                    break
                length = struct.unpack("!I", self.buffer[1:5])[0]
                if len(self.buffer) < 1 + length:
                    break
                raw, self.buffer = self.buffer[:1 + length], self.buffer[1 + length:]
                out.append((raw[:1], raw))
        return out


class _Pair:
    """One client connection and its server connection."""

    def __init__(self, proxy, client):
        self.proxy = proxy
        self.client = client
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.settimeout(30)
        self.server.connect(proxy.upstream)
        self.server.settimeout(None)
        self.from_client = _Messages(untyped_first=True)
        self.statements = {}   # prepared statement name -> SQL text
        self.marked = False    # the open transaction ran a statement worth cutting
        self.cut = None        # "after" once a COMMIT to be cut has gone to the server
        self.cut_answer = b""  # what the server answered since

    def run(self):
        try:
            while True:
                readable, _, _ = select.select([self.client, self.server], [], [], 1.0)
                if self.proxy.closing:
                    return
                if self.client in readable:
                    data = self.client.recv(65536)
                    if not data:
                        return
                    if not self._from_client(data):
                        return
                if self.server in readable:
                    data = self.server.recv(65536)
                    if not data:
                        return
                    if self.cut == "after":
                        # The answer to the cut COMMIT (and nothing else is outstanding: libpq
                        # waits for every earlier answer first) is dropped; ReadyForQuery ends it.
                        if self._answer_complete(data):
                            return
                        continue
                    self.client.sendall(data)
        except OSError:
            return
        finally:
            self.close()

    def _answer_complete(self, data):
        self.cut_answer += data
        at = 0
        buffer = self.cut_answer
        while len(buffer) - at >= 5:
            length = struct.unpack("!I", buffer[at + 1:at + 5])[0]
            if len(buffer) - at < 1 + length:
                break
            if buffer[at:at + 1] == b"Z":
                return True
            at += 1 + length
        return False

    def _from_client(self, data):
        """Passes the complete messages on, or cuts; False when the connection is cut."""
        forward = []
        for kind, raw in self.from_client.feed(data):
            if kind is None:
                forward.append(raw)
                continue
            sql = self._sql_of(kind, raw)
            commit = sql is not None and _COMMIT.match(sql) is not None
            if sql is not None and _TRANSACTION_BOUNDARY.match(sql):
                self.marked = False
            elif sql is not None and not commit and kind in (b"Q", b"B"):
                if self.proxy.pattern is None or self.proxy.pattern.search(sql):
                    self.marked = True
            if commit and kind in (b"Q", b"P") and self.marked:
                self.marked = False
                mode = self.proxy._take_cut()
                if mode == "before":
                    # What came before the COMMIT still reaches the server; the COMMIT does not.
                    if forward:
                        self.server.sendall(b"".join(forward))
                    self.proxy._record_cut(mode)
                    return False
                if mode == "after":
                    self.cut = "pending"
            elif commit and kind in (b"Q", b"P"):
                self.marked = False
            forward.append(raw)
            # The server answers a simple query at once, an extended one at its Sync.
            if self.cut == "pending" and kind in (b"Q", b"S"):
                self.server.sendall(b"".join(forward))
                forward = []
                self.cut = "after"
                self.proxy._record_cut("after")
        if forward:
            self.server.sendall(b"".join(forward))
        return True

    def _sql_of(self, kind, raw):
        """The SQL text a message carries or runs, else None."""
        body = raw[5:]
        try:
            if kind == b"Q":
                return _cstring(body, 0)[0]
            if kind == b"P":
                name, at = _cstring(body, 0)
                sql, _ = _cstring(body, at)
                self.statements[name] = sql
                return sql
            if kind == b"B":
                _, at = _cstring(body, 0)  # the portal
                statement, _ = _cstring(body, at)
                return self.statements.get(statement, b"")
        except ValueError:
            return None
        return None

    def close(self):
        for s in (self.client, self.server):
            try:
                s.close()
            except OSError:
                pass


class PgProxy:
    """A proxy in front of the server that upstream_conninfo names. conninfo(inner) maps a
    connection string of that server (any database on it) to one through the proxy."""

    def __init__(self, upstream_conninfo, pattern=QUEUE_INSERT):
        self.upstream = socket_path(parse_conninfo(upstream_conninfo))
        self.pattern = pattern
        self.folder = tempfile.mkdtemp(prefix="kova-pgproxy-")
        os.chmod(self.folder, 0o755)
        self.port = free_port()  # names the socket file only
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(self.folder, ".s.PGSQL.%d" % self.port))
        self.listener.listen(64)
        self.closing = False
        self.lock = threading.Lock()
        self.pairs = []
        self.armed = []      # the modes of the next cuts, in order
        self.every = 1       # cut every n-th eligible COMMIT
        self.eligible = 0
        self.cuts = []       # (mode, time) of every cut made
        threading.Thread(target=self._accept, daemon=True).start()

    def conninfo(self, inner):
        options = parse_conninfo(inner)
        options["host"] = self.folder
        options["port"] = str(self.port)
        return make_conninfo(options)

    def arm(self, modes, every=1):
        """Cuts the next eligible COMMITs: one per entry of modes ("after" or "before"),
        taking every n-th eligible COMMIT."""
        with self.lock:
            self.armed = list(modes)
            self.every = every
            self.eligible = 0

    def disarm(self):
        with self.lock:
            self.armed = []

    def cut_count(self, mode=None):
        with self.lock:
            return sum(1 for m, _ in self.cuts if mode is None or m == mode)

    def _take_cut(self):
        with self.lock:
            if not self.armed:
                return None
            self.eligible += 1
            if self.eligible % self.every != 0:
                return None
            return self.armed.pop(0)

    def _record_cut(self, mode):
        with self.lock:
            self.cuts.append((mode, time.monotonic()))

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                pair = _Pair(self, client)
            except OSError:
                client.close()  # the server is not there: the client sees its connection end
                continue
            with self.lock:
                self.pairs.append(pair)
            threading.Thread(target=pair.run, daemon=True).start()

    def close(self):
        self.closing = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            pairs = list(self.pairs)
        for pair in pairs:
            pair.close()
        shutil.rmtree(self.folder, ignore_errors=True)

"""Raw byte streams against the real service, row by row: how the connection cuts what a
client writes into units, with the exact reply bytes and the activity line each row must
give, and every accepted body read back from its store with Python's zlib and compared
with the bytes sent (less the dot-stuffing)."""
import re
import time
import unittest
import uuid

from kova_service import KovaService, RawClient, wait_for, without_queue_id

OK = b"250 Requested mail action okay, completed\r\n"
GO_AHEAD = b"354 Start mail input; end with <CRLF>.<CRLF>\r\n"
BYE = b"221 Service closing transmission channel\r\n"
END = b"\r\n.\r\n"
READ_SIZE = 16384  # what one read of the connection takes at most


def message(msgid, body=b"hello world", extra=b""):
    return (b"From: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
            b"X-KOVA-MsgID: " + msgid.encode() + b"\r\n" + extra + b"\r\n" + body)


def unstuff(data):
    """The message as the service stores it: a dot that begins a line is dropped. (The
    stored message also keeps the CR LF that ends its last line, the first two bytes of END.)"""
    out = re.sub(rb"(?<=\r\n)\.", b"", data)
    return out[1:] if out.startswith(b".") else out


class Row:
    def __init__(self, name, writes, replies, lines, stored=None, msgid=None, envelope=True):
        self.name = name
        self.writes = writes      # the client's writes after HELO (and MAIL, RCPT)
        self.replies = replies    # every reply byte expected to them, in order
        self.lines = lines        # texts of activity lines this session must write
        self.stored = stored      # the stored message, or None when nothing is stored
        self.msgid = msgid
        self.envelope = envelope  # MAIL and RCPT before the writes


def body_rows():
    rows = []

    def accepted(name, data, writes_of, extra_replies=b"", extra_lines=()):
        msgid = "{%s}" % uuid.uuid4()
        data = data(msgid)
        rows.append(Row(name, writes_of(data), GO_AHEAD + OK + extra_replies,
                        ["DATA received(%d bytes)." % len(data)] + list(extra_lines),
                        stored=unstuff(data) + b"\r\n", msgid=msgid))

    accepted("commands in the write that ends the body", lambda m: message(m),
             lambda d: [b"DATA\r\n", d + END + b"QUIT\r\n"], BYE, ["QUIT command successful."])
    # Pipelined: the body right behind its DATA line, before the 354, and QUIT after it.
    accepted("DATA, body and QUIT in one write", lambda m: message(m),
             lambda d: [b"DATA\r\n" + d + END + b"QUIT\r\n"], BYE, ["QUIT command successful."])
    for cut in range(1, len(END)):
        accepted("terminator cut after %d bytes" % cut, lambda m: message(m),
                 lambda d, cut=cut: [b"DATA\r\n", d + END[:cut], END[cut:]])
    accepted("terminator in five writes", lambda m: message(m),
             lambda d: [b"DATA\r\n", d] + [END[i:i + 1] for i in range(len(END))])
    # The terminator straddles the end of the first 16 KB read in every position.
    for before in range(len(END) + 1):
        accepted("terminator across the read size, %d bytes before it" % before,
                 lambda m, before=before: (lambda h: h + b"x" * (READ_SIZE - before - len(h)))(message(m, b"")),
                 lambda d: [b"DATA\r\n", d + END])
    accepted("a body of exactly two reads", lambda m: (lambda h: h + b"y" * (2 * READ_SIZE - len(h)))(message(m, b"")),
             lambda d: [b"DATA\r\n", d[:READ_SIZE], d[READ_SIZE:] + END])
    accepted("dot-stuffed lines", lambda m: message(m, b"..leading dot\r\n..\r\n...\r\nend"),
             lambda d: [b"DATA\r\n", d + END])
    accepted("a dot-stuffed line cut after its dot",
             lambda m: message(m, b"first\r\n..second"),
             lambda d: [b"DATA\r\n", d[:d.index(b"\r\n..") + 3], d[d.index(b"\r\n..") + 3:] + END])
    lines = b"".join(b"line %07d of a long body ........................................\r\n" % i
                     for i in range(60000))
    accepted("a body of several MB", lambda m: message(m, lines + b"last"),
             lambda d: [b"DATA\r\n"] + [d[i:i + 65536] for i in range(0, len(d), 65536)] + [END])
    return rows


def refusal_rows():
    nul_msgid = "{%s}" % uuid.uuid4()
    many = "{%s}" % uuid.uuid4()
    long_address = b"\xc3\xa9" * 65 + b"@b.c"
    return [
        # A bare LF is no line end: the line is refused whole, nothing of it runs.
        Row("a bare LF inside a command line", [b"DATA\nX-Injected: 1\r\n"],
            b"500 Bare CR or LF in a command line\r\n",
            ["Command line with a bare CR or LF refused."]),
        Row("NUL byte in the body", [b"DATA\r\n", message(nul_msgid, b"hel\0lo world") + END],
            GO_AHEAD + b"554 Transaction failed: NUL byte in message\r\n",
            ["DATA receiving failed(NUL byte in message)."], msgid=nul_msgid),
        Row("sender longer than its field", [b"MAIL FROM:<" + long_address + b">\r\n"],
            b"550 Invalid mail from address\r\n",
            ["MAIL command failed(<" + long_address.decode() + ">)."], envelope=False),
        Row("recipient of stray UTF-8 bytes",
            [b"MAIL FROM:<a@b.c>\r\n", b"RCPT TO:<" + b"\x80" * 300 + b"@b.c>\r\n"],
            OK + b"550 Invalid Rcpt To Address\r\n", ["RCPT command failed(<"], envelope=False),
        Row("header beyond 10,000 fields",
            [b"DATA\r\n", message(many, b"x", b"X-F: v\r\n" * 10000) + END],
            GO_AHEAD + b"554 Transaction failed: invalid header\r\n",
            ["DATA receiving failed(invalid header)."], msgid=many),
        Row("ten commands in one write", [b"NOOP\r\n" * 10], OK * 10, [], envelope=False),
        Row("a command line without end", [b"NOOP " + b"x" * 5000],
            b"500 Line too long\r\n", ["Command line too long."], envelope=False),
    ]


class ByteStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def run_row(self, row):
        c = RawClient(self.svc.port, timeout=60)
        try:
            self.assertTrue(c.read_reply().startswith(b"220 "))
            self.assertEqual(c.cmd(b"HELO client.example"), OK)
            if row.envelope:
                self.assertEqual(c.cmd(b"MAIL FROM:<a@example.com>"), OK)
                self.assertEqual(c.cmd(b"RCPT TO:<b@example.com>"), OK)
            for i, data in enumerate(row.writes):
                if i:
                    time.sleep(0.05)  # a write of its own, most likely a read of its own too
                c.send(data)
            got = b""
            while len(got) < len(row.replies):
                reply = without_queue_id(c.read_reply())
                if not reply:
                    break
                got += reply
            self.assertEqual(got, row.replies, row.name)
            c.send(b"NOOP\r\n")  # nothing more was answered than the row expects
            after = c.read_reply()
            self.assertIn(after, (b"", OK, b"250 Requested mail action okay, completed\r\n"), row.name)
        finally:
            c.close()

    def check_lines(self, row, log_before):
        def all_there():
            new = self.svc.activity_log()[log_before:]
            return all(re.search(r"3,\d+,\{[0-9a-fA-F-]{36}\}," + re.escape(text), new) for text in row.lines)
        self.assertTrue(wait_for(all_there, timeout=30), "%s: %s" % (row.name, row.lines))

    def check_store(self, row):
        rows = lambda: [r for r in self.svc.queue_rows() if r.msgid.lower() == (row.msgid or "").lower()]
        if row.stored is None:
            if row.msgid:
                time.sleep(3.5)  # a relay worker cycle: nothing may be stored for it
                self.assertEqual(rows(), [], row.name)
            return
        found = wait_for(rows, timeout=60)
        self.assertEqual(len(found), 1, row.name)
        self.assertEqual(self.svc.stored_message(found[0]), row.stored, row.name)

    def test_rows(self):
        for row in body_rows() + refusal_rows():
            with self.subTest(row.name):
                log_before = len(self.svc.activity_log())
                self.run_row(row)
                self.check_lines(row, log_before)
                self.check_store(row)


if __name__ == "__main__":
    unittest.main()

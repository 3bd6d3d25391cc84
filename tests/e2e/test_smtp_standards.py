"""The receiver's dialect as a real peer sees it: a pipelined group answered in order, MAIL
parameters (SIZE, BODY, SMTPUTF8), permanent refusals that say so, the bounds on header
lines and on the memory of bodies in progress, the brake on guessed passwords, the share of
connections of one network, and the goodbye every session hears at stop."""
import base64
import socket
import threading
import time
import unittest
import uuid

from kova_service import KovaService, RawClient, wait_for, without_queue_id

OK = b"250 Requested mail action okay, completed\r\n"
GO_AHEAD = b"354 Start mail input; end with <CRLF>.<CRLF>\r\n"
GOODBYE = b"421 Service closing transmission channel\r\n"
END = b"\r\n.\r\n"
MIB = 1024 * 1024


def message(msgid, body=b"hello", extra=b""):
    return (b"From: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
            b"X-KOVA-MsgID: " + msgid.encode() + b"\r\n" + extra + b"\r\n" + body)


def greeted(port, name=b"client.example"):
    c = RawClient(port, timeout=60)
    assert c.read_reply().startswith(b"220 ")
    reply = c.cmd(b"EHLO " + name)
    assert reply.startswith(b"250"), reply
    return c, reply


def read_replies(client, count):
    return [without_queue_id(client.read_reply()) for _ in range(count)]


class Dialect(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService(smtp_settings={"AuthLoginId": "sender", "AuthLoginPwd": "right one"},
                              file_settings={"SMTP Auth Free Failures": "1", "SMTP Auth Max Delay": "1",
                                             "SMTP Auth Failures Per Connection": "3"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def stored_for(self, msgid):
        rows = wait_for(lambda: [r for r in self.svc.queue_rows() if r.msgid.lower() == msgid.lower()],
                        timeout=60)
        self.assertTrue(rows, msgid)
        return [self.svc.stored_message(r) for r in rows]

    def test_pipelined_group_with_its_body_is_answered_in_order(self):
        msgid = "{%s}" % uuid.uuid4()
        body = message(msgid, b"pipelined \xc3\xa9 body\r\n..dot line")
        c, ehlo = greeted(self.svc.port)
        for keyword in (b"PIPELINING", b"8BITMIME", b"SMTPUTF8", b"SIZE 33554432"):
            self.assertIn(b"250-" + keyword + b"\r\n", ehlo)
        c.send(b"MAIL FROM:<a@example.com> BODY=8BITMIME\r\nRCPT TO:<r1@example.com>\r\n"
               b"RCPT TO:<r2@example.com>\r\nRCPT TO:<r3@example.com>\r\nDATA\r\n" + body + END +
               b"NOOP\r\nQUIT\r\n")
        self.assertEqual(read_replies(c, 8), [OK] * 4 + [GO_AHEAD, OK, OK,
                                                         b"221 Service closing transmission channel\r\n"])
        c.close()
        stored = self.stored_for(msgid)
        self.assertEqual(len(stored), 3)
        self.assertEqual(set(stored), {body.replace(b"\r\n..", b"\r\n.") + b"\r\n"})

    def test_utf8_envelope_needs_smtputf8_and_size_is_checked_at_mail(self):
        c, _ = greeted(self.svc.port)
        self.assertEqual(c.cmd("MAIL FROM:<jörg@exämple.org>".encode()),
                         b"553 5.6.7 Non-ASCII address requires SMTPUTF8\r\n")
        self.assertEqual(c.cmd(b"MAIL FROM:<a@example.com> SIZE=33554433"),
                         b"552 5.3.4 Message size exceeds fixed maximum message size\r\n")
        self.assertEqual(c.cmd("MAIL FROM:<jörg@exämple.org> SMTPUTF8 SIZE=100".encode()), OK)
        self.assertEqual(c.cmd("RCPT TO:<zoë@exämple.org>".encode()), OK)
        msgid = "{%s}" % uuid.uuid4()
        body = message(msgid, extra="Subject: grüße\r\n".encode())
        self.assertEqual(c.cmd(b"DATA"), GO_AHEAD)
        c.send(body + END)
        self.assertEqual(without_queue_id(c.read_reply()), OK)
        c.close()
        self.assertEqual(self.stored_for(msgid), [body + b"\r\n"])

    def test_messages_that_can_never_pass_get_a_permanent_refusal(self):
        cases = [
            ("no To header", b"From: a@example.com\r\nSubject: x\r\n\r\nbody"),
            # One header line of 30 MB, under the message size limit: every byte counts
            # toward the header bound, not only the line's first piece.
            ("a 30 MB header line", b"From: a@example.com\r\nTo: b@example.com\r\nX-Long: " +
             b"x" * (30 * MIB) + b"\r\n\r\nbody"),
        ]
        for name, body in cases:
            with self.subTest(name):
                c, _ = greeted(self.svc.port)
                self.assertEqual(c.cmd(b"MAIL FROM:<a@example.com>"), OK)
                self.assertEqual(c.cmd(b"RCPT TO:<b@example.com>"), OK)
                self.assertEqual(c.cmd(b"DATA"), GO_AHEAD)
                c.send(body + END)
                self.assertEqual(c.read_reply(), b"554 Transaction failed: invalid header\r\n")
                self.assertEqual(c.cmd(b"NOOP"), OK)  # the session goes on
                c.close()

    def test_failed_logins_are_slowed_down_and_end_the_connection(self):
        c, ehlo = greeted(self.svc.port, b"guesser.example")
        wrong = base64.b64encode(b"\0sender\0wrong")
        answers = []
        for _ in range(3):
            began = time.monotonic()
            c.send(b"AUTH LOGIN " + base64.b64encode(b"sender") + b"\r\n")
            self.assertTrue(c.read_reply().startswith(b"334 "))
            c.send(base64.b64encode(b"wrong") + b"\r\n")
            answers.append((c.read_reply(), time.monotonic() - began))
        self.assertEqual(answers[0][0], b"535 Authentication exchange failed\r\n")
        self.assertEqual(answers[1][0], b"535 Authentication exchange failed\r\n")
        # The second failure of the address is held back (a lower bound: a slow machine only
        # makes it longer); the third ends the connection.
        self.assertGreaterEqual(answers[1][1], 0.9)
        self.assertEqual(answers[2][0], b"421 4.7.0 Too many failed logins, closing connection\r\n")
        self.assertTrue(c.closed_by_peer())
        self.assertIn("Failed login from 127.0.0.1(", self.svc.activity_log())
        self.assertNotIn("wrong", self.svc.activity_log())
        # The right password still works, and ends the address's count.
        c, _ = greeted(self.svc.port)
        c.send(b"AUTH LOGIN " + base64.b64encode(b"sender") + b"\r\n")
        self.assertTrue(c.read_reply().startswith(b"334 "))
        self.assertEqual(c.cmd(base64.b64encode(b"right one")), b"235 Authentication successful\r\n")
        c.close()


class Limits(unittest.TestCase):
    def test_connections_of_one_network_are_limited(self):
        svc = KovaService(smtp_settings={"MaxConnectionsPerNetwork": "2",
                                         "ListenAllowIPs": "a127.0.0.0"}).start()
        held = []
        try:
            def connect(source):
                sock = socket.create_connection(("127.0.0.1", svc.port), timeout=30,
                                                source_address=(source, 0))
                client = RawClient.__new__(RawClient)
                client.sock, client.buf = sock, b""
                held.append(client)
                return client.read_reply()
            self.assertTrue(connect("127.0.0.1").startswith(b"220 "))
            self.assertTrue(connect("127.0.0.2").startswith(b"220 "))
            self.assertEqual(connect("127.0.0.3"),
                             b"421 Too many connections, close your connection and retry later\r\n")
            self.assertTrue(connect("127.0.1.3").startswith(b"220 "))  # another /24
            self.assertIn(",Too many connections from this network.\r\n", svc.activity_log())
        finally:
            for c in held:
                c.close()
            svc.cleanup()

    def test_concurrent_large_bodies_stay_under_the_memory_bound(self):
        bound_mib = 768
        clients = 40
        refused = b"452 4.3.1 Insufficient system storage, try again later\r\n"
        svc = KovaService(file_settings={"SMTP Memory Limit": str(bound_mib)}).start()
        results = {}
        # Every client is in its DATA before any body flows, and every body is almost whole
        # in the service's buffers before any of them ends.
        connected = threading.Barrier(clients, timeout=120)
        almost_sent = threading.Barrier(clients, timeout=300)
        try:
            def send_one(i):
                msgid = "{%s}" % uuid.uuid4()
                body = message(msgid, b"y" * (30 * MIB))
                outcome, c = None, None
                try:
                    c, _ = greeted(svc.port)
                    for line, expected in ((b"MAIL FROM:<a@example.com>", OK),
                                           (b"RCPT TO:<b@example.com>", OK), (b"DATA", GO_AHEAD)):
                        reply = c.cmd(line)
                        if reply != expected:
                            outcome = reply
                            break
                except (OSError, AssertionError) as e:
                    outcome = repr(e).encode()
                try:
                    connected.wait()
                    if outcome is None:
                        for at in range(0, len(body) - MIB, MIB):
                            c.send(body[at:at + MIB])
                    almost_sent.wait()
                    if outcome is None:
                        c.send(body[len(body) - MIB:] + END)
                        outcome = without_queue_id(c.read_reply())
                except (OSError, threading.BrokenBarrierError) as e:
                    outcome = repr(e).encode()
                results[i] = (msgid, outcome)
                if c:
                    c.close()
            threads = [threading.Thread(target=send_one, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=600)
            with open("/proc/%d/status" % svc.proc.pid) as f:
                peak_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
            replies = [reply for _, reply in results.values()]
            self.assertEqual(len(replies), clients, replies)
            accepted = [msgid for msgid, reply in results.values() if reply == OK]
            self.assertEqual(len(accepted) + replies.count(refused), clients, replies)
            self.assertGreater(replies.count(refused), 0)
            # The bound holds, with room for one read of every connection.
            self.assertLess(peak_kib, (bound_mib + 64) * 1024)
            stored = wait_for(lambda: len({r.msgid.lower() for r in svc.queue_rows()}) >= len(accepted),
                              timeout=120)
            self.assertTrue(stored)
            self.assertIn(",DATA receiving failed(insufficient system memory).\r\n", svc.activity_log())
        finally:
            svc.cleanup()


class Stop(unittest.TestCase):
    def test_every_open_session_hears_421_at_stop(self):
        svc = KovaService().start()
        try:
            idle, _ = greeted(svc.port)
            in_transaction, _ = greeted(svc.port)
            self.assertEqual(in_transaction.cmd(b"MAIL FROM:<a@example.com>"), OK)
            mid_data, _ = greeted(svc.port)
            self.assertEqual(mid_data.cmd(b"MAIL FROM:<a@example.com>"), OK)
            self.assertEqual(mid_data.cmd(b"RCPT TO:<b@example.com>"), OK)
            self.assertEqual(mid_data.cmd(b"DATA"), GO_AHEAD)
            msgid = "{%s}" % uuid.uuid4()
            mid_data.send(message(msgid, b"half of a body\r\n"))
            time.sleep(0.5)
            svc.stop()
            for name, client in (("idle", idle), ("in a transaction", in_transaction),
                                 ("in the middle of DATA", mid_data)):
                with self.subTest(name):
                    self.assertEqual(client.read_reply(), GOODBYE)
                    self.assertTrue(client.closed_by_peer())
                    client.close()
            self.assertIn(",Transaction ended by the service stopping.\r\n", svc.activity_log())
            self.assertEqual([r for r in svc.queue_rows() if r.msgid.lower() == msgid.lower()], [])
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()

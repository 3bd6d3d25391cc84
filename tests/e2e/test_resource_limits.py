"""Clients that try to take the service's resources: too many connections, in all or from
one address, clients that trickle bytes, and more connections than the process has
descriptors for. The service must refuse cleanly, stay idle while refused clients wait,
lose no acknowledged message, and serve again once the crowd is gone."""
import os
import re
import resource
import socket
import time
import unittest
import uuid

from kova_service import KovaService, RawClient, wait_for, without_queue_id

OK = b"250 Requested mail action okay, completed\r\n"
TOO_MANY = b"421 Too many connections, close your connection and retry later\r\n"


def connect(port, source="127.0.0.1", timeout=30):
    """A client socket from the given loopback address, with its greeting read."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    client = RawClient.__new__(RawClient)
    client.sock, client.buf = sock, b""
    return client, client.read_reply()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def message(msgid):
    return (b"From: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
            b"X-KOVA-MsgID: " + msgid.encode() + b"\r\n\r\nhello")


def send_on(client, msgid):
    """One transaction on an open session; the body's reply (None when the connection failed)."""
    try:
        for line in (b"MAIL FROM:<a@example.com>", b"RCPT TO:<b@example.com>", b"DATA"):
            if not client.cmd(line)[:1] in (b"2", b"3"):
                return None
        client.send(message(msgid) + b"\r\n.\r\n")
        return without_queue_id(client.read_reply()) or None
    except OSError:
        return None


class ConnectionLimits(unittest.TestCase):
    def test_connection_over_either_limit_gets_421(self):
        svc = KovaService(smtp_settings={"MaxConnections": "4", "MaxConnectionsPerAddress": "2",
                                         "ListenAllowIPs": "a127.0.0.0"}).start()
        held = []
        try:
            for source in ("127.0.0.1", "127.0.0.1"):
                c, greeting = connect(svc.port, source)
                self.assertTrue(greeting.startswith(b"220 "), greeting)
                held.append(c)
            c, greeting = connect(svc.port, "127.0.0.1")  # third from one address
            self.assertEqual(greeting, TOO_MANY)
            self.assertTrue(c.closed_by_peer())
            c.close()
            for source in ("127.0.0.2", "127.0.0.3"):
                c, greeting = connect(svc.port, source)
                self.assertTrue(greeting.startswith(b"220 "), greeting)
                held.append(c)
            c, greeting = connect(svc.port, "127.0.0.4")  # fifth in all
            self.assertEqual(greeting, TOO_MANY)
            c.close()
            log = svc.activity_log()
            self.assertRegex(log, r"3,9,\{[0-9a-fA-F-]{36}\},Too many connections from this address\.\r\n")
            self.assertRegex(log, r"3,9,\{[0-9a-fA-F-]{36}\},Too many connections\.\r\n")
            # A connection that goes makes room for the next.
            held.pop().cmd(b"QUIT")
            greeting = wait_for(lambda: self.try_greeting(svc.port, held), timeout=10)
            self.assertTrue(greeting.startswith(b"220 "), greeting)
        finally:
            for c in held:
                c.close()
            svc.cleanup()

    @staticmethod
    def try_greeting(port, held):
        c, greeting = connect(port, "127.0.0.5")
        if greeting.startswith(b"220 "):
            held.append(c)
            return greeting
        c.close()
        return None


class SlowClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService(file_settings={"SMTP Idle Timeout": "2"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def timeouts_logged(self):
        return len(re.findall(r"99,19,\{[0-9a-fA-F-]{36}\},TCP reading failed\(125,Operation canceled\)\.\r\n",
                              self.svc.activity_log()))

    def test_a_client_that_trickles_bytes_is_closed(self):
        c, greeting = connect(self.svc.port)
        self.assertTrue(greeting.startswith(b"220 "))
        began = time.monotonic()
        closed = False
        try:
            for _ in range(40):  # a byte every 0.25 s, never a whole line: 10 s at most
                c.send(b"N")
                time.sleep(0.25)
        except OSError:
            closed = True
        self.assertTrue(closed or c.closed_by_peer(timeout=5))
        self.assertLess(time.monotonic() - began, 9)
        c.close()

    def test_a_slow_body_that_makes_progress_is_taken(self):
        c, _ = connect(self.svc.port)
        self.assertEqual(c.cmd(b"HELO client.example"), OK)
        msgid = "{%s}" % uuid.uuid4()
        self.assertEqual(c.cmd(b"MAIL FROM:<a@example.com>"), OK)
        self.assertEqual(c.cmd(b"RCPT TO:<b@example.com>"), OK)
        self.assertTrue(c.cmd(b"DATA").startswith(b"354"))
        data = message(msgid) + b"\r\n" + b"x" * 78 + b"\r\n"
        data += (b"y" * 1022 + b"\r\n") * 4
        wire = data + b".\r\n"
        for i in range(0, len(wire), 1100):  # 1,100 bytes every 1.5 s, the period being 2 s
            if i:
                time.sleep(1.5)
            c.send(wire[i:i + 1100])
        self.assertEqual(without_queue_id(c.read_reply()), OK)
        c.close()
        rows = wait_for(lambda: [r for r in self.svc.queue_rows() if r.msgid.lower() == msgid.lower()])
        self.assertEqual(self.svc.stored_message(rows[0]), data)

    def test_every_idle_close_is_logged(self):
        before = self.timeouts_logged()
        clients = [connect(self.svc.port)[0] for _ in range(6)]
        for c in clients:
            self.assertTrue(c.closed_by_peer(timeout=10))
            c.close()
        self.assertTrue(wait_for(lambda: self.timeouts_logged() - before >= 6, timeout=10))
        time.sleep(0.5)
        self.assertEqual(self.timeouts_logged() - before, 6)


class DescriptorLimit(unittest.TestCase):
    """The service runs with 256 descriptors; 300 clients come and hold their connections.
    The connections are bounded below the descriptor limit, so the database connections and
    message stores keep descriptors of their own: the sessions that are in have their mail
    stored, the others get 421, and the service idles while they wait.

    (A service that really runs out of descriptors pauses its accept loop; that cannot be
    shown here: the sanitizers of the test build check virtual calls through a pipe of their
    own, which they cannot open then. The loop's decisions are tested in
    tests/smtpserver/ConnectionLimits_test.cpp.)"""
    LIMIT = 256
    CROWD = 300

    def start(self, file_settings=None, smtp_settings=None):
        svc = KovaService(file_settings=file_settings, smtp_settings=smtp_settings)
        limit = self.LIMIT
        svc.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        return svc

    def crowd(self, port):
        clients = []
        for _ in range(self.CROWD):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                clients.append(s)
            except OSError:
                break
        return clients

    def check_rows(self, svc, answers):
        """Every message that got 250 has its row, pointing at a record of the bytes sent."""
        rows = {r.msgid.lower(): r for r in svc.queue_rows()}
        accepted = [msgid for msgid, reply in answers if reply == OK]
        for msgid in accepted:
            self.assertIn(msgid.lower(), rows, "a message that got 250 has no row")
            self.assertEqual(svc.stored_message(rows[msgid.lower()]), message(msgid) + b"\r\n")
        print("\n%d of %d messages got 250, all with their rows" % (len(accepted), len(answers)))
        return len(accepted)

    def run_crowd(self, svc, sessions):
        crowd = self.crowd(svc.port)
        try:
            time.sleep(1)
            cpu_before = cpu_seconds(svc.proc.pid)
            time.sleep(3)
            cpu = cpu_seconds(svc.proc.pid) - cpu_before
            print("\nservice CPU over 3 s with %d clients waiting: %.2f s" % (len(crowd), cpu))
            self.assertLess(cpu, 1.0)
            answers = []
            for c in sessions:
                msgid = "{%s}" % uuid.uuid4()
                answers.append((msgid, send_on(c, msgid)))
            return answers
        finally:
            for s in crowd:
                s.close()

    def serves_again(self, svc):
        def attempt():
            try:
                c, greeting = connect(svc.port, timeout=10)
            except OSError:
                return None
            try:
                if not greeting.startswith(b"220 ") or c.cmd(b"HELO x") != OK:
                    return None
                msgid = "{%s}" % uuid.uuid4()
                return (msgid, send_on(c, msgid))
            finally:
                c.close()
        answer = wait_for(attempt, timeout=60, interval=0.5)
        self.assertTrue(answer)
        self.assertEqual(answer[1], OK)
        return answer

    def open_sessions(self, svc, count):
        sessions = []
        for _ in range(count):
            c, greeting = connect(svc.port)
            self.assertTrue(greeting.startswith(b"220 "))
            self.assertEqual(c.cmd(b"HELO client.example"), OK)
            sessions.append(c)
        return sessions

    def test_connections_stay_below_the_descriptor_limit(self):
        svc = self.start()
        try:
            self.assertIn("Connections are limited to 128 by the descriptor limit of 256.", svc.activity_log())
            sessions = self.open_sessions(svc, 3)
            answers = self.run_crowd(svc, sessions)
            # With descriptors kept aside, the sessions that were in get their mail stored.
            self.assertEqual([reply for _, reply in answers], [OK] * len(sessions))
            answers.append(self.serves_again(svc))
            for c in sessions:
                c.close()
            self.assertRegex(svc.activity_log(), r"3,9,\{[0-9a-fA-F-]{36}\},Too many connections\.\r\n")
            svc.stop()
            self.check_rows(svc, answers)
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()

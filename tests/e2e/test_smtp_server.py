"""The SMTP receiver end to end: a real service, real sockets, real clients."""
import random
import re
import shutil
import smtplib
import socket
import struct
import subprocess
import time
import unittest

from kova_service import KovaService, RawClient, wait_for

GREETING_TAIL = b" ESMTP KOVA Zozadu Server\r\n"


class ReceiverDialogue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService(smtp_settings={"AuthLoginId": "sender", "AuthLoginPwd": "s3cret pass"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def test_greeting_and_commands_byte_exact(self):
        c = RawClient(self.svc.port)
        greeting = c.read_reply()
        self.assertTrue(greeting.startswith(b"220 ") and greeting.endswith(GREETING_TAIL), greeting)
        self.assertEqual(c.cmd(b"HELO client.example"), b"250 Requested mail action okay, completed\r\n")
        self.assertEqual(c.cmd(b"NOOP"), b"250 Requested mail action okay, completed\r\n")
        self.assertEqual(c.cmd(b"RSET"), b"250 Requested mail action okay, completed\r\n")
        self.assertEqual(c.cmd(b"QUIT"), b"221 Service closing transmission channel\r\n")
        self.assertTrue(c.closed_by_peer())
        c.close()

    def test_smtplib_ehlo_auth_and_envelope(self):
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=10) as s:
            code, _ = s.ehlo("client.example")
            self.assertEqual(code, 250)
            self.assertIn("auth", s.esmtp_features)
            s.login("sender", "s3cret pass")
            self.assertEqual(s.mail("a@example.com")[0], 250)
            self.assertEqual(s.rcpt("b@example.com")[0], 250)
            self.assertEqual(s.noop()[0], 250)
            self.assertEqual(s.rset()[0], 250)

    def test_smtplib_wrong_password_is_refused(self):
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=10) as s:
            s.ehlo("client.example")
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                s.login("sender", "wrong")

    def test_swaks_dialogue_up_to_rcpt(self):
        # scripts/install-deps.sh installs swaks: a machine without it fails here.
        self.assertIsNotNone(shutil.which("swaks"), "swaks is not installed (scripts/install-deps.sh)")
        out = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.svc.port, "--from", "a@example.com",
                              "--to", "b@example.com", "--auth", "LOGIN", "--auth-user", "sender",
                              "--auth-password", "s3cret pass", "--quit-after", "RCPT", "--timeout", "10"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("235", out.stdout)
        self.assertIn("<-  221", out.stdout)

    def test_connected_from_line(self):
        c = RawClient(self.svc.port)
        c.read_reply()
        c.cmd(b"QUIT")
        c.close()
        line = re.compile(r"\d\d:\d\d:\d\d 2,1,\{[0-9a-fA-F-]{36}\},Connected from 127\.0\.0\.1\.\r\n")
        wait_for(lambda: line.search(self.svc.activity_log()))
        self.assertRegex(self.svc.activity_log(), line)


class IpFilterAtConnect(unittest.TestCase):
    def check_refused(self, settings):
        svc = KovaService(smtp_settings=settings).start()
        try:
            c = RawClient(svc.port)
            self.assertEqual(c.read_reply(), b"")  # closed without a reply
            c.close()
            self.assertNotIn("Server busy", svc.activity_log())
        finally:
            svc.cleanup()

    def test_allow_list_without_the_peer_refuses(self):
        self.check_refused({"Listen": "1", "ListenAllowIPs": "a10.1.2.3"})

    def test_deny_list_with_the_peer_refuses(self):
        self.check_refused({"Listen": "0", "ListenDenyIPs": "a127.0.0.1"})


class ListenerAndLifecycle(unittest.TestCase):
    def test_idle_connection_is_closed(self):
        svc = KovaService(file_settings={"SMTP Idle Timeout": "2"}).start()
        try:
            c = RawClient(svc.port)
            c.read_reply()
            c.cmd(b"HELO client.example")
            started = time.time()
            self.assertTrue(c.closed_by_peer(timeout=15))
            self.assertGreaterEqual(time.time() - started, 1.5)
            c.close()
            # Each command moves the deadline: a client active for twice the time-out stays.
            busy = RawClient(svc.port)
            busy.read_reply()
            for _ in range(8):
                time.sleep(0.5)
                self.assertEqual(busy.cmd(b"NOOP")[:3], b"250")
            busy.close()
        finally:
            svc.cleanup()

    def test_stop_with_clients_connected(self):
        svc = KovaService().start()
        try:
            clients = [RawClient(svc.port) for _ in range(5)]
            for c in clients:
                c.read_reply()
            clients[0].cmd(b"HELO a")
            clients[1].cmd(b"HELO b")
            clients[1].cmd(b"MAIL FROM:<a@example.com>")
            clients[1].cmd(b"RCPT TO:<b@example.com>")
            clients[1].cmd(b"DATA")
            clients[1].send(b"Subject: half a message\r\n")
            started = time.time()
            self.assertEqual(svc.stop(timeout=60), 0)
            self.assertLess(time.time() - started, 60)
            for c in clients:
                self.assertTrue(c.closed_by_peer(timeout=5))
                c.close()
        finally:
            svc.cleanup()


class BodyLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService(smtp_settings={"MaxMessageSize": "4096"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def transaction(self, c):
        c.cmd(b"MAIL FROM:<a@example.com>")
        c.cmd(b"RCPT TO:<b@example.com>")
        self.assertTrue(c.cmd(b"DATA").startswith(b"354 "))

    def test_oversized_body_gets_552_after_its_end_and_queues_nothing(self):
        c = RawClient(self.svc.port)
        c.read_reply()
        c.cmd(b"HELO client.example")
        self.transaction(c)
        for _ in range(20):  # 20 x 1 KB pieces, well over the limit
            c.send(b"x" * 1022 + b"\r\n")
        c.send(b".\r\n")
        self.assertEqual(c.read_reply(), b"552 Requested mail action aborted: exceeded storage allocation\r\n")
        # The session goes on: a small message right after is accepted and queued.
        self.transaction(c)
        c.send(b"From: a@example.com\r\nTo: b@example.com\r\n\r\nsmall\r\n.\r\n")
        self.assertTrue(c.read_reply().startswith(b"250 "))
        c.cmd(b"QUIT")
        c.close()
        rows = wait_for(self.svc.queue_rows)
        self.assertEqual(len(rows), 1, rows)
        self.assertLess(int(rows[0].msgsize), 4096)
        stored = self.svc.stored_message(rows[0])
        self.assertTrue(stored.endswith(b"\r\nFrom: a@example.com\r\nTo: b@example.com\r\n\r\nsmall\r\n"), stored)

    def test_empty_body_is_refused_as_invalid(self):
        c = RawClient(self.svc.port)
        c.read_reply()
        c.cmd(b"HELO client.example")
        self.transaction(c)
        reply = c.cmd(b".")
        self.assertTrue(reply.startswith(b"554 "), reply)
        c.close()


class Robustness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def assert_still_serving(self):
        c = RawClient(self.svc.port)
        self.assertTrue(c.read_reply().endswith(GREETING_TAIL))
        self.assertEqual(c.cmd(b"HELO again"), b"250 Requested mail action okay, completed\r\n")
        c.close()

    def test_abuse_leaves_the_server_serving_with_its_memory(self):
        self.assert_still_serving()
        baseline = self.svc.rss_kib()

        # A 10 MB line without CR LF: refused once the line limit is passed, then closed.
        c = RawClient(self.svc.port)
        c.read_reply()
        try:
            c.send(b"A" * (10 * 1024 * 1024))
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = c.read_reply()
        self.assertTrue(reply == b"" or reply.startswith(b"500 "), reply)
        self.assertTrue(c.closed_by_peer())
        c.close()

        # Random bytes, with and without line ends.
        rnd = random.Random(7)
        for _ in range(20):
            c = RawClient(self.svc.port)
            c.read_reply()
            try:
                c.send(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 3000))) + b"\r\n")
                c.read_reply()
            except OSError:
                pass
            c.close()

        # 500 connections opened at once and dropped.
        socks = []
        for _ in range(500):
            try:
                socks.append(socket.create_connection(("127.0.0.1", self.svc.port), timeout=10))
            except OSError:
                pass
        for s in socks:
            s.close()

        # A client that resets in the middle of DATA.
        c = RawClient(self.svc.port)
        c.read_reply()
        c.cmd(b"HELO a")
        c.cmd(b"MAIL FROM:<a@example.com>")
        c.cmd(b"RCPT TO:<b@example.com>")
        c.cmd(b"DATA")
        c.send(b"Subject: cut\r\n\r\n" + b"x" * 100000)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()

        # Every connection above has been dealt with once the listener is the only IP
        # socket the service still holds.
        self.assertTrue(wait_for(lambda: self.svc.network_sockets() == 1),
                        "the service holds %d IP sockets" % self.svc.network_sockets())
        self.assert_still_serving()
        self.assertLess(self.svc.rss_kib(), baseline + 64 * 1024,
                        "resident set grew from %d KiB to %d KiB" % (baseline, self.svc.rss_kib()))
        self.assertNotIn("TCP reading failed(104", self.svc.activity_log())


if __name__ == "__main__":
    unittest.main()

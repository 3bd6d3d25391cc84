"""Hostile and careless clients against the real service: addresses that must be kept
whole or refused, bodies with NUL bytes, campaigns deleted while the service runs and the
fixed campaign of mail without one. Every accepted message is read back from its store with
Python's zlib and compared with the bytes sent."""
import os
import re
import subprocess
import time
import unittest
import uuid

from kova_service import BIN_DIR, NO_CAMPAIGN, KovaService, RawClient, wait_for, without_queue_id

OK = b"250 Requested mail action okay, completed\r\n"


def log_line(text):
    """An activity line of any session with the given text after the session identifier."""
    return re.compile(r"\d\d:\d\d:\d\d 3,(\d+),\{[0-9a-fA-F-]{36}\}," + re.escape(text) + r"\r\n")


def message(msgid, extra_headers=b"", body=b"hello world"):
    return (b"From: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
            b"X-KOVA-MsgID: " + msgid.encode() + b"\r\n" + extra_headers + b"\r\n" + body)


def new_msgid():
    return "{%s}" % uuid.uuid4()


def open_session(port):
    c = RawClient(port, timeout=60)
    assert c.read_reply().startswith(b"220 ")
    assert c.cmd(b"HELO client.example") == OK
    return c


def send_message(port, sender, recipients, data, parameters=b""):
    """One transaction on a fresh connection; the reply to MAIL, to each RCPT and to the
    body (None when the envelope was refused)."""
    c = open_session(port)
    try:
        replies = [c.cmd(b"MAIL FROM:<" + sender + b">" + parameters)]
        for r in recipients:
            replies.append(c.cmd(b"RCPT TO:<" + r + b">"))
        if any(not r.startswith(b"250") for r in replies):
            return replies + [None]
        assert c.cmd(b"DATA").startswith(b"354")
        c.send(data + b"\r\n.\r\n")
        replies.append(without_queue_id(c.read_reply()))
        c.cmd(b"QUIT")
        return replies
    finally:
        c.close()


class HostileInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def rows_of(self, msgid):
        return [r for r in self.svc.queue_rows() if r.msgid.lower() == msgid.lower()]

    def wait_rows(self, msgid, count):
        return wait_for(lambda: len(self.rows_of(msgid)) >= count and self.rows_of(msgid))

    def test_wide_address_is_queued_whole(self):
        # 60 two-byte characters and "@example.com": 72 characters, 132 bytes.
        address = ("\u00e9" * 60 + "@example.com").encode()
        msgid = new_msgid()
        data = message(msgid)
        replies = send_message(self.svc.port, address, [address], data, b" SMTPUTF8")
        self.assertEqual(replies[-1], OK, replies)
        rows = self.wait_rows(msgid, 1)
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0].sender.encode(), address)
        self.assertEqual(rows[0].recipient.encode(), address)
        self.assertEqual(self.svc.stored_message(rows[0]), data + b"\r\n")
        self.assertNotIn("CRT invalid parameter.", self.svc.activity_log())

    def test_addresses_that_cannot_be_stored_whole_are_refused(self):
        cases = [
            (b"\x80" * 300 + b"@b.c", "stray continuation bytes count one unit each"),
            (("\u00e9" * 65 + "@b.c").encode(), "65 characters in the local part"),
            (("\u00e9" * 64 + "@" + "d" * 64).encode(), "129 characters joined"),
        ]
        for address, why in cases:
            c = open_session(self.svc.port)
            try:
                self.assertEqual(c.cmd(b"MAIL FROM:<" + address + b">"), b"550 Invalid mail from address\r\n", why)
                self.assertEqual(c.cmd(b"MAIL FROM:<a@b.c>"), OK)
                self.assertEqual(c.cmd(b"RCPT TO:<" + address + b">"), b"550 Invalid Rcpt To Address\r\n", why)
            finally:
                c.close()
            text = address.decode("utf-8", "replace")
            wait_for(lambda: ("RCPT command failed(<%s>)." % text) in self.svc.activity_log())
            log = self.svc.activity_log()
            self.assertIn("MAIL command failed(<%s>)." % text, log, why)
            self.assertIn("RCPT command failed(<%s>)." % text, log, why)

    def test_nul_byte_in_body_is_refused_and_nothing_is_queued(self):
        msgid = new_msgid()
        replies = send_message(self.svc.port, b"a@example.com", [b"b@example.com"],
                               message(msgid, body=b"hel\0lo world"))
        self.assertEqual(replies[-1], b"554 Transaction failed: NUL byte in message\r\n")
        self.assertTrue(wait_for(lambda: log_line("DATA receiving failed(NUL byte in message).")
                                 .search(self.svc.activity_log())))
        # A message sent after it is stored; the refused one never is.
        after = new_msgid()
        self.assertEqual(send_message(self.svc.port, b"a@example.com", [b"b@example.com"], message(after))[-1], OK)
        self.wait_rows(after, 1)
        self.assertEqual(self.rows_of(msgid), [])

    def test_fixed_campaign_named_in_the_header_is_campaign_zero(self):
        msgid = new_msgid()
        data = message(msgid, b"X-KOVA-Campaign: " + NO_CAMPAIGN.encode() + b"\r\n")
        self.assertEqual(send_message(self.svc.port, b"a@example.com", [b"b@example.com"], data)[-1], OK)
        rows = self.wait_rows(msgid, 1)
        self.assertEqual([r.cno for r in rows], ["0"])
        self.assertEqual(self.svc.stored_message(rows[0]), data + b"\r\n")

    def test_mail_to_a_deleted_campaign_is_refused_after_delete_campaign(self):
        cid = "{%s}" % str(uuid.uuid4()).upper()
        cno = self.svc.add_campaign(cid, 2, "doomed")
        header = b"X-KOVA-Campaign: " + cid.encode() + b"\r\n"
        first = new_msgid()
        self.assertEqual(send_message(self.svc.port, b"a@example.com", [b"b@example.com"],
                                      message(first, header))[-1], OK)
        self.assertEqual([r.cno for r in self.wait_rows(first, 1)], [str(cno)])
        folder = os.path.join(self.svc.campaign_folder, cid)
        self.assertTrue(os.path.isdir(folder))

        time.sleep(1.1)  # the removal takes files older than the current second only
        self.svc.execute_sql("UPDATE Campaign SET c_deleted = 1 WHERE c_no = %d" % cno)
        self.svc.admin("command", "DELETE_CAMPAIGN")
        self.assertTrue(wait_for(lambda: not self.rows_of(first) and not os.path.exists(folder)))

        second = new_msgid()
        replies = send_message(self.svc.port, b"a@example.com", [b"b@example.com"], message(second, header))
        self.assertEqual(replies[-1], b"452 Requested action not taken: invalid campaign ID\r\n")
        time.sleep(3.5)  # a relay worker cycle: nothing may be stored for it
        self.assertEqual(self.rows_of(second), [])
        self.assertFalse(os.path.exists(folder))
        self.assertFalse(any(r.cno == str(cno) for r in self.svc.queue_rows()))

    def test_hostile_bodies_within_the_parser_bounds(self):
        many_parts = b"--b\r\n" + b"".join(b"--b\r\nX-P%d: v\r\n\r\nx\r\n" % i for i in range(20000)) + b"--b--"
        many_fields = b"".join(b"X-F%d: v\r\n" % i for i in range(9990))
        cases = [
            ("20,000 parts", b"Content-Type: multipart/mixed; boundary=b\r\n", many_parts, OK),
            ("9,994 header fields", many_fields, b"hello", OK),
            ("10,001 header fields", many_fields + b"X-G: v\r\n" * 7, b"hello",
             b"554 Transaction failed: invalid header\r\n"),
        ]
        for label, headers, body, reply in cases:
            msgid = new_msgid()
            data = message(msgid, headers, body)
            self.assertEqual(send_message(self.svc.port, b"a@example.com", [b"b@example.com"], data)[-1], reply,
                             label)
            if reply == OK:
                rows = self.wait_rows(msgid, 1)
                self.assertEqual(self.svc.stored_message(rows[0]), data + b"\r\n", label)
            else:
                time.sleep(3.5)  # a relay worker cycle: nothing may be stored for it
                self.assertEqual(self.rows_of(msgid), [], label)


class FileModes(unittest.TestCase):
    """Files that hold secrets or mail are their owner's (and the group's) alone."""

    def mode(self, path):
        return os.stat(path).st_mode & 0o777

    def test_modes_after_init_db_and_after_the_first_message(self):
        svc = KovaService()
        try:
            os.chmod(svc.conf, 0o644)
            out = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", svc.conf, "init-db"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("warning: the settings file %s is readable by other users" % svc.conf, out.stderr)
            os.chmod(svc.conf, 0o640)
            out = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", svc.conf, "init-db"],
                                 capture_output=True, text=True, timeout=60)
            self.assertNotIn("warning", out.stderr)
            if svc.sqlite_path:
                self.assertEqual(self.mode(svc.sqlite_path), 0o600)

            svc.start()
            msgid = new_msgid()
            self.assertEqual(send_message(svc.port, b"a@example.com", [b"b@example.com"], message(msgid))[-1], OK)
            rows = wait_for(lambda: [r for r in svc.queue_rows() if r.msgid.lower() == msgid.lower()])
            self.assertTrue(rows)
            if svc.sqlite_path:
                for suffix in ("", "-wal", "-shm"):
                    path = svc.sqlite_path + suffix
                    if os.path.exists(path):
                        self.assertEqual(self.mode(path), 0o600, path)
            store = svc.store_path(rows[0].cno)
            self.assertEqual(self.mode(store) & ~0o640, 0, oct(self.mode(store)))
            logs = os.path.join(svc.folder, "LogFiles", "SMTPR")
            names = os.listdir(logs)
            self.assertTrue(names)
            for name in names:
                self.assertEqual(self.mode(os.path.join(logs, name)) & ~0o640, 0, name)
        finally:
            svc.cleanup()

    def test_init_db_leaves_an_old_world_readable_database_to_its_owner(self):
        svc = KovaService()
        try:
            if not svc.sqlite_path:
                self.skipTest("a SQLite file only")
            os.chmod(svc.sqlite_path, 0o644)
            svc.admin("init-db")
            self.assertEqual(self.mode(svc.sqlite_path), 0o600)
        finally:
            svc.cleanup()


class Semaphores(unittest.TestCase):
    def test_the_service_removes_the_semaphores_it_made_when_it_stops(self):
        svc = KovaService()
        try:
            paths = ["/dev/shm/sem." + name[1:] for name in svc.semaphores.values()]
            svc.start()
            for path in paths:
                self.assertTrue(os.path.exists(path), path)
            svc.stop()
            for path in paths:
                self.assertFalse(os.path.exists(path), path)
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()

"""The campaign extensions end to end: XCMPN, XDATA and PDATA over real sockets against the
real service, with what they leave in the database and the folders read back from outside."""
import base64
import collections
import glob
import os
import re
import struct
import subprocess
import time
import unittest
import zlib

from kova_service import BIN_DIR, KovaService, RawClient, wait_for

USER, PASSWORD = "sender", "s3cret pass"
OK = b"250 Requested mail action okay, completed\r\n"
SYNTAX = b"501 Syntax error in parameters or arguments\r\n"
UNRECOGNIZED = b"500 Syntax error, command unrecognized\r\n"
BAD_SEQUENCE = b"503 Bad sequence of commands\r\n"
NEW_CAMPAIGN = "{2F1E3D4C-5B6A-4978-8695-A4B3C2D1E0F9}"


def encoded_name(name):
    return base64.b64encode(name.encode("utf-16-le")).decode()


def utf16_field(address):
    data = address.encode("utf-16-le")
    return data + b"\0" * (258 - len(data))


def record(sender, recipient, message):
    """One record of an upload file: the layout the relay worker reads."""
    packed = zlib.compress(message)
    return utf16_field(sender) + utf16_field(recipient) + struct.pack("<II", len(message), len(packed)) + packed


def message(n, campaign=None):
    head = "X-KOVA-Campaign: %s\r\n" % campaign if campaign else ""
    return ("%sFrom: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n"
            "Subject: batch %d\r\n\r\nbody %d\r\n.\r\nnext line" % (head, n, n)).encode()


def logged_in(port):
    c = RawClient(port)
    assert c.read_reply().startswith(b"220 ")
    assert c.cmd(b"EHLO client.example").startswith(b"250")
    assert c.cmd(b"AUTH LOGIN").startswith(b"334")
    assert c.cmd(base64.b64encode(USER.encode())).startswith(b"334")
    reply = c.cmd(base64.b64encode(PASSWORD.encode()))
    assert reply.startswith(b"235"), reply
    return c


class Xcmpn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService(smtp_settings={"AuthLoginId": USER, "AuthLoginPwd": PASSWORD}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def campaign_count(self):
        return len(self.svc.admin("campaigns").splitlines())

    def test_list_create_and_list_again(self):
        c = logged_in(self.svc.port)
        self.assertEqual(c.cmd(b"XCMPN LIST"), UNRECOGNIZED)  # no colon: no sub-word
        name = "Spring sale \u00e9\u6625"
        reply = c.cmd(("XCMPN CREATE: %s %s" % (NEW_CAMPAIGN, encoded_name(name))).encode())
        self.assertEqual(reply, OK)
        listed = c.cmd(b"xcmpn list:").split(b"\r\n")
        self.assertEqual(listed[-2:], [b"250 END", b""])
        rows = [line[4:].decode() for line in listed[:-2]]
        self.assertTrue(all(line.startswith(b"250-") for line in listed[:-2]), listed)
        self.assertIn("%s %s" % (NEW_CAMPAIGN, encoded_name(name)), rows)
        # The campaign exists as a switched-on relay campaign under the fixed parent.
        self.assertIn(NEW_CAMPAIGN, self.svc.admin("campaigns"))
        # The same identifier again: the database refuses, and so does the command.
        self.assertEqual(c.cmd(("XCMPN CREATE: %s %s" % (NEW_CAMPAIGN, encoded_name("x"))).encode()), SYNTAX)
        c.close()
        log = self.svc.activity_log()
        self.assertIn("XCMPN command failed( LIST)", log)
        self.assertIn("XCMPN LIST command successful.", log)

    def test_create_refusals_write_nothing(self):
        c = logged_in(self.svc.port)
        before = self.campaign_count()
        cases = [
            b"XCMPN CREATE: {%s} %s" % (b"A" * 39, encoded_name("x").encode()),  # 41 characters
            b"XCMPN CREATE: {3A1E3D4C-5B6A-4978-8695-A4B3C2D1E0F9}",  # no name
            b"XCMPN CREATE: {3A1E3D4C-5B6A-4978-8695-A4B3C2D1E0F9} !!notbase64",
            b"XCMPN CREATE: {3A1E3D4C-5B6A-4978-8695-A4B3C2D1E0F9} " + base64.b64encode(b"odd"),
            b"XCMPN CREATE: not-a-guid " + encoded_name("x").encode(),
        ]
        for line in cases:
            self.assertEqual(c.cmd(line), SYNTAX, line)
        self.assertEqual(c.cmd(b"XCMPN DROP: x"), UNRECOGNIZED)
        c.close()
        self.assertEqual(self.campaign_count(), before)
        self.assertIn("XCMPN CREATE command failed( {%s} " % ("A" * 39), self.svc.activity_log())

    def test_empty_list_and_long_list(self):
        # No relay campaign at all: one empty "250-" line, then "250 END".
        self.svc.execute_sql("UPDATE Campaign SET c_type = 9 WHERE c_type = 2")
        try:
            c = logged_in(self.svc.port)
            self.assertEqual(c.cmd(b"XCMPN LIST:"), b"250-\r\n250 END\r\n")
            # More rows and longer names than one reply field holds: all are sent, whole.
            long_name = "n" * 60
            for i in range(40):
                cid = "{%08X-0000-4000-8000-000000000000}" % (i + 1)
                self.assertEqual(c.cmd(("XCMPN CREATE: %s %s" % (cid, encoded_name(long_name))).encode()), OK)
            listed = c.cmd(b"XCMPN LIST:")
            self.assertGreater(len(listed), 1024)
            lines = listed.split(b"\r\n")
            self.assertEqual(len(lines), 42)
            self.assertEqual(lines[0], b"250-{00000001-0000-4000-8000-000000000000} " + encoded_name(long_name).encode())
            c.close()
        finally:
            self.svc.execute_sql("UPDATE Campaign SET c_type = 2 WHERE c_type = 9")

    def test_before_auth_every_extension_but_pdata_is_out_of_sequence(self):
        c = RawClient(self.svc.port)
        c.read_reply()
        c.cmd(b"EHLO client.example")
        for line in (b"XCMPN LIST:", b"XDATA PUT: key1 10", b"XDATA CMPL: key1"):
            self.assertEqual(c.cmd(line), BAD_SEQUENCE, line)
        c.close()


class XdataAndPdata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService(smtp_settings={"AuthLoginId": USER, "AuthLoginPwd": PASSWORD,
                                             "MaxXdataSize": "50000000"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def temp_files(self, pattern="*.xdat"):
        return set(glob.glob(os.path.join(self.svc.folder, "TempFiles", "SMTPR", pattern)))

    def upload(self, c, key, body):
        reply = c.cmd(b"XDATA PUT: %s %d" % (key, len(body)))
        self.assertEqual(reply, b"354 Start mail input through the binary data mode\r\n")
        c.send(body)
        return c.read_reply()

    def wait_rows(self, count):
        rows = wait_for(lambda: len(self.svc.queue_rows()) >= count and self.svc.queue_rows())
        self.assertEqual(len(rows), count, self.svc.activity_log())
        return rows

    def test_put_sizes(self):
        c = logged_in(self.svc.port)
        for line in (b"XDATA PUT: key1 0", b"XDATA PUT: key1 -5", b"XDATA PUT: key1 abc", b"XDATA PUT: key1",
                     b"XDATA PUT: " + b"k" * 41 + b" 10", b"XDATA PUT: key1 " + b"1" * 32):
            self.assertEqual(c.cmd(line), SYNTAX, line)
        self.assertEqual(c.cmd(b"XDATA PUT: key1 50000001"),
                         b"552 Requested mail action aborted: exceeded storage allocation\r\n")
        self.assertEqual(c.cmd(b"XDATA GET: key1"), UNRECOGNIZED)
        # A size followed by letters counts its digits: 12 bytes make the body.
        self.assertEqual(c.cmd(b"XDATA PUT: key-digits 12abc"),
                         b"354 Start mail input through the binary data mode\r\n")
        c.send(b"0123456789ab")
        self.assertEqual(c.read_reply(), OK)
        self.assertEqual(c.cmd(b"NOOP"), OK)
        c.close()
        self.assertIn("XDATA PUT command failed( key1 0).", self.svc.activity_log())
        self.assertIn("XDATA PUT command successful(key-digits, 12).", self.svc.activity_log())
        self.assertIn("XDATA received(12 bytes).", self.svc.activity_log())

    def test_binary_body_is_stored_unchanged(self):
        before = self.temp_files()
        body = b"\0\0binary\r\n.\r\n\0more\r\n.\r\n"
        c = logged_in(self.svc.port)
        self.assertEqual(self.upload(c, b"binary-key", body), OK)
        c.close()
        (added,) = self.temp_files() - before
        with open(added, "rb") as f:
            self.assertEqual(f.read(), body)
        # Its transfer key is kept beside it, for a restart.
        self.assertTrue(os.path.exists(added[:-5] + ".xkey"))

    def test_two_uploads_one_release_and_unknown_key(self):
        before = len(self.svc.queue_rows())
        c = logged_in(self.svc.port)
        self.assertEqual(c.cmd(b"XDATA CMPL: never-uploaded"), OK)
        self.assertEqual(self.upload(c, b"Batch-Key", record("s1@example.com", "r1@example.com", message(1))), OK)
        c2 = logged_in(self.svc.port)
        self.assertEqual(self.upload(c2, b"batch-key", record("s2@example.com", "<r2@example.com>", message(2))
                                     + record("s3@example.com", "r3@example.com", message(3))), OK)
        c2.close()
        self.assertEqual(c.cmd(b"XDATA CMPL: BATCH-KEY"), OK)
        c.close()
        rows = self.wait_rows(before + 3)[before:]
        self.assertEqual(sorted(r.recipient for r in rows), ["r1@example.com", "r2@example.com", "r3@example.com"])
        for row in rows:
            n = int(row.recipient[1])
            self.assertEqual(self.svc.stored_message(row), message(n))
            self.assertEqual(row.sender, "s%d@example.com" % n)
        self.assertIn("XDATA CMPL command successful(BATCH-KEY).", self.svc.activity_log())

    def test_refused_records_are_kept_with_their_reasons(self):
        before = len(self.svc.queue_rows())
        unknown = "{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}"
        garbage = utf16_field("s@example.com") + utf16_field("r@example.com") + struct.pack("<II", 40, 9) + b"not zlib!"
        records = [record("s@example.com", "good1@example.com", message(1)),
                   record("s@example.com", "r@example.com", message(2, unknown)),
                   record("s@example.com", "", message(3)),
                   garbage,
                   record("s@example.com", "good2@example.com", message(4))]
        starts = [sum(len(r) for r in records[:i]) for i in range(len(records))]
        c = logged_in(self.svc.port)
        self.assertEqual(self.upload(c, b"refusals", b"".join(records)), OK)
        self.assertEqual(c.cmd(b"XDATA CMPL: refusals"), OK)
        c.close()
        rows = self.wait_rows(before + 2)[before:]
        self.assertEqual(sorted(r.recipient for r in rows), ["good1@example.com", "good2@example.com"])
        rejects = wait_for(lambda: [line.split("\t") for line in self.svc.admin("rejects").splitlines()
                                    if line.split("\t")[1] == "XDATA"])
        self.assertEqual([(int(r[5]), r[2]) for r in rejects],
                         [(starts[1], "unknown campaign"), (starts[2], "no recipient"),
                          (starts[3], "record does not inflate")])
        self.assertEqual(len({r[4] for r in rejects}), 1)
        self.assertTrue(rejects[0][4].endswith(".xdat"))
        self.assertIn("3 records refused(unknown campaign: 1, no recipient: 1, record does not inflate: 1).",
                      self.svc.activity_log())

    def test_a_failed_campaign_lookup_leaves_the_batch_for_the_next_pass(self):
        later = "{1C2D3E4F-5061-4728-9A3B-4C5D6E7F8091}"
        cno = self.svc.add_campaign(later, 2, "later")
        before = len(self.svc.queue_rows())
        rejected = self.svc.admin("rejects")
        # The campaign table is away for a while: the look-up fails, which is not "no such
        # campaign", so the record is neither refused nor queued under another campaign.
        self.svc.execute_sql("ALTER TABLE Campaign RENAME TO Campaign_away")
        try:
            c = logged_in(self.svc.port)
            self.assertEqual(self.upload(c, b"lookup", record("s@example.com", "later@example.com",
                                                              message(5, later))), OK)
            self.assertEqual(c.cmd(b"XDATA CMPL: lookup"), OK)
            c.close()
            self.assertTrue(wait_for(lambda: "waits for the next pass(a campaign could not be looked up)"
                                     in self.svc.activity_log()), self.svc.activity_log())
        finally:
            self.svc.execute_sql("ALTER TABLE Campaign_away RENAME TO Campaign")
        rows = self.wait_rows(before + 1)[before:]
        self.assertEqual([(int(r.cno), r.recipient) for r in rows], [(cno, "later@example.com")])
        self.assertEqual(self.svc.admin("rejects"), rejected)

    def test_large_body_is_streamed_and_queued(self):
        before = len(self.svc.queue_rows())
        body = b"".join(record("s@example.com", "r%d@example.com" % i, message(i) + os.urandom(3000).hex().encode())
                        for i in range(800))
        self.assertGreater(len(body), 2 * 1024 * 1024)
        c = logged_in(self.svc.port)
        reply = c.cmd(b"XDATA PUT: big %d" % len(body))
        self.assertTrue(reply.startswith(b"354"), reply)
        for at in range(0, len(body), 100000):
            c.send(body[at:at + 100000])
        self.assertEqual(c.read_reply(), OK)
        self.assertEqual(c.cmd(b"XDATA CMPL: big"), OK)
        c.close()
        self.wait_rows(before + 800)

    def test_pdata(self):
        folder = os.path.join(self.svc.folder, "SecurePDF")
        before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        c = RawClient(self.svc.port)
        c.read_reply()
        self.assertEqual(c.cmd(b"PDATA 5"), BAD_SEQUENCE)  # not greeted
        c.cmd(b"EHLO client.example")
        # AuthType 3 has the open-submission bit 1: jobs without AUTH.
        for line in (b"PDATA 0", b"PDATA -1", b"PDATA x", b"PDATA"):
            self.assertEqual(c.cmd(line), SYNTAX, line)
        body = b"<pdat>job</pdat>\0after the NUL"
        self.assertEqual(c.cmd(b"PDATA %d" % len(body)), b"354 Start mail input through the PDATA mode\r\n")
        c.send(body)
        self.assertEqual(c.read_reply(), OK)
        c.close()
        self.assertIn("PDATA received(16 bytes).", self.svc.activity_log())
        # The job names no recipient: the pipeline drops it, file and all, with a line naming it.
        dropped = wait_for(lambda: re.search(r"Secure PDF job '([^']*)' dropped: no recipients\.",
                                             self.svc.activity_log()))
        self.assertTrue(dropped, self.svc.activity_log())
        path = dropped.group(1)
        self.assertEqual(os.path.dirname(path), folder)
        self.assertRegex(os.path.basename(path), r"^\{[0-9a-f-]{36}\}\.pdat$")
        self.assertNotIn(os.path.basename(path), before)
        self.assertFalse(os.path.exists(path))

    def test_pdata_needs_auth_without_bit_1(self):
        self.svc.admin("set-smtp", "AuthType", "2")
        self.svc.admin("command", "SMTP_SET_CONFIG")
        try:
            def refused():
                c = RawClient(self.svc.port)
                c.read_reply()
                c.cmd(b"EHLO client.example")
                reply = c.cmd(b"PDATA 5")
                c.close()
                return reply == b"530 Forbidden SMTP transaction, You MUST confirm authentication\r\n"
            self.assertTrue(wait_for(refused, timeout=20))
            c = logged_in(self.svc.port)
            self.assertTrue(c.cmd(b"PDATA 5").startswith(b"354"))
            c.send(b"<x/>\n")
            self.assertEqual(c.read_reply(), OK)
            c.close()
        finally:
            self.svc.admin("set-smtp", "AuthType", "3")
            self.svc.admin("command", "SMTP_SET_CONFIG")

            def open_again():
                c = RawClient(self.svc.port)
                c.read_reply()
                c.cmd(b"EHLO client.example")
                reply = c.cmd(b"PDATA 5")
                c.close()
                return reply.startswith(b"354")
            wait_for(open_again, timeout=20)


class UploadsAcrossRestarts(unittest.TestCase):
    def setUp(self):
        self.svc = KovaService(smtp_settings={"AuthLoginId": USER, "AuthLoginPwd": PASSWORD}).start()

    def tearDown(self):
        self.svc.cleanup()

    def upload(self, key, first, count):
        body = b"".join(record("s@example.com", "r%d@example.com" % i, message(i)) for i in range(first, first + count))
        c = logged_in(self.svc.port)
        self.assertTrue(c.cmd(b"XDATA PUT: %s %d" % (key, len(body))).startswith(b"354"))
        c.send(body)
        self.assertEqual(c.read_reply(), OK)
        return c

    def test_release_after_a_stop_and_a_release_before_a_crash(self):
        # Uploaded, then the service stops: the batch waits for its release.
        self.upload(b"kept", 0, 5).close()
        self.svc.stop()
        self.svc.start()
        c = logged_in(self.svc.port)
        self.assertEqual(c.cmd(b"XDATA CMPL: kept"), OK)
        c.close()
        rows = wait_for(lambda: len(self.svc.queue_rows()) >= 5 and self.svc.queue_rows())
        self.assertEqual(len(rows), 5, self.svc.activity_log())
        # Uploaded and released, then the service is killed at once: after the restart the
        # batch is queued, and queued once, whether or not it was queued before the kill.
        c = self.upload(b"crash", 5, 50)
        self.assertEqual(c.cmd(b"XDATA CMPL: crash"), OK)
        self.svc.kill()
        self.svc.start()
        rows = wait_for(lambda: len(self.svc.queue_rows()) >= 55 and self.svc.queue_rows())
        time.sleep(4)  # a further cycle of the worker adds nothing
        rows = self.svc.queue_rows()
        self.assertEqual(sorted(r.recipient for r in rows), sorted("r%d@example.com" % i for i in range(55)))
        self.assertEqual(glob.glob(os.path.join(self.svc.folder, "TempFiles", "SMTPR", "*")), [])


class UploadClient(unittest.TestCase):
    """kova-admin upload: .eml files in, queue rows out."""

    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService(smtp_settings={"AuthLoginId": USER, "AuthLoginPwd": PASSWORD}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def test_round_trip_of_a_thousand_messages_to_three_recipients(self):
        campaign = "{5C4B3A29-1807-4F6E-9D5C-4B3A29180706}"
        folder = os.path.join(self.svc.folder, "outbox")
        os.makedirs(folder)
        originals = {}
        for i in range(1000):
            # Every other message lacks a Date: header; the relay adds one in front.
            date = "Date: Thu, 3 Dec 2026 10:00:00 +0900\r\n" if i % 2 else ""
            text = ("X-KOVA-Campaign: %s\r\nX-KOVA-MsgID: {00000000-0000-4000-8000-%012d}\r\n"
                    "From: Sender <sender%d@example.com>\r\nTo: list@example.com\r\n%s"
                    "Subject: message %d\r\n\r\nline one\r\n.\r\nplain body %d\r\n"
                    % (campaign, i, i, date, i, i)).encode()
            originals["{00000000-0000-4000-8000-%012d}" % i] = text
            with open(os.path.join(folder, "m%04d.eml" % i), "wb") as f:
                f.write(text)
        recipients = os.path.join(self.svc.folder, "recipients.txt")
        with open(recipients, "w") as f:
            f.write("r1@example.com\nr2@example.com\n")
        out = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", self.svc.conf, "upload",
                              "--create-campaign", campaign, "Round trip", "--part-size", "300000",
                              "--key", "round-trip", "--recipients", recipients, "--to", "r3@example.com",
                              folder], capture_output=True, text=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("Uploaded 1000 messages as 3000 records in", out.stdout)
        self.assertGreater(out.stderr.count("part "), 3)
        rows = wait_for(lambda: len(self.svc.queue_rows()) >= 3000 and self.svc.queue_rows(), timeout=120)
        self.assertEqual(len(rows), 3000, self.svc.activity_log()[-2000:])
        cno = rows[0].cno
        self.svc.campaigns[int(cno)] = campaign
        seen = collections.Counter()
        for row in rows:
            self.assertEqual(row.cno, cno)
            original = originals[row.msgid]
            stored = self.svc.stored_message(row)
            if b"\r\nDate: " in original:
                self.assertEqual(stored, original)
            else:
                self.assertTrue(stored.startswith(b"Date: ") and stored.endswith(original), stored[:200])
                self.assertEqual(stored.index(b"\r\n") + 2, len(stored) - len(original))
            self.assertEqual(row.sender, "sender%d@example.com" % int(row.msgid[-13:-1]))
            seen[row.msgid, row.recipient] += 1
        self.assertEqual(len(seen), 3000)
        # The campaign made by the client is listed by the service.
        listed = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", self.svc.conf, "campaigns",
                                 "--remote"], capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("%s\tRound trip\n" % campaign, listed.stdout)

    def test_refusal_is_reported(self):
        message = os.path.join(self.svc.folder, "one.eml")
        with open(message, "wb") as f:
            f.write(b"From: a@example.com\r\nTo: b@example.com\r\n\r\nx")
        password = os.path.join(self.svc.folder, "wrong-password")
        with open(password, "w") as f:
            f.write("wrong\n")
        out = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", self.svc.conf, "upload",
                              "--password-file", password, "--to", "r@example.com", message],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 1)
        self.assertIn("AUTH LOGIN password refused: 535", out.stderr)


if __name__ == "__main__":
    unittest.main()

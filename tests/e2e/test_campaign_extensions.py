"""The campaign extensions end to end: XCMPN, XDATA and PDATA over real sockets against the
real service, with what they leave in the database and the folders read back from outside."""
import base64
import os
import unittest

from kova_service import KovaService, RawClient, wait_for

USER, PASSWORD = "sender", "s3cret pass"
OK = b"250 Requested mail action okay, completed\r\n"
SYNTAX = b"501 Syntax error in parameters or arguments\r\n"
UNRECOGNIZED = b"500 Syntax error, command unrecognized\r\n"
BAD_SEQUENCE = b"503 Bad sequence of commands\r\n"
NEW_CAMPAIGN = "{2F1E3D4C-5B6A-4978-8695-A4B3C2D1E0F9}"


def encoded_name(name):
    return base64.b64encode(name.encode("utf-16-le")).decode()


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


if __name__ == "__main__":
    unittest.main()

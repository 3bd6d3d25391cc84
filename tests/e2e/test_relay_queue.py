"""SMTP mail into the queue end to end: smtplib against the real service, then the queue
rows read back through kova-admin and each row's record read from its campaign's store."""
import os
import smtplib
import unittest

from kova_service import NO_CAMPAIGN, KovaService, wait_for
RELAY = "{6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"
SENDING = "{7B2C3D4E-5F6A-4B7C-9D8E-0F1A2B3C4D5E}"
DATED = "Date: Thu, 3 Dec 2026 10:00:00 +0900\r\n"


class RelayQueue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService()
        try:
            cls.relay_cno = cls.svc.add_campaign(RELAY, 2, "relay")
            cls.svc.add_campaign(SENDING, 1, "sending")
        except BaseException:
            cls.svc.cleanup()
            raise
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def rows(self):
        return self.svc.queue_rows()

    def send(self, message, rcpts=("r1@example.com",)):
        """Sends one message and returns the queue rows it added."""
        before = len(self.rows())
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=10) as s:
            s.sendmail("sender@example.com", list(rcpts), message.encode())

        def added():
            rows = self.rows()
            return rows[before:] if len(rows) >= before + len(rcpts) else None

        rows = wait_for(added)
        if not rows:
            self.fail("the message was not queued:\n" + self.svc.activity_log())
        return rows

    def stored(self, row):
        # Bytes, not text: the line ends are part of what is checked.
        return self.svc.stored_message(row).decode()

    def refused(self, message, text, code=452):
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=10) as s:
            with self.assertRaises(smtplib.SMTPDataError) as caught:
                s.sendmail("sender@example.com", ["r@example.com"], message.encode())
        self.assertEqual(caught.exception.smtp_code, code)
        self.assertEqual(caught.exception.smtp_error.decode(), text)

    def test_no_campaign_date_once_and_dots(self):
        rows = self.send("From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\n\r\n"
                         ".\r\n..two\r\nlast line\r\n")
        self.assertEqual(rows[0][0], "0")
        self.assertTrue(os.path.isfile(os.path.join(self.svc.folder, "Campaign", NO_CAMPAIGN, "messages.mqe")))
        text = self.stored(rows[0])
        self.assertTrue(text.startswith("Date: "), text)
        self.assertEqual(text.count("\r\nDate: ") + 1, text.count("Date: "))
        self.assertTrue(text.endswith("Subject: s\r\n\r\n.\r\n..two\r\nlast line\r\n"), repr(text))

    def test_relay_campaign_in_lower_case_three_recipients(self):
        message = (DATED + "From: a@example.com\r\nTo: b@example.com\r\n"
                   "X-KOVA-Campaign: " + RELAY.strip("{}").lower() + "\r\n"
                   "X-KOVA-Schedule: 2026-12-24 09:30:59\r\n\r\nHello")
        rows = self.send(message, ("r1@example.com", "r2@example.com", "r3@example.com"))
        self.assertEqual(len(rows), 3)
        self.assertEqual({r[0] for r in rows}, {str(self.relay_cno)})
        self.assertEqual(len({(r[6], r[7], r[8]) for r in rows}), 1)
        self.assertEqual(len({r[1] for r in rows}), 3)
        self.assertEqual({r[4] for r in rows}, {"2026-12-24 09:30:00"})
        for row in rows:
            self.assertEqual(self.stored(row), message + "\r\n")
        self.assertTrue(os.path.isfile(os.path.join(self.svc.folder, "Campaign", RELAY, "messages.mqe")))

    def test_given_message_id_is_shared(self):
        message = (DATED + "From: a@example.com\r\nTo: b@example.com\r\n"
                   "X-KOVA-MsgID: {0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}\r\n\r\nx")
        rows = self.send(message, ("a@x.com", "b@x.com", "c@x.com"))
        self.assertEqual({r[1].upper() for r in rows}, {"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"})
        for row in rows:
            self.assertEqual(self.stored(row), message + "\r\n")

    def test_refusals(self):
        head = "From: a@example.com\r\nTo: b@example.com\r\n"
        self.refused(head + "X-KOVA-Campaign: {00000000-1111-2222-3333-444444444444}\r\n\r\nx",
                     "Requested action not taken: invalid campaign ID")
        self.refused(head + "X-KOVA-Campaign: ../../etc\r\n\r\nx",
                     "Requested action not taken: invalid campaign ID")
        self.refused(head + "X-KOVA-Campaign: " + SENDING + "\r\n\r\nx",
                     "Requested action not taken: invalid campaign type")
        # Permanent: the same message can never pass.
        self.refused("To: b@example.com\r\n\r\nx", "Transaction failed: invalid header", 554)
        self.refused("From: a@example.com\r\n\r\nx", "Transaction failed: invalid header", 554)


if __name__ == "__main__":
    unittest.main()

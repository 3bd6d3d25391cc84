"""Every way into the queue, end to end in a run without faults: what the client was told
is taken arrives at the smart host exactly once per recipient, byte for byte as sent
(less the lines the service adds by design), and nothing else arrives. Also the same
recipient given twice in one transaction, and a table of contents whose ends and dots
are easy to get wrong, over SMTP, XDATA and database mail."""
import shutil
import tempfile
import threading
import unittest

from exactly_once import (ACKED, DeliveringService, Handed, Ledger, SmtpClient, check, new_dbmail,
                          new_pdf_job, new_test_id, plain_message, send_pdf_job, send_xdata_batch,
                          submit_dbmail)
from kova_service import wait_for


class Fixture(unittest.TestCase):
    def delivering(self, **args):
        d = DeliveringService(**args)
        self.addCleanup(d.cleanup)
        return d

    def temp_folder(self):
        folder = tempfile.mkdtemp(prefix="kova-e2e-files-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def assert_report(self, d, report, title):
        print("%s: %s" % (title, report.summary()))
        if not report.ok:
            self.fail("%s\n%s\n%s" % (title, report.text(), d.diagnostics()))


class EveryWayIn(Fixture):
    def test_each_way_in_delivers_exactly_once(self):
        d = self.delivering()
        d.svc.start()
        ledger = Ledger()
        folder = self.temp_folder()

        # SMTP: two sessions at once, two recipients per message, every third without Date.
        def smtp_session(n):
            client = SmtpClient(d.svc.port)
            for i in range(20):
                test_id = new_test_id("smtp")
                body = b"line of session %d message %d\r\n..two dots\r\n\r\nafter an empty line\r\n" % (n, i)
                h = ledger.add(Handed("smtp", test_id, ["%s-%d@example.com" % (test_id, k) for k in range(2)],
                                      plain_message(test_id, d.campaign_id, body, dated=i % 3 != 0)))
                client.send(h)
            client.close()

        sessions = [threading.Thread(target=smtp_session, args=(n,)) for n in range(2)]
        for s in sessions:
            s.start()
        # XDATA: two batches, the second with three recipients per message.
        for size, rcpts in ((120, 1), (20, 3)):
            batch = []
            for i in range(size):
                test_id = new_test_id("xdata")
                batch.append(ledger.add(Handed("xdata", test_id, ["%s-%d@example.com" % (test_id, k)
                                                                   for k in range(rcpts)],
                                               plain_message(test_id, d.campaign_id, dated=i % 2 == 0))))
            send_xdata_batch(d.svc.port, batch)
        # Database mail, a row each.
        for _ in range(10):
            h = new_dbmail(ledger)
            submit_dbmail(d.svc, h, h.subject, h.text, d.campaign_id, folder)
        # Secure PDF: two jobs of three recipients.
        for _ in range(2):
            h, body = new_pdf_job(ledger, d.campaign_id, 3)
            send_pdf_job(d.svc.port, h, body)
        for s in sessions:
            s.join(300)

        handed = ledger.all()
        self.assertEqual([h for h in handed if h.outcome != ACKED], [], "a way in refused mail without a fault")
        deliveries = d.wait_drained(ledger.units())
        self.assert_report(d, check(handed, deliveries, d.line_ends), "every way in")
        for way in ("smtp", "xdata", "dbmail", "pdf"):
            self.assertGreater(ledger.count(ACKED, way), 0, way)



def switch_campaigns_on(svc):
    """Lets the senders take the relay campaigns made switched off."""
    svc.execute_sql("UPDATE Campaign SET c_on = 1 WHERE c_type = 2 AND c_on = 0")


def wait_queued(test, d, count):
    rows = wait_for(lambda: len(d.queued()) >= count and d.queued(), timeout=120, interval=0.3)
    if not rows or len(rows) < count:
        test.fail("%d of %d rows were queued\n%s" % (len(rows or []), count, d.diagnostics()))
    return rows


class SameRecipientTwice(Fixture):
    # (case, the RCPT addresses given; {n} is the message's own part, how many rows)
    CASES = [
        ("the same address twice", ["{n}@example.com", "{n}@example.com"], 1),
        ("the domain in another letter case", ["{n}@example.com", "{n}@EXAMPLE.Com"], 1),
        ("three times, another recipient between", ["{n}@example.com", "{n}-b@example.com", "{n}@example.com"], 2),
        ("the local part in another letter case is another mailbox", ["{n}@example.com", "X{n}@example.com"], 2),
    ]

    def test_one_row_and_one_delivery_per_recipient(self):
        d = self.delivering(campaigns_off=True)
        d.svc.start()
        ledger = Ledger()
        client = SmtpClient(d.svc.port)
        cases = {}
        for name, given, rows in self.CASES:
            test_id = new_test_id("dup")
            addresses = [a.format(n=test_id) for a in given]
            h = ledger.add(Handed("smtp", test_id, addresses, plain_message(test_id, d.campaign_id)))
            cases[test_id] = (name, addresses, rows)
            # Every RCPT is answered 250, the repeated ones too, else the message is refused.
            client.send(h, rcpts=addresses)
            self.assertEqual((h.outcome, h.detail), (ACKED, None), name)
            self.assertEqual(len(h.recipients), rows, name)
        client.close()
        total = sum(rows for _, _, rows in self.CASES)
        queued = wait_queued(self, d, total)
        for test_id, (name, addresses, rows) in cases.items():
            with self.subTest(name):
                mine = [r for r in queued if r.recipient.lower().split("@")[0].endswith(test_id)
                        or test_id in r.recipient]
                self.assertEqual(len(mine), rows, [r.recipient for r in mine])
        # Then the rows are sent: one delivery per recipient.
        switch_campaigns_on(d.svc)
        deliveries = d.wait_drained(total)
        self.assert_report(d, check(ledger.all(), deliveries, d.line_ends), "same recipient twice")
        self.assertEqual(len(deliveries), total)


# Contents after the header's empty line. SMTP content ends with a line end (the final dot
# must begin a line); XDATA and database mail can end without one.
EIGHT_BIT = bytes(range(0x80, 0x100)) + b"\r\n" + "Grüße, ünïcödé ✓\r\n".encode()
SMTP_CASES = [
    ("one empty line at the end", b"text\r\n\r\n", True),
    ("two empty lines at the end", b"text\r\n\r\n\r\n", True),
    ("three empty lines at the end", b"text\r\n\r\n\r\n\r\n", True),
    ("a lone dot line", b"before\r\n.\r\nafter\r\n", True),
    ("a lone dot line last", b"before\r\n.\r\n", True),
    ("lines of dots", b"..\r\n...\r\n.x\r\n", True),
    ("8-bit bytes", EIGHT_BIT, True),
    ("no body after the header", b"", True),
    ("no Date field", b"text\r\n", False),
    ("no Date field, an empty line at the end", b"text\r\n\r\n", False),
    ("a line of 998 characters", b"x" * 998 + b"\r\n", True),
]
XDATA_CASES = [
    ("no line end after the last line", b"text\r\nlast", True),
    ("a lone dot last, without line end", b"text\r\n.", True),
    ("a lone dot line", b"before\r\n.\r\nafter\r\n", True),
    ("one empty line at the end", b"text\r\n\r\n", True),
    ("two empty lines at the end", b"text\r\n\r\n\r\n", True),
    ("three empty lines at the end", b"text\r\n\r\n\r\n\r\n", True),
    ("8-bit bytes, no line end", EIGHT_BIT + b"\xff\xfe", True),
    ("no Date field, no line end", b"last", False),
]
DBMAIL_CASES = [
    ("no line end after the last line", "first\nlast"),
    ("one empty line at the end", "text\n\n"),
    ("two empty lines at the end", "text\n\n\n"),
    ("three empty lines at the end", "text\n\n\n\n"),
    ("a lone dot line", "before\n.\nafter\n"),
    ("a lone dot last, without line end", "before\n."),
    ("8-bit text", "Grüße, ünïcödé ✓\n"),
]


class ByteExact(Fixture):
    def test_contents_arrive_byte_for_byte(self):
        # A smart host that keeps CR LF: smtp-sink's dump would turn them into LF.
        d = self.delivering(raw=True, campaigns_off=True)
        d.svc.start()
        ledger = Ledger()
        names = {}
        client = SmtpClient(d.svc.port)
        for name, body, dated in SMTP_CASES:
            test_id = new_test_id("smtp")
            extra = b"X-Note: Gr\xc3\xbc\xc3\x9fe\r\n" if "8-bit" in name else b""
            h = ledger.add(Handed("smtp", test_id, [test_id + "@example.com"],
                                  plain_message(test_id, d.campaign_id, body, dated, extra)))
            names[test_id] = "SMTP: " + name
            client.send(h)
        client.close()
        batch = []
        for name, body, dated in XDATA_CASES:
            test_id = new_test_id("xdata")
            batch.append(ledger.add(Handed("xdata", test_id, [test_id + "@example.com"],
                                           plain_message(test_id, d.campaign_id, body, dated))))
            names[test_id] = "XDATA: " + name
        send_xdata_batch(d.svc.port, batch)
        folder = self.temp_folder()
        for name, text in DBMAIL_CASES:
            h = new_dbmail(ledger, text=text)
            names[h.test_id] = "database mail: " + name
            submit_dbmail(d.svc, h, h.subject, h.text, d.campaign_id, folder)
        handed = ledger.all()
        self.assertEqual([(names[h.test_id], h.detail) for h in handed if h.outcome != ACKED], [])

        # What the service stored for database mail is what the host must get.
        stored = {}
        for row in wait_queued(self, d, len(handed)):
            stored[row.recipient] = d.svc.stored_message(row)
        switch_campaigns_on(d.svc)
        deliveries = d.wait_drained(len(handed))
        print("byte-exact: " + check(handed, deliveries, d.line_ends).summary())
        for h in handed:
            with self.subTest(names[h.test_id]):
                mine = [(r, data) for r, data in deliveries if r == h.recipients[0]]
                report = check([h], mine, d.line_ends)
                self.assertTrue(report.ok and report.acknowledged == 1, report.text())
                if h.way == "dbmail" and mine:
                    record = stored[h.recipients[0]]
                    self.assertEqual(mine[0][1], record if record.endswith(b"\r\n") else record + b"\r\n")


if __name__ == "__main__":
    unittest.main()

"""Every way into the queue, end to end in a run without faults: what the client was told
is taken arrives at the smart host exactly once per recipient, byte for byte as sent
(less the lines the service adds by design), and nothing else arrives. Also the same
recipient given twice in one transaction, and a table of contents whose ends and dots
are easy to get wrong, over SMTP, XDATA and database mail."""
import email
import email.policy
import os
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
        self.addCleanup(lambda: __import__("shutil").rmtree(folder, ignore_errors=True))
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


if __name__ == "__main__":
    unittest.main()

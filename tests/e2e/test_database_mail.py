"""Mail submitted through the database end to end: rows added with kova-admin submit, then
composed, stored and queued by the running service; each queued record is read from its
campaign's store and parsed by Python's email package, a MIME parser written elsewhere."""
import email
import email.policy
import os
import subprocess
import unittest

from kova_service import BIN_DIR, KovaService, wait_for

RELAY = "{6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"
SUBJECT = "Grüße aus Köln – Angebote"
HTML = "<html><body><p>Schöne Angebote für Sie</p></body></html>\n"
TEXT = "Schöne Angebote für Sie\n"
# A small PDF with bytes of every value after it, so that any change of a byte shows.
PDF = (b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n"
       b"%%EOF\n" + bytes(range(256)) * 8)


class DatabaseMail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = KovaService()
        cls.relay_cno, = cls.svc.start_with_campaigns((RELAY, 2, "relay"))

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def file(self, name, content):
        path = os.path.join(self.svc.folder, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def submit(self, *args):
        return [int(n) for n in self.svc.admin("submit", *args).split()]

    def queued(self, count):
        rows = wait_for(lambda: len(self.svc.queue_rows()) >= count and self.svc.queue_rows())
        if not rows or len(rows) < count:
            self.fail("the submitted mail was not queued:\n" + self.svc.activity_log())
        return rows

    def test_submitted_message_parses_into_its_parts(self):
        before = len(self.svc.queue_rows())
        numbers = self.submit("--from", "shop@example.com", "--from-name", "Händler Nord",
                              "--to", "kunde@example.org", "--to-name", "Jürgen Kunde",
                              "--subject", SUBJECT, "--html", self.file("offer.html", HTML),
                              "--text", self.file("offer.txt", TEXT),
                              "--attach", self.file("Prospekt.pdf", PDF),
                              "--header", "X-Tag: abc", "--campaign", RELAY.lower(),
                              "--schedule", "2026-12-24 09:30")
        self.assertEqual(len(numbers), 1)
        row = self.queued(before + 1)[before]
        self.assertEqual((int(row.cno), row.sender, row.recipient, row.schedule),
                         (self.relay_cno, "shop@example.com", "kunde@example.org", "2026-12-24 09:30:00"))

        message = email.message_from_bytes(self.svc.stored_message(row), policy=email.policy.default)
        self.assertEqual(message["Subject"], SUBJECT)
        self.assertEqual(message["From"].addresses[0].display_name, "Händler Nord")
        self.assertEqual(message["To"].addresses[0].addr_spec, "kunde@example.org")
        self.assertEqual(message["X-Tag"], "abc")
        self.assertEqual(message["Message-ID"].strip("<>").upper(),
                         row.msgid.strip("{}").upper() + "@KOVAZIRUZO4")
        self.assertEqual(message.get_content_type(), "multipart/mixed")
        body, attachment = message.get_payload()
        self.assertEqual(body.get_content_type(), "multipart/alternative")
        self.assertEqual([p.get_content_type() for p in body.get_payload()], ["text/plain", "text/html"])
        self.assertEqual([p.get_content() for p in body.get_payload()], [TEXT, HTML])
        self.assertEqual(attachment.get_content_type(), "application/pdf")
        self.assertEqual(attachment.get_filename(), "Prospekt.pdf")
        self.assertEqual(attachment.get_content(), PDF)

    def test_many_copies_are_queued_once_each(self):
        before = len(self.svc.queue_rows())
        body = self.file("many.txt", "load\n")
        numbers = self.submit("--from", "shop@example.com", "--to", "many@example.org",
                              "--text", body, "--count", "1100")
        self.assertEqual(len(numbers), 1100)
        self.assertEqual(numbers, sorted(numbers))
        rows = self.queued(before + 1100)[before:]
        self.assertEqual(len(rows), 1100)
        self.assertEqual(len({r.msgid for r in rows}), 1100)

    def test_usage_errors(self):
        for args in (["--to", "a@example.org"],                      # no --from
                     ["--from", "a@example.org", "--to", "b@example.org", "--campaign", "nope"],
                     ["--from", "a@example.org", "--to", "b@example.org", "--schedule", "24.12.2026"],
                     ["--from", "a@example.org", "--to", "b@example.org", "--count", "0"]):
            out = subprocess.run([os.path.join(BIN_DIR, "kova-admin"), "--config", self.svc.conf, "submit"]
                                 + args, capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 2, (args, out.stderr))
            self.assertEqual(len(out.stderr.splitlines()), 1, out.stderr)


if __name__ == "__main__":
    unittest.main()

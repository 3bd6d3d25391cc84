"""Secure-PDF mail end to end: a job sent with PDATA to the running service is converted by the
installed HTML converter, encrypted by the installed PDF tool, and queued once per recipient.
The queued messages are read back from the message store and checked with Python's email
package, qpdf and pdftotext."""
import email
import email.policy
import os
import subprocess
import tempfile
import unittest

from kova_service import KovaService, RawClient, wait_for

CAMPAIGN = "{5D0C7B2A-3E4F-4A1B-9C8D-7E6F5A4B3C2D}"
JOB_ID = "6a2f41a3-c54c-4fd7-9b8e-2a0e3c1d5f70"
USER_PW, OWNER_PW = "user secret", "owner secret"


def cdata(text):
    return "<![CDATA[%s]]>" % text


def page(text):
    return cdata("<html><body><h1>%s</h1></body></html>" % text)


JOB = """<?xml version="1.0" encoding="utf-8"?>
<pdatjob>
  <id>{%s}</id>
  <campaignid>%s</campaignid>
  <fromaddress>statements@bank.example</fromaddress>
  <fromname>Bank Statements</fromname>
  <subject>Your statements</subject>
  <charset>utf-8</charset>
  <traceurl>http://track.example/open</traceurl>
  <bodytext>%s</bodytext>
  <bodyhtml>%s</bodyhtml>
  <tolist><item><address>anna@example.com</address><name>Anna</name></item>
          <item><address>bert@example.com</address><name>Bert</name></item></tolist>
  <bcclist><item><address>audit@example.com</address><name>Audit</name></item></bcclist>
  <pdfdoc>
    <filename>statement.pdf</filename><pagesize>A4</pagesize><title>Statement</title>
    <userpassword>%s</userpassword><ownerpassword>%s</ownerpassword><enckey>128</enckey>
    <cover>%s</cover><toc>%s</toc><toc>%s</toc>
  </pdfdoc>
  <pdfdoc>
    <filename>terms.pdf</filename><pagesize>A5</pagesize>
    <toc>%s</toc>
  </pdfdoc>
</pdatjob>
""" % (JOB_ID, CAMPAIGN[1:-1], cdata("Your statements are attached."),
       cdata("<p>Your statements are attached.</p>"), USER_PW, OWNER_PW,
       page("Cover of the statement"), page("First page of accounts"), page("Second page of accounts"),
       page("General terms"))


class SecurePdfMail(unittest.TestCase):
    def setUp(self):
        self.svc = KovaService().start()
        self.addCleanup(self.svc.cleanup)
        self.cno = self.svc.add_campaign(CAMPAIGN, 2, "statements")

    def send_job(self, body):
        c = RawClient(self.svc.port)
        c.read_reply()
        c.cmd(b"EHLO client.example")
        self.assertTrue(c.cmd(b"PDATA %d" % len(body)).startswith(b"354"))
        c.send(body)
        self.assertTrue(c.read_reply().startswith(b"250"))
        c.close()

    def pdf_text(self, data, password=None):
        with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
            f.write(data)
            f.flush()
            requires = subprocess.run(["qpdf", "--requires-password", f.name]).returncode
            args = ["pdftotext"] + (["-upw", password] if password else []) + [f.name, "-"]
            text = subprocess.run(args, capture_output=True, text=True, check=True).stdout
        # qpdf: 0 a password is needed, 2 none is
        return requires == 0, text

    def test_one_encrypted_copy_per_recipient(self):
        self.send_job(JOB.encode())
        rows = wait_for(lambda: len(self.svc.queue_rows()) >= 3 and self.svc.queue_rows(), timeout=120)
        self.assertEqual(len(rows), 3)
        messages = {}
        for row in rows:
            self.assertEqual(int(row.cno), self.cno)
            messages[row.recipient] = email.message_from_bytes(self.svc.stored_message(row),
                                                               policy=email.policy.default)
        self.assertEqual(sorted(messages), ["anna@example.com", "audit@example.com", "bert@example.com"])
        first = messages["anna@example.com"]
        self.assertEqual(first["Message-ID"], "<%s@kovaziruzo4>" % JOB_ID)
        self.assertEqual(first["X-KOVA-MsgID"], JOB_ID)
        ids = {first["X-KOVA-MsgID"]}
        for later in (messages["bert@example.com"], messages["audit@example.com"]):
            msgid = later["X-KOVA-MsgID"]
            self.assertRegex(msgid, r"^\{[0-9a-f-]{36}\}$")
            self.assertEqual(later["Message-ID"], "<%s@kovaziruzo4>" % msgid)
            ids.add(msgid)
        self.assertEqual(len(ids), 3)
        self.assertNotIn("Bcc", first)
        self.assertEqual(first["X-KOVA-Campaign"], CAMPAIGN[1:-1])

        for recipient, message in messages.items():
            msgid = message["X-KOVA-MsgID"]
            plain = message.get_body(("plain",)).get_content()
            html = message.get_body(("html",)).get_content()
            self.assertIn("Your statements are attached.", plain)
            self.assertIn("Your statements are attached.", html)
            self.assertIn('src="http://track.example/open?campaign=%s&msgid=%s"' % (CAMPAIGN[1:-1], msgid),
                          html)
            attachments = {part.get_filename(): part.get_content() for part in message.iter_attachments()}
            self.assertEqual(sorted(attachments), ["statement.pdf", "terms.pdf"], recipient)

            encrypted, text = self.pdf_text(attachments["statement.pdf"], USER_PW)
            self.assertTrue(encrypted, recipient)
            positions = [text.find(t) for t in ("Cover of the statement", "First page of accounts",
                                                "Second page of accounts")]
            self.assertTrue(all(p >= 0 for p in positions), text)
            self.assertEqual(positions, sorted(positions), text)
            encrypted, text = self.pdf_text(attachments["terms.pdf"])
            self.assertFalse(encrypted, recipient)
            self.assertIn("General terms", text)

        statement = {p.get_filename(): p.get_content() for p in first.iter_attachments()}["statement.pdf"]
        with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
            f.write(statement)
            f.flush()
            shown = subprocess.run(["qpdf", "--show-encryption", "--password=" + OWNER_PW, f.name],
                                   capture_output=True, text=True).stdout
            info = subprocess.run(["pdfinfo", "-upw", USER_PW, f.name], capture_output=True,
                                  text=True).stdout
        self.assertIn("Supplied password is owner password", shown)
        self.assertIn("AESv2", shown)
        # The title reaches the document information of the joined PDF.
        self.assertRegex(info, r"(?m)^Title: +Statement$")

        # The job file and every intermediate file are gone.
        folder = os.path.join(self.svc.folder, "SecurePDF")
        self.assertTrue(wait_for(lambda: os.listdir(folder) == [], timeout=30), os.listdir(folder))


if __name__ == "__main__":
    unittest.main()

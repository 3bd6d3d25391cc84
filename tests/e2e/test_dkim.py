"""DKIM signatures made by the sender end to end: mail from every intake (SMTP, XDATA,
database mail, secure PDF) goes through the real service and sender to a smart host that keeps its exact
bytes; each message is checked by two verifiers from Debian packages, Python's dkim module
(python3-dkim) and Perl's Mail::DKIM (libmail-dkim-perl), each pointed at the records that
kova-admin dkim printed for the test's keys."""
import os
import re
import shutil
import smtplib
import stat
import subprocess
import sys
import tempfile
import unittest
import uuid

from kova_service import BIN_DIR, KovaService, RawClient, StartFailed, wait_for
from smtp_sink import RawSmtpSink

try:
    import dkim
except ImportError:  # the interpreter is not the system's, which has python3-dkim
    sys.path.append("/usr/lib/python3/dist-packages")
    import dkim

ADMIN = os.path.join(BIN_DIR, "kova-admin")
RELAY = "{3E0D5C1B-7A29-4F86-B1C4-5D6E7F809A1B}"
LONG_SUBJECT = ("Angebote für Köln und Umgebung " * 6).strip()
EIGHT_BIT_BODY = "Grüße aus Köln – schöne Angebote\r\nzweite Zeile  mit   Leerzeichen \t\r\n\r\n\r\n"

# Mail::DKIM with its DNS look-up answered from a file of "name<TAB>record" lines; prints
# the result of each message file given.
PERL_VERIFIER = r"""
use strict;
use Mail::DKIM::Verifier;
use Net::DNS;
my %records;
open(my $keys, '<', shift @ARGV) or die;
while (<$keys>) { chomp; my ($name, $text) = split /\t/, $_, 2; $records{lc $name} = $text; }
no warnings 'redefine';
*Mail::DKIM::DNS::query = sub {
    my ($domain, $type) = @_;
    my $text = $records{lc $domain};
    $@ = 'NXDOMAIN', return () unless defined $text;
    my @parts = unpack('(A255)*', $text);
    return (Net::DNS::RR->new(owner => $domain, type => 'TXT', txtdata => [@parts]));
};
for my $file (@ARGV) {
    open(my $in, '<:raw', $file) or die;
    my $dkim = Mail::DKIM::Verifier->new();
    local $/;
    $dkim->PRINT(<$in>);
    $dkim->CLOSE;
    print $dkim->result, "\n";
}
"""


# A small secure-PDF job: one recipient, one page converted and encrypted.
PDF_JOB = """<?xml version="1.0" encoding="utf-8"?>
<pdatjob>
  <id>{6b3f52b4-d65d-4fe8-8c9f-3b1f4d2e6a81}</id>
  <campaignid>%s</campaignid>
  <fromaddress>statements@ed.example</fromaddress>
  <fromname>Bank Statements</fromname>
  <subject>Your statement</subject>
  <charset>utf-8</charset>
  <bodytext><![CDATA[Your statement is attached.]]></bodytext>
  <tolist><item><address>pdf@example.org</address><name>Anna</name></item></tolist>
  <pdfdoc>
    <filename>statement.pdf</filename><pagesize>A4</pagesize>
    <userpassword>user pw</userpassword><ownerpassword>owner pw</ownerpassword><enckey>128</enckey>
    <toc><![CDATA[<html><body><h1>Statement</h1></body></html>]]></toc>
  </pdfdoc>
</pdatjob>
"""


def new_campaign_id():
    return "{%s}" % str(uuid.uuid4()).upper()


def make_key(folder, domain, selector, algorithm):
    """A key made by kova-admin dkim: the key table line and the TXT record it printed."""
    out = subprocess.run([ADMIN, "dkim", domain, selector, "--algorithm", algorithm, "--out", folder],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("kova-admin dkim failed: " + out.stderr)
    name, strings = re.search(r'^(\S+)\. IN TXT \((.*)\)$', out.stdout, re.M).groups()
    record = "".join(re.findall(r'"([^"]*)"', strings))
    return out.stdout, name, record


class DkimSigning(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kova-dkim-")
        cls.records = {}
        lines = []
        for domain, selector, algorithm in (("rsa.example", "s1", "rsa-sha256"),
                                            ("ed.example", "s2", "ed25519-sha256")):
            printed, name, record = make_key(cls.folder, domain, selector, algorithm)
            cls.records[name] = record
            lines.append("%s %s %s %s._domainkey.%s.pem" % (domain.upper(), selector, algorithm, selector, domain))
        cls.printed = printed
        cls.key_table = os.path.join(cls.folder, "keys.table")
        with open(cls.key_table, "w") as f:
            f.write("# the test's keys\n" + "\n".join(lines) + "\n")
        cls.sink = RawSmtpSink()
        # XDATA needs the tool's login.
        cls.svc = KovaService(smtp_settings={"AuthLoginId": "sender", "AuthLoginPwd": "dkim pass"}, file_settings={
            "Sender Program": os.path.join(BIN_DIR, "veduvudaz"), "Delivery": "smarthost",
            "Smart Host": "127.0.0.1:%d" % cls.sink.port, "Sender Retry Seconds": "1",
            "Sender Max Retry Seconds": "2", "DKIM Key Table": cls.key_table})
        cls.campaign = new_campaign_id()
        cls.svc.start_with_campaigns((cls.campaign, 2, "dkim"), (RELAY, 2, "database mail"))

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()
        cls.sink.cleanup()
        shutil.rmtree(cls.folder, True)

    # -- verifiers ------------------------------------------------------------------------

    def dns(self, name, timeout=5):
        return self.records.get(name.decode().rstrip("."), "").encode() or None

    def python_verifies(self, message):
        return dkim.verify(message, dnsfunc=self.dns)

    def perl_results(self, messages):
        records = os.path.join(self.folder, "records.tsv")
        with open(records, "w") as f:
            f.write("".join("%s\t%s\n" % item for item in self.records.items()))
        files = []
        for i, message in enumerate(messages):
            files.append(os.path.join(self.folder, "m%d.eml" % i))
            with open(files[-1], "wb") as f:
                f.write(message)
        out = subprocess.run(["perl", "-e", PERL_VERIFIER, records] + files, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.split()

    # -- the mail ---------------------------------------------------------------------------

    def smtp_message(self, domain, n, body):
        return ("Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nFrom: \"Händler\" <shop@%s>\r\n"
                "To: r%d@example.org\r\nX-KOVA-Campaign: %s\r\n"
                "Subject: %s\r\n %d\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\n%s" % (domain, n, self.campaign, LONG_SUBJECT, n, body)).encode()

    def received_for(self, recipients, timeout=300):
        def arrived():
            got = {rcpt: data for rcpt, data in self.sink.received() if rcpt in recipients}
            return got if len(got) == len(recipients) else None
        got = wait_for(arrived, timeout=timeout, interval=0.5)
        self.assertTrue(got, "arrived: %s\n%s" % (sorted(r for r, _ in self.sink.received()),
                                                   self.svc.activity_log()[-3000:]))
        return got

    def assert_signed(self, messages, domains):
        """Every message verifies, signed for its From domain: with python3-dkim, and the
        RSA-signed ones with Mail::DKIM too (Debian 12's knows no ed25519-sha256)."""
        for rcpt, data in sorted(messages.items()):
            self.assertTrue(data.startswith(b"DKIM-Signature:"), data[:200])
            self.assertIn(b"d=%s;" % domains[rcpt].encode(), data.replace(b"\r\n\t", b" "))
            self.assertTrue(self.python_verifies(data), (rcpt, data[:1500]))
        rsa = [messages[r] for r in sorted(messages) if domains[r] == "rsa.example"]
        self.assertEqual(self.perl_results(rsa), ["pass"] * len(rsa))

    def test_mail_of_every_intake_verifies_for_both_algorithms(self):
        domains = {}
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=60) as s:
            for domain in ("rsa.example", "ed.example"):
                for n, body in enumerate((EIGHT_BIT_BODY, "", "one line without an end")):
                    rcpt = "smtp-%s-%d@example.org" % (domain, n)
                    domains[rcpt] = domain
                    s.sendmail("shop@%s" % domain, [rcpt], self.smtp_message(domain, n, body))
                # One message to two recipients: one stored record, one body hash for both.
                both = ["smtp-%s-a@example.org" % domain, "smtp-%s-b@example.org" % domain]
                domains.update({r: domain for r in both})
                s.sendmail("shop@%s" % domain, both, self.smtp_message(domain, 9, EIGHT_BIT_BODY))

        # XDATA: .eml files uploaded by kova-admin upload.
        upload = os.path.join(self.folder, "upload")
        os.makedirs(upload, exist_ok=True)
        for domain in ("rsa.example", "ed.example"):
            with open(os.path.join(upload, domain + ".eml"), "wb") as f:
                f.write(("X-KOVA-Campaign: %s\r\nFrom: Shop <news@%s>\r\nTo: list@example.org\r\n"
                         "Subject: %s\r\n\t(xdata)\r\n\r\n%s" % (self.campaign, domain, LONG_SUBJECT,
                                                                  EIGHT_BIT_BODY)).encode())
        out = subprocess.run([ADMIN, "--config", self.svc.conf, "upload", "--to", "xdata@example.org", upload],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)

        # Database mail composed by the service.
        text = os.path.join(self.folder, "body.txt")
        with open(text, "w") as f:
            f.write("Schöne Grüße\n" * 40)
        for domain in ("rsa.example", "ed.example"):
            rcpt = "db-%s@example.org" % domain
            domains[rcpt] = domain
            self.svc.admin("submit", "--from", "db@" + domain, "--to", rcpt, "--subject", LONG_SUBJECT,
                           "--text", text, "--campaign", RELAY.lower())

        # Secure-PDF mail from a PDATA job.
        client = RawClient(self.svc.port)
        client.read_reply()
        client.cmd(b"EHLO client.example")
        job = (PDF_JOB % self.campaign[1:-1]).encode()
        self.assertTrue(client.cmd(b"PDATA %d" % len(job)).startswith(b"354"))
        client.send(job)
        self.assertTrue(client.read_reply().startswith(b"250"))
        client.close()
        domains["pdf@example.org"] = "ed.example"

        got = self.received_for(set(domains) | {"xdata@example.org"})
        xdata = [data for rcpt, data in self.sink.received() if rcpt == "xdata@example.org"]
        self.assertEqual(len(xdata), 2)
        for i, data in enumerate(xdata):
            got["xdata-%d" % i] = data
            domains["xdata-%d" % i] = "rsa.example" if b"news@rsa.example" in data else "ed.example"
        del got["xdata@example.org"]
        self.assert_signed(got, domains)
        # Both algorithms were used, and the two recipients of one record share its body hash.
        algorithms = {re.search(rb"a=([\w-]+);", d).group(1) for d in got.values()}
        self.assertEqual(algorithms, {b"rsa-sha256", b"ed25519-sha256"})
        body_hash = lambda d: re.search(rb"bh=([^;]+);", d.replace(b"\r\n\t", b"")).group(1)
        self.assertEqual(body_hash(got["smtp-ed.example-a@example.org"]),
                         body_hash(got["smtp-ed.example-b@example.org"]))

        # A byte changed after signing, in the body or in a signed header, fails both.
        altered = []
        for rcpt in ("smtp-rsa.example-0@example.org", "smtp-ed.example-0@example.org"):
            data = got[rcpt]
            for before, after in ((b"Gr\xc3\xbc\xc3\x9fe", b"Gr\xc3\xbd\xc3\x9fe"),
                                  (b"To: r0@example.org", b"To: r1@example.org")):
                self.assertEqual(data.count(before), 1)
                altered.append(data.replace(before, after))
        for data in altered:
            self.assertFalse(self.python_verifies(data), data[:300])
        self.assertEqual(self.perl_results(altered[:2]), ["fail", "fail"])

    def test_mail_of_a_domain_without_a_key_goes_unsigned_and_is_reported_once(self):
        with smtplib.SMTP("127.0.0.1", self.svc.port, timeout=60) as s:
            for n in range(3):
                s.sendmail("a@nokey.example", ["nokey-%d@example.org" % n],
                           ("From: a@nokey.example\r\nTo: x@example.org\r\nX-KOVA-Campaign: %s\r\n"
                            "Subject: unsigned %d\r\n\r\nbody\r\n" % (self.campaign, n)).encode())
        got = self.received_for({"nokey-%d@example.org" % n for n in range(3)})
        for data in got.values():
            self.assertNotIn(b"DKIM-Signature", data)
        self.assertTrue(wait_for(lambda: "nokey.example" in self.svc.sender_log(), timeout=30))
        self.assertEqual(self.svc.sender_log().count("mail from nokey.example goes out without a DKIM signature"), 1)

    def test_the_sender_refuses_to_start_with_a_key_it_cannot_use(self):
        bad = os.path.join(self.folder, "bad.pem")
        with open(bad, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
        cases = (("rsa.example s1 rsa-sha256 missing.pem\n", "line 1: the key file"),
                 ("# ok\ned.example s2 ed25519-sha256 bad.pem\n", "line 2: the key file"),
                 ("ed.example s2 rsa-sha256 s2._domainkey.ed.example.pem\n", "no RSA key"),
                 (None, "cannot be read"))
        for text, says in cases:
            table = os.path.join(self.folder, "table-%d" % len(says))
            if text is not None:
                with open(table, "w") as f:
                    f.write(text)
            conf = os.path.join(self.folder, "bad.conf")
            with open(self.svc.conf) as f:
                settings = f.read().replace("DKIM Key Table=" + self.key_table, "DKIM Key Table=" + table)
            with open(conf, "w") as f:
                f.write(settings)
            out = subprocess.run([os.path.join(BIN_DIR, "veduvudaz"), "-cid", new_campaign_id(), "-config", conf],
                                 capture_output=True, text=True, timeout=60)
            self.assertNotEqual(out.returncode, 0, text)
            self.assertIn("veduvudaz: ", out.stderr)
            self.assertIn(says, out.stderr, text)

    def test_the_service_refuses_to_start_with_a_key_table_the_sender_cannot_use(self):
        table = os.path.join(self.folder, "small.table")
        small = os.path.join(self.folder, "small.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                        "-out", small], check=True, capture_output=True, timeout=60)
        with open(table, "w") as f:
            f.write("rsa.example small rsa-sha256 small.pem\n")
        svc = KovaService(file_settings={"Sender Program": os.path.join(BIN_DIR, "veduvudaz"),
                                         "DKIM Key Table": table})
        self.addCleanup(svc.cleanup)
        with self.assertRaises(StartFailed) as failed:
            svc.start(attempts=1)
        self.assertIn("small.table line 1: the key file", str(failed.exception))
        self.assertIn("1024 bits; at least 2048", str(failed.exception))

    def test_kova_admin_makes_and_checks_keys(self):
        # The key files are the owner's alone; the private key is never printed.
        for name in os.listdir(self.folder):
            if name.endswith(".pem") and "_domainkey" in name:
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.folder, name)).st_mode), 0o600)
        self.assertNotIn("PRIVATE", self.printed)
        self.assertIn("ed.example s2 ed25519-sha256", self.printed)
        # An RSA record is longer than one TXT string holds: split into strings of 255 bytes.
        made = subprocess.run([ADMIN, "dkim", "big.example", "s9", "--bits", "4096", "--out", self.folder],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(made.returncode, 0, made.stderr)
        strings = re.findall(r'"([^"]*)"', made.stdout)
        self.assertGreater(len(strings), 1)
        self.assertTrue(all(len(s) <= 255 for s in strings))
        self.assertEqual(len(strings[0]), 255)
        self.assertTrue("".join(strings).startswith("v=DKIM1; k=rsa; p="))
        # An existing key file is never replaced.
        again = subprocess.run([ADMIN, "dkim", "big.example", "s9", "--out", self.folder],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(again.returncode, 1)
        self.assertIn("File exists", again.stderr)

        for domain, selector, status in (("rsa.example", "s1", 0), ("ED.example", "s2", 0),
                                         ("rsa.example", "s2", 1)):
            out = subprocess.run([ADMIN, "--config", self.svc.conf, "dkim", "--check", domain, selector],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(out.returncode, status, out.stdout + out.stderr)
        # A missing operand, and a domain that is no DNS name (it would name the key file).
        for bad, status in ((["dkim", "--check", "rsa.example"], 2), (["dkim", "ex/ample", "s1"], 1)):
            out = subprocess.run([ADMIN] + bad + ["--out", self.folder], capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual(out.returncode, status, bad)
        self.assertIn("must be DNS names", out.stderr)


if __name__ == "__main__":
    unittest.main()

"""Composed messages read back by Python's email package, a MIME parser written elsewhere:
compose_samples writes the golden messages and a table of generated ones with what each must
contain; every one must parse into the expected structure, every part must decode to the
original text or bytes, and every encoded word to the original text."""
import codecs
import email
import email.policy
import json
import os
import subprocess
import tempfile
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
BIN = os.environ.get("KOVA_BIN_DIR", os.path.join(HERE, "..", "..", "..", "build", "bin"))


def _thai_label(name):
    # Python knows the Thai Windows code page only as cp874, not by the label windows-874.
    return codecs.lookup("cp874") if name == "windows_874" else None


codecs.register(_thai_label)


def tree(part):
    kind = part.get_content_type()
    if part.get_content_maintype() == "multipart":
        return kind + "(" + ",".join(tree(p) for p in part.iter_parts()) + ")"
    return kind


def leaves(part):
    if part.get_content_maintype() == "multipart":
        for p in part.iter_parts():
            yield from leaves(p)
    else:
        yield part


def same_text(text):
    """Line ends as CR LF or LF and canonically equal forms (Vietnamese tone marks may
    travel as combining characters) count as the same text."""
    return unicodedata.normalize("NFC", text.replace("\r\n", "\n"))


def header_blocks(data):
    return [email.message_from_bytes(b, policy=email.policy.default).items()
            for b in data.split(b"\r\n\r\n") if b.strip()]


class ComposeParseBack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="kova-compose-")
        subprocess.run([os.path.join(BIN, "compose_samples"), cls.folder.name], check=True,
                       timeout=120)
        with open(os.path.join(cls.folder.name, "manifest.json"), encoding="utf-8") as f:
            cls.manifest = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def read(self, entry):
        with open(os.path.join(self.folder.name, entry["file"]), "rb") as f:
            return f.read()

    def test_golden_messages_are_the_committed_files(self):
        goldens = [e for e in self.manifest if e["golden"]]
        self.assertEqual(sorted(e["file"] for e in goldens),
                         sorted(n for n in os.listdir(GOLDEN) if n.endswith(".eml")))
        for entry in goldens:
            with open(os.path.join(GOLDEN, entry["file"]), "rb") as f:
                self.assertEqual(self.read(entry), f.read(), entry["name"])

    def test_every_message_parses_back(self):
        self.assertGreater(len(self.manifest), 40)
        for entry in self.manifest:
            with self.subTest(entry["name"]):
                self.check_message(entry, email.message_from_bytes(
                    self.read(entry), policy=email.policy.default))

    def check_message(self, entry, msg):
        self.assertEqual(msg.defects, [])
        self.assertEqual(tree(msg), entry["tree"])
        if "subject" in entry:
            self.assertEqual(same_text(str(msg["subject"])), same_text(entry["subject"]))
        for name in entry["forbidden_headers"]:
            self.assertNotIn(name, msg)
        for name, value in entry["extra"]:
            self.assertEqual(str(msg[name]), value)
        if entry["check_addresses"]:
            self.check_addresses(entry, msg)
        parts = list(leaves(msg))
        self.assertEqual(len(parts), len(entry["leaves"]))
        for part, expected in zip(parts, entry["leaves"]):
            self.assertEqual(part.get_content_type(), expected["type"])
            if "text" in expected:
                self.assertEqual(part.get_param("charset"), entry["charset"])
                self.assertEqual(same_text(part.get_content()), same_text(expected["text"]))
            else:
                self.check_attachment(part, expected)

    def check_addresses(self, entry, msg):
        if entry["from_name"]:
            self.assertEqual(same_text(msg["from"].addresses[0].display_name),
                             same_text(entry["from_name"]))
        for header, key in (("to", "to"), ("cc", "cc"), ("reply-to", "reply_to")):
            expected = [tuple(a) for a in entry[key]]
            if not expected:
                self.assertNotIn(header, msg)
                continue
            got = [(same_text(a.display_name), a.addr_spec) for a in msg[header].addresses]
            self.assertEqual(got, [(same_text(n), a) for n, a in expected], header)

    def check_attachment(self, part, expected):
        data = bytes.fromhex(expected["bytes"])
        self.assertEqual(same_text(part.get_filename()), same_text(expected["filename"]))
        if expected["type"] == "message/rfc822":
            inner = part.get_payload(0)
            original = email.message_from_bytes(data, policy=email.policy.default)
            self.assertEqual(inner.items(), original.items())
            self.assertEqual(inner.get_content(), original.get_content())
        elif expected["type"] == "message/delivery-status":
            self.assertEqual([b.items() for b in part.get_payload()], header_blocks(data))
        else:
            self.assertEqual(part.get_payload(decode=True), data)


if __name__ == "__main__":
    unittest.main()

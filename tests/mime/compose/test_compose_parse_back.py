"""Composed messages read back by Python's email package and by mblaze (a strict MIME reader
written in C, Debian package mblaze): compose_samples writes the golden messages, a table of
generated ones and a table of hostile descriptions with what each must contain; every one
must parse into the expected structure, every part must decode to the original text or bytes,
every encoded word and parameter to the original text, and no header line may pass 998
octets. A hostile description the composer refuses must be refused with its reason."""
import codecs
import email
import email.policy
import json
import os
import re
import shutil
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


def strict(args, path):
    """Output of an mblaze tool on one message file."""
    # A path with a slash: mblaze reads a bare name as a message sequence.
    result = subprocess.run(args + [os.path.abspath(path)], check=True, timeout=60,
                            capture_output=True, env=dict(os.environ, MBLAZE="/nonexistent"))
    return result.stdout.decode("utf-8")


STRICT_CHARSETS = {"utf-8", "us-ascii", "iso-8859-1", "iso-8859-2", "iso-8859-15"}
# mblaze keeps header fields and names in buffers of a few KB: longer ones are compared by
# Python's reading alone.
STRICT_FIELD_LIMIT = 1000


def shown(text):
    """A name as mshow prints it: control characters as their visible symbols."""
    return "".join(chr(0x2400 + ord(c)) if ord(c) < 32 else c for c in text)


def strict_mailbox(line):
    """(display name, address) of one line maddr prints: Name <addr>, "Name" <addr> or addr."""
    match = re.fullmatch(r'(.*) <([^<>]*)>', line)
    if not match:
        return ("", line)
    name = match.group(1)
    if name.startswith('"') and name.endswith('"'):
        name = re.sub(r'\\(.)', r'\1', name[1:-1])
    return (name, match.group(2))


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
            if entry["refusal"]:
                continue
            with self.subTest(entry["name"]):
                self.assertEqual(entry["composed_warnings"], entry["warnings"])
                data = self.read(entry)
                for line in data.split(b"\r\n"):
                    self.assertLessEqual(len(line), 998, line[:80])
                self.check_message(entry, email.message_from_bytes(
                    data, policy=email.policy.default))

    def test_every_message_reads_the_same_to_a_strict_reader(self):
        self.assertIsNotNone(shutil.which("maddr"), "mblaze (scripts/install-deps.sh)")
        for entry in self.manifest:
            # mblaze converts with glibc as well but drops the last character that the
            # Windows converters hold back, and knows no Microsoft names like ks_c_5601-1987:
            # its reading is compared for the charsets it reads right.
            if entry["refusal"] or entry["charset"].lower() not in STRICT_CHARSETS:
                continue
            with self.subTest(entry["name"]):
                path = os.path.join(self.folder.name, entry["file"])
                msg = email.message_from_bytes(self.read(entry), policy=email.policy.default)
                self.check_strict(entry, path, msg)

    def test_hostile_descriptions_are_refused_with_their_reason(self):
        refused = [e for e in self.manifest if e["refusal"]]
        self.assertGreater(len(refused), 10)
        for entry in refused:
            with self.subTest(entry["name"]):
                self.assertEqual(entry["errors"][:1], [entry["refusal"]])

    def check_strict(self, entry, path, msg):
        raw = {}
        for name, value in msg.raw_items():
            raw[name.lower()] = max(raw.get(name.lower(), 0), len(value))

        def fits(name):
            return raw.get(name.lower(), 0) <= STRICT_FIELD_LIMIT

        if "subject" in entry and fits("subject"):
            subject = strict(["mhdr", "-d", "-h", "subject"], path)
            self.assertEqual(same_text(subject.rstrip("\n")), same_text(entry["subject"]))
        for name, value in entry["extra"]:
            if fits(name):
                self.assertEqual(strict(["mhdr", "-h", name], path).rstrip("\n"), value)
        if entry["check_addresses"]:
            for header, key in (("from", None), ("to", "to"), ("cc", "cc"),
                                ("reply-to", "reply_to")):
                if key is None:
                    expected = [(entry["from_name"], entry["from_addr"])]
                else:
                    expected = [tuple(a) for a in entry[key]]
                if not expected or header not in msg or not fits(header):
                    continue
                lines = strict(["maddr", "-h", header], path).split("\n")[:-1]
                got = [strict_mailbox(line) for line in lines]
                self.assertEqual([(same_text(n), a) for n, a in got],
                                 [(same_text(n), a) for n, a in expected], header)
        # File names as mshow lists them: a Content-Disposition's filename, or without that
        # header the Content-Type's name; long ones are Python's alone to compare.
        named = []
        for part, expected in zip(leaves(msg), entry["leaves"]):
            if "filename" not in expected:
                continue
            header = "content-disposition" if "content-disposition" in part else "content-type"
            param = "filename" if header == "content-disposition" else "name"
            if part.get_param(param, header=header) is not None:
                named.append(expected["filename"])
        listed = [m.group(1) for m in re.finditer(r' name="(.*)"$',
                                                   strict(["mshow", "-t"], path), re.M)]
        self.assertEqual(len(listed), len(named))
        for got, want in zip(listed, named):
            if len(want) <= STRICT_FIELD_LIMIT // 10:
                self.assertEqual(same_text(got), same_text(shown(want)))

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

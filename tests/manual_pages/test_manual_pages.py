"""The manual pages qormail(1) and qormailer(1): mandoc's lint finds nothing, every option that
`qormail --help` lists and every host option `--show-options` knows is on the page, and so is
every assignment option and directive of the module's tables, every host option of the
README's tables and every environment variable each program reads; and the
examples run as written (the SMTP account of the last one kept in a configuration file that
points at aiosmtpd on loopback; the default road stores into a scratch outbox)."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from loopback_smtpd import LoopbackSmtpd  # noqa: E402

ROOT = os.environ.get("QORROOT") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "native"))
SOURCE = os.environ.get("QOR_SOURCE_ROOT") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
PAGES = {name: os.path.join(SOURCE, "man", name + ".1") for name in ("qormail", "qormailer")}
RUN_SECONDS = 30

# roff escapes the pages use, as the reader sees them.
ESCAPES = [("\\(aq", "'"), ("\\(dq", '"'), ("\\-", "-"), ("\\e", "\\"), ("\\&", "")]


def page_text(name):
    with open(PAGES[name]) as f:
        return f.read()


def plain(roff):
    for escape, text in ESCAPES:
        roff = roff.replace(escape, text)
    return roff


def examples(name):
    """The example blocks (.EX to .EE) of the EXAMPLES section, as shell text."""
    section = page_text(name).split(".SH EXAMPLES", 1)[1].split("\n.SH ", 1)[0]
    return [plain(block) for block in re.findall(r"^\.EX\n(.*?)^\.EE$", section, re.S | re.M)]


class Lint(unittest.TestCase):
    @unittest.skipUnless(shutil.which("mandoc"), "mandoc is not installed")
    def test_mandoc_finds_nothing(self):
        for name, path in PAGES.items():
            with self.subTest(name):
                result = subprocess.run(["mandoc", "-T", "lint", path], capture_output=True,
                                        text=True, timeout=RUN_SECONDS)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stdout + result.stderr, "")


class Coverage(unittest.TestCase):
    def test_every_option_of_the_help_and_every_host_option(self):
        qormail = os.path.join(ROOT, "bin", "qormail")
        text = plain(page_text("qormail")).replace("\\fB", "").replace("\\fR", "")
        help_text = subprocess.run([qormail, "--help"], capture_output=True, text=True,
                                   timeout=RUN_SECONDS).stdout
        options = set(re.findall(r"^\s+(-[-a-z]+)", help_text, re.M))
        options |= set(re.findall(r"^\s+-[-a-z]+, (--?[-a-z]+)", help_text, re.M))
        shown = subprocess.run([qormail, "--show-options"], capture_output=True, text=True,
                               env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                                    "QORMAIL_SYSTEM_CONFIG": ""}, timeout=RUN_SECONDS).stdout
        host_options = set(re.findall(r"^([A-Z_0-9]+) = ", shown, re.M))
        self.assertIn("--trace", options)
        self.assertIn("EMAILHOST", host_options)
        for word in sorted(options | host_options):
            with self.subTest(word):
                self.assertRegex(text, r"(^|[\s,(\[])" + re.escape(word) + r"\b")


def source_text(*patterns):
    text = ""
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(SOURCE, pattern))):
            with open(path) as f:
                text += f.read()
    return text


def page_words(name):
    """The page as the reader sees it, without font changes."""
    return re.sub(r"\\f[BIRP]", "", plain(page_text(name)))


class SourcesOnThePages(unittest.TestCase):
    """What the programs accept, read from where it is defined, is on their pages: the module's
    assignment options and directives (its keyword tables), the host options of the README's
    tables, and the environment variables each program reads."""

    def assert_on_page(self, name, words):
        text = page_words(name)
        for word in sorted(words):
            with self.subTest(page=name, word=word):
                found = re.search(r"(^|[\s,(\[$])" + re.escape(word) + r"(?![A-Z0-9_])", text)
                self.assertTrue(found, "{} is not on {}(1)".format(word, name))

    def test_assignment_options_and_directives_of_the_module(self):
        tables = source_text("module/access/tables.cpp")
        keywords = set(re.findall(r'^\s+\{"([^"]+)", KIND_', tables, re.M))
        directives = {k for k in keywords if k.startswith("!EM_")}
        self.assertIn("!EM_SEND", directives)
        self.assertIn("SUBJECT", keywords - directives)
        self.assert_on_page("qormail", {k + "!" for k in directives} | (keywords - directives))

    def test_host_options_of_the_readme(self):
        readme = source_text("README.md")
        names = set()
        for row in re.findall(r"^\| *(`[^|]*)\|", readme, re.M):
            names |= set(re.findall(r"`([A-Z][A-Z0-9_]+)`", row))
        self.assertIn("EMAILPWCOMMAND", names)
        self.assertIn("EMAILTLSFINGERPRINT", names)
        self.assert_on_page("qormail", names)

    def test_environment_variables_the_programs_read(self):
        read = r'(?:getenv|environment|environment_value)\("([A-Z][A-Z0-9_]+)"\)|"(QOR[A-Z0-9_]+)"'
        for name, sources in [("qormail", "tools/qormail/*.cpp"),
                              ("qormailer", "tools/qormailer/*.cpp")]:
            found = {a or b for a, b in re.findall(read, source_text(sources))} - {"QOR_"}
            self.assertIn("QORROOT", found)
            self.assert_on_page(name, found)


class Examples(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qormail-examples-")
        for name, data in [("note.txt", b"The figures.\n"), ("report.txt", b"All well.\n"),
                           ("report.pdf", b"%PDF-1.4\n"), ("data.csv", b"a,b\n1,2\n")]:
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        self.outbox = os.path.join(self.folder, "outbox")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_shell(self, script, home):
        env = {"PATH": "{}:{}:/usr/bin:/bin".format(os.path.join(ROOT, "bin"),
                                                    os.path.join(ROOT, "utilities", "bin")),
               "HOME": home, "QORMAILER_OUTBOX": self.outbox, "QORMAIL_SYSTEM_CONFIG": ""}
        return subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", script], cwd=self.folder,
                              capture_output=True, text=True, env=env, timeout=RUN_SECONDS)

    def stored(self):
        new = os.path.join(self.outbox, "new")
        return len(os.listdir(new)) if os.path.isdir(new) else 0

    def test_default_road_examples(self):
        blocks = [b for b in examples("qormail") + examples("qormailer")
                  if "EMAILHOST" not in b and " -a " not in b]
        self.assertGreaterEqual(len(blocks), 3)
        for block in blocks:
            with self.subTest(block.splitlines()[0]):
                before = self.stored()
                result = self.run_shell(block, self.folder)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertGreater(self.stored(), before, result.stderr)

    def test_account_example_with_a_file_pointing_at_loopback(self):
        block = [b for b in examples("qormail") if " -a work" in b]
        self.assertEqual(len(block), 1)
        config = os.path.join(self.folder, ".config", "qormail")
        os.makedirs(config)
        with LoopbackSmtpd() as server:
            with open(os.path.join(config, "config"), "w") as f:
                f.write("[work]\nEMAILSYS = SMTP\nEMAILHOST = 127.0.0.1\n"
                        "EMAILPORT = {}\n".format(server.port))
            result = self.run_shell(block[0], self.folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(server.recipients, [["you@example.com"]])
        self.assertIn("EMAILPORT = {}".format(server.port), result.stdout)


if __name__ == "__main__":
    unittest.main()

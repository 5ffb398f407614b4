"""The installed program, used as a user would: the Debian package made by cpack (its name,
its files under /usr, its dependencies, lintian's verdict), unpacked with dpkg-deb -x into a
scratch root and run from another folder with no QORROOT, sending through the SMTP account of
a configuration file to aiosmtpd on loopback, over STARTTLS (the TLS plug-in found in the
root) and, with no configuration, into the user's own outbox; and `cmake --install` under a
prefix with DESTDIR, which lays out the same root. Both are made under an umask of 077 and
must still leave every folder open to every user. And the build's own programs and
libraries as the dynamic loader sees them: OpenSSL only in the TLS plug-in, and no search
path that names the current folder."""
import email
import email.policy
import glob
import os
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from loopback_smtpd import LoopbackSmtpd  # noqa: E402

BUILD = os.environ.get("QOR_BUILD_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "native"))
CMAKE = os.environ.get("QOR_CMAKE") or shutil.which("cmake")
CPACK = os.environ.get("QOR_CPACK") or shutil.which("cpack")
RUN_SECONDS = 120
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")

PACKAGE_FILES = [
    "usr/bin/qormail",
    "usr/lib/qormail/lib/libqorvmail.so",
    "usr/lib/qormail/lib/libqorhost.so",
    "usr/lib/qormail/lib/libqortls.so",
    "usr/lib/qormail/utilities/bin/qormailer",
    "usr/share/man/man1/qormail.1.gz",
    "usr/share/man/man1/qormailer.1.gz",
    "usr/share/doc/qormail/copyright",
]


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=RUN_SECONDS, **kwargs)


def private_umask():
    """Runs in the child before the program: the umask of an installer who keeps new files to
    itself, under which every folder of the install must still be open to every user."""
    os.umask(0o077)


def user_environment(home, **extra):
    """A user's environment with nothing of the checkout in it: no QORROOT, no QOR_ options."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8",
           "XDG_DATA_HOME": os.path.join(home, "data"), "QORMAIL_SYSTEM_CONFIG": ""}
    env.update(extra)
    return env


def write_config(home, text, mode=0o600):
    folder = os.path.join(home, ".config", "qormail")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "config")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def outbox_files(home):
    new = os.path.join(home, "data", "qormail", "outbox", "new")
    return [os.path.join(new, n) for n in os.listdir(new)] if os.path.isdir(new) else []


def dynamic_section(path):
    """readelf's view of a file's dynamic section: (needed libraries, search path entries)."""
    text = run(["readelf", "-d", path]).stdout
    needed, search = [], []
    for line in text.splitlines():
        if "(NEEDED)" in line:
            needed.append(line.split("[", 1)[1].rstrip("]"))
        elif "(RUNPATH)" in line or "(RPATH)" in line:
            search += line.split("[", 1)[1].rstrip("]").split(":")
    return needed, search


def have_module(name):
    return run(["/usr/bin/python3", "-c", "import " + name]).returncode == 0


def files_under(root):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return found


class InstalledRoot:
    """Checks shared by every way of installing: a message sent through the configuration
    file's account, and one stored in the user's own outbox, from another folder."""

    def check_sends_through_account(self, qormail, scratch):
        home = os.path.join(scratch, "home-smtp")
        with LoopbackSmtpd() as server:
            write_config(home, "# test account\n[default]\nEMAILHOST = 192.0.2.1\n"
                               "[test]\nEMAILSYS = SMTP\nEMAILHOST = 127.0.0.1\n"
                               "EMAILPORT = {}\n".format(server.port))
            result = run([qormail, "-a", "test", "you@example.com", "subject=Installed"],
                         input="Hello from the installed program.\n", cwd="/",
                         env=user_environment(home))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(server.messages), 1, result.stderr)
            _, recipients, data = server.messages[0]
            self.assertEqual(recipients, ["you@example.com"])
            message = email.message_from_bytes(data, policy=email.policy.default)
            self.assertEqual(message["Subject"], "Installed")
            self.assertEqual(message.get_content().replace("\r\n", "\n").rstrip("\n"),
                             "Hello from the installed program.")

    def check_finds_its_root(self, qormail, root):
        result = run([qormail, "--show-options"], cwd="/", env=user_environment("/nonexistent"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("# root: " + os.path.join(root, "lib", "qormail") + "\n", result.stdout)

    def check_default_road_uses_user_outbox(self, qormail, root):
        home = tempfile.mkdtemp(prefix="home-mailer-", dir=os.path.dirname(root))
        result = run([qormail, "you@example.com", "subject=Stored"], input="Kept.\n",
                     cwd="/", env=user_environment(home))
        self.assertEqual(result.returncode, 0, result.stderr)
        stored = outbox_files(home)
        self.assertEqual(len(stored), 1, result.stderr)
        with open(stored[0], "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.default)
        self.assertEqual(message["Subject"], "Stored")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(stored[0])).st_mode), 0o700)
        self.assertFalse([p for p in files_under(root) if "outbox" in p],
                         "the installed root holds an outbox")


@unittest.skipUnless(CPACK and shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"),
                     "cpack, dpkg-deb or dpkg-shlibdeps (dpkg-dev) is not installed")
class DebianPackage(unittest.TestCase, InstalledRoot):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qormail-package-")
        result = run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                      "-B", os.path.join(cls.scratch, "out")], preexec_fn=private_umask)
        if result.returncode != 0:
            raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
        cls.packages = glob.glob(os.path.join(cls.scratch, "out", "*.deb"))
        cls.root = os.path.join(cls.scratch, "root")
        if len(cls.packages) == 1:
            subprocess.run(["dpkg-deb", "-x", cls.packages[0], cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.packages[0], name]).stdout.strip()

    def test_name_files_and_dependencies(self):
        self.assertEqual(len(self.packages), 1, self.packages)
        name = "qormail_{}_{}.deb".format(self.field("Version"), self.field("Architecture"))
        self.assertEqual(os.path.basename(self.packages[0]), name)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(self.field("Architecture"), arch)
        listed = run(["dpkg-deb", "-c", self.packages[0]]).stdout
        paths = [line.split()[5].lstrip("./") for line in listed.splitlines()]
        for wanted in PACKAGE_FILES:
            self.assertIn(wanted, paths)
        self.assertEqual([p for p in paths if p and not p.startswith("usr")], [])
        folders = [line.split()[::5] for line in listed.splitlines() if line.startswith("d")]
        self.assertEqual([f for f in folders if f[0] != "drwxr-xr-x"], [])
        depends = self.field("Depends")
        self.assertIn("libc6", depends)
        # OpenSSL comes in through the TLS plug-in alone, and the package depends on it.
        plugin, _ = dynamic_section(os.path.join(self.root, "usr/lib/qormail/lib/libqortls.so"))
        self.assertIn("libssl.so.3", plugin)
        self.assertIn("libssl3", depends)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error(self):
        result = run(["lintian", "--no-tag-display-limit", self.packages[0]])
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], result.stdout)

    def test_unpacked_program_sends_through_the_account(self):
        self.check_sends_through_account(os.path.join(self.root, "usr/bin/qormail"), self.scratch)

    @unittest.skipUnless(have_module("cryptography"), "python3-cryptography is not installed")
    def test_unpacked_program_sends_over_starttls(self):
        certs = os.path.join(self.scratch, "certs")
        made = run(["/usr/bin/python3", os.path.join(SUPPORT, "make_certificates.py"), certs])
        self.assertEqual(made.returncode, 0, made.stderr)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "server.pem"),
                                os.path.join(certs, "server.key"))
        with LoopbackSmtpd(tls_context=context, require_starttls=True) as server:
            result = run([os.path.join(self.root, "usr/bin/qormail"), "--trace",
                          "-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=localhost",
                          "-o", "EMAILPORT={}".format(server.port), "-o", "EMAILTLS=STARTTLS",
                          "-o", "EMAILCAFILE=" + os.path.join(certs, "ca.pem"),
                          "you@example.com", "subject=Over TLS"],
                         input="Sent over TLS.\n", cwd="/", env=user_environment("/nonexistent"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(result.stderr, r"\nTLS: TLSv1\.[23], [^\n]*, verified\n")
            self.assertEqual(len(server.messages), 1, result.stderr)
            message = email.message_from_bytes(server.messages[0][2], policy=email.policy.default)
            self.assertEqual(message["Subject"], "Over TLS")

    def test_unpacked_program_finds_its_root(self):
        self.check_finds_its_root(os.path.join(self.root, "usr/bin/qormail"),
                                  os.path.join(self.root, "usr"))

    def test_unpacked_program_stores_in_the_users_outbox(self):
        self.check_default_road_uses_user_outbox(os.path.join(self.root, "usr/bin/qormail"),
                                                 self.root)


@unittest.skipUnless(CMAKE, "cmake is not installed")
class CmakeInstall(unittest.TestCase, InstalledRoot):
    def test_prefix_and_destdir(self):
        with tempfile.TemporaryDirectory(prefix="qormail-install-") as scratch:
            destdir = os.path.join(scratch, "dest")
            result = run([CMAKE, "--install", BUILD, "--prefix", "/opt/qor"],
                         env=dict(os.environ, DESTDIR=destdir), preexec_fn=private_umask)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            for folder, _, _ in os.walk(destdir):
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755, folder)
            prefix = os.path.join(destdir, "opt", "qor")
            for wanted in PACKAGE_FILES:
                self.assertTrue(os.path.exists(os.path.join(prefix, wanted[len("usr/"):])), wanted)
            qormail = os.path.join(prefix, "bin", "qormail")
            self.check_finds_its_root(qormail, prefix)
            self.check_default_road_uses_user_outbox(qormail, prefix)
            self.check_sends_through_account(qormail, scratch)


@unittest.skipUnless(shutil.which("readelf"), "readelf (binutils) is not installed")
class BuildRoot(unittest.TestCase):
    def test_only_the_tls_plugin_links_openssl_and_no_search_path_is_empty(self):
        elf = []
        for folder in ("bin", "lib", "utilities/bin", "tests"):
            for path in filter(os.path.isfile, glob.glob(os.path.join(BUILD, folder, "*"))):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        elf.append(path)
        self.assertIn(os.path.join(BUILD, "lib", "libqortls.so"), elf)
        for path in elf:
            needed, search = dynamic_section(path)
            with self.subTest(file=os.path.relpath(path, BUILD)):
                # An empty entry makes the dynamic loader look in the current folder.
                self.assertNotIn("", search)
                if os.path.basename(path) in ("qormail", "libqorhost.so"):
                    self.assertEqual([n for n in needed if n.startswith(("libssl", "libcrypto"))],
                                     [])


if __name__ == "__main__":
    unittest.main()

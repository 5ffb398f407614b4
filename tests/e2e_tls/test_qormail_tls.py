"""qormail over TLS against aiosmtpd on loopback: port 587-style STARTTLS (the server requires
it before any mail command) and 465-style implicit TLS, each delivering a message that Python's
email package reads back intact, with the handshake shown by --trace and the server's name sent
in the TLS hello; the failures a user meets: a certificate no trusted CA vouches for, a server
that does not offer STARTTLS, and the warning of EMAILTLSVERIFY=NO; the port each mode chooses
when EMAILPORT is not set; and a root without the TLS plug-in, whose start of TLS fails with the
reason naming the files looked for."""
import email
import email.policy
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
ROOT = os.environ.get("QORROOT") or os.path.abspath(os.path.join(HERE, "..", "..", "build", "native"))
QORMAIL = os.path.join(ROOT, "bin", "qormail")
PYTHON = "/usr/bin/python3"
RUN_SECONDS = 60
BODY = "Über TLS: first line.\n.a line that starts with a period\nlast line\n".encode("utf-8")


def have(module):
    return subprocess.run([PYTHON, "-c", "import " + module], capture_output=True).returncode == 0


class Capture:
    """capture_smtpd.py serving on a free port; stopped (by its PID) when the test is done."""

    def __init__(self, directory, *arguments):
        self.directory = directory
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(SUPPORT, "capture_smtpd.py"), "serve", directory,
             "--lifetime", "120"] + list(arguments),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("the capturing server did not start: " + line)
        self.port = int(line.split()[1])

    def messages(self, count, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            names = sorted(n for n in os.listdir(self.directory) if n.endswith(".eml"))
            if len(names) >= count:
                break
            time.sleep(0.05)
        found = []
        for name in sorted(n for n in os.listdir(self.directory) if n.endswith(".eml")):
            with open(os.path.join(self.directory, name), "rb") as f:
                found.append(email.message_from_binary_file(f, policy=email.policy.default))
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()


@unittest.skipUnless(have("aiosmtpd") and have("cryptography"),
                     "python3-aiosmtpd and python3-cryptography are needed")
class QormailOverTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.holder = tempfile.TemporaryDirectory(prefix="qor-tls-")
        cls.certs = os.path.join(cls.holder.name, "certs")
        done = subprocess.run([PYTHON, os.path.join(SUPPORT, "make_certificates.py"), cls.certs],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(done.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.holder.cleanup()

    def serve(self, mode, stem="server"):
        directory = tempfile.mkdtemp(dir=self.holder.name)
        server = Capture(directory, "--tls", mode, "--cert", os.path.join(self.certs, stem + ".pem"),
                         "--key", os.path.join(self.certs, stem + ".key"))
        self.addCleanup(server.stop)
        return server

    def qormail(self, port, *options, subject="Over TLS", program=QORMAIL, root=ROOT):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QOR_")}
        env["QORROOT"] = root
        command = [program, "--trace", "-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=localhost",
                   "-o", "EMAILPORT=%d" % port]
        for option in options:
            command += ["-o", option]
        command += ["you@example.com", "from=me@example.com", "subject=" + subject]
        return subprocess.run(command, input=BODY, capture_output=True, env=env,
                              timeout=RUN_SECONDS)

    def test_delivers_with_starttls_and_with_implicit_tls(self):
        for mode, option in (("starttls", "EMAILTLS=STARTTLS"), ("implicit", "EMAILTLS=SSL")):
            with self.subTest(mode=mode):
                server = self.serve(mode)
                ca = "EMAILCAFILE=" + os.path.join(self.certs, "ca.pem")
                done = self.qormail(server.port, option, ca, subject="Über " + mode)
                trace = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, trace)
                self.assertRegex(trace, r"(^|\n)TLS: TLSv1\.[23], [A-Z0-9_-]+, CN=localhost, verified\n")
                if mode == "starttls":
                    self.assertRegex(trace, r"C: EHLO [^\n]+\n(S: [^\n]+\n)+C: STARTTLS\n"
                                            r"S: 220[^\n]*\nTLS: [^\n]+\nC: EHLO ")
                else:
                    self.assertNotIn("STARTTLS", trace)
                # The name connected to; the implicit server's own start-up probe sends none.
                with open(os.path.join(server.directory, "sni.log")) as f:
                    names = [name for name in f.read().split("\n")[:-1] if name != "-"]
                self.assertEqual(names, ["localhost"])
                [message] = server.messages(1)
                self.assertEqual(message["subject"], "Über " + mode)
                self.assertEqual([a.addr_spec for a in message["to"].addresses], ["you@example.com"])
                self.assertEqual(message.get_body(("plain",)).get_content(), BODY.decode("utf-8"))

    def test_refusals_a_user_meets(self):
        ca = "EMAILCAFILE=" + os.path.join(self.certs, "ca.pem")
        cases = [
            ("no CA vouches for it", "starttls", "server", ["EMAILTLS=STARTTLS"],
             "unable to get local issuer certificate"),
            ("expired", "implicit", "expired", ["EMAILTLS=IMPLICIT", ca], "certificate has expired"),
            ("wrong name", "starttls", "wrong-name", ["EMAILTLS=STARTTLS", ca], "mismatch"),
            ("plain server for implicit TLS", None, None, ["EMAILTLS=SSL", ca], "TLS"),
            ("STARTTLS not offered", None, None, ["EMAILTLS=STARTTLS", ca],
             "does not offer STARTTLS"),
        ]
        for name, mode, stem, options, reason in cases:
            with self.subTest(case=name):
                if mode is None:
                    directory = tempfile.mkdtemp(dir=self.holder.name)
                    server = Capture(directory)
                    self.addCleanup(server.stop)
                else:
                    server = self.serve(mode, stem)
                done = self.qormail(server.port, *options)
                trace = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, trace)
                self.assertIn(reason, trace)
                self.assertNotIn("C: MAIL", trace)
                self.assertEqual(server.messages(0, seconds=0), [])

    def test_without_emailport_the_mode_chooses_the_port(self):
        # Nothing listens on a loopback address of the test's own: the refused connection names
        # the port tried.
        address = "127.77.0.1"
        env = {k: v for k, v in os.environ.items() if not k.startswith("QOR_")}
        env["QORROOT"] = ROOT
        for mode, port in (("STARTTLS", 587), ("SSL", 465), ("NONE", 25)):
            with self.subTest(mode=mode):
                with socket.socket() as probe:
                    probe.settimeout(2)
                    if probe.connect_ex((address, port)) == 0:
                        self.skipTest("a server listens on port %d" % port)
                done = subprocess.run(
                    [QORMAIL, "-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=" + address,
                     "-o", "EMAILTLS=" + mode, "you@example.com"],
                    input=BODY, capture_output=True, env=env, timeout=RUN_SECONDS)
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, stderr)
                self.assertIn("%s port %d: Connection refused" % (address, port), stderr)

    def test_verify_off_delivers_and_warns(self):
        server = self.serve("starttls", "self-signed")
        done = self.qormail(server.port, "EMAILTLS=STARTTLS", "EMAILTLSVERIFY=NO")
        trace = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, trace)
        self.assertIn("EMAILTLSVERIFY=NO: the certificate of localhost is not checked", trace)
        self.assertIn(", NOT verified\n", trace)
        self.assertEqual(len(server.messages(1)), 1)

    def test_a_root_without_a_trusted_tls_plugin_refuses_with_the_reason(self):
        # The program and the module copied into a root of their own: the plug-in is looked
        # for in $QORROOT/lib and beside the program (bin/, ../lib). It is missing there, or
        # it is a file that any user could have replaced.
        plugin = os.path.join(ROOT, "lib", "libqortls.so")
        for name, mode, reason in (
                ("missing", None, "{lib}/libqortls.so: No such file or directory"),
                ("writable by others", 0o666, "{lib}/libqortls.so is not trusted: "
                                              "{lib}/libqortls.so: other users may write to it")):
            with self.subTest(case=name):
                bare = os.path.realpath(tempfile.mkdtemp(dir=self.holder.name))
                lib = os.path.join(bare, "lib")
                module = os.path.join(ROOT, "lib", "libqorvmail.so")
                for folder, source in (("bin", QORMAIL), ("lib", module)):
                    os.makedirs(os.path.join(bare, folder))
                    shutil.copy2(source, os.path.join(bare, folder))
                if mode is not None:
                    shutil.copy2(plugin, lib)
                    os.chmod(os.path.join(lib, "libqortls.so"), mode)
                server = self.serve("starttls")
                done = self.qormail(server.port, "EMAILTLS=STARTTLS",
                                    "EMAILCAFILE=" + os.path.join(self.certs, "ca.pem"),
                                    program=os.path.join(bare, "bin", "qormail"), root=bare)
                trace = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, trace)
                self.assertIn("the TLS plug-in libqortls.so cannot be loaded: " +
                              reason.format(lib=lib) + "; " + bare +
                              "/bin/libqortls.so: No such file or directory", trace)
                self.assertNotIn("C: MAIL", trace)
                self.assertEqual(server.messages(0, seconds=0), [])

if __name__ == "__main__":
    unittest.main()

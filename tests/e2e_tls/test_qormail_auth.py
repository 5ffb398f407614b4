"""qormail logging in to aiosmtpd on loopback, which requires AUTH (PLAIN and LOGIN, checked by
its authenticator) over TLS: the submission of port 587 (STARTTLS required, the password in
emailpw=) and of port 465 (implicit TLS, AUTH LOGIN, the password from ~/.netrc), each message
read back with Python's email package; a password given with -o, used with a warning, and from
QOR_EMAILPW, used without; the refusals a user meets (a wrong password, a netrc file
others can read, AUTH over a connection without TLS); and the secret kept out of everything a
user or another user can see: a whole traced AUTH delivery whose password comes from a command,
with standard error, what the server stored and every process's command line searched for the
password and its base64 forms."""
import base64
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_qormail_tls import PYTHON, QORMAIL, ROOT, RUN_SECONDS, SUPPORT, Capture, have

BODY = "Logged in: first line.\nlast line\n".encode("utf-8")
LOGIN = "user"
SECRET = "s3cret-Pa55word"

# A password command that records the command line of every process of the machine while it
# runs (qormail's among them), then prints the password.
RECORDING_PASSWORD_COMMAND = """#!/bin/sh
ps -eo args > "$1"
printf '%s\\n' "$2"
"""


def secret_forms():
    """The password as it could leak: itself and every base64 text a login sends with it."""
    forms = [SECRET, base64.b64encode(SECRET.encode()).decode()]
    plain = ("\0%s\0%s" % (LOGIN, SECRET)).encode()
    forms.append(base64.b64encode(plain).decode())
    return forms


@unittest.skipUnless(have("aiosmtpd") and have("cryptography"),
                     "python3-aiosmtpd and python3-cryptography are needed")
class QormailLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["CAPTURE_SMTPD_PASSWORD"] = SECRET  # for the servers this test starts
        cls.holder = tempfile.TemporaryDirectory(prefix="qor-auth-")
        cls.certs = os.path.join(cls.holder.name, "certs")
        done = subprocess.run([PYTHON, os.path.join(SUPPORT, "make_certificates.py"), cls.certs],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(done.stderr)
        cls.ca = os.path.join(cls.certs, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        cls.holder.cleanup()

    def serve(self, mode):
        directory = tempfile.mkdtemp(dir=self.holder.name)
        arguments = ["--auth", LOGIN]  # the password in CAPTURE_SMTPD_PASSWORD
        if mode is not None:
            arguments += ["--tls", mode, "--cert", os.path.join(self.certs, "server.pem"),
                          "--key", os.path.join(self.certs, "server.key")]
        server = Capture(directory, *arguments)
        self.addCleanup(server.stop)
        return server

    def home(self, netrc=None, mode=0o600):
        home = tempfile.mkdtemp(dir=self.holder.name)
        if netrc is not None:
            path = os.path.join(home, ".netrc")
            with open(path, "w") as f:
                f.write(netrc)
            os.chmod(path, mode)
        return home

    def run_qormail(self, arguments, home, **environment):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QOR_") and k != "CAPTURE_SMTPD_PASSWORD"}
        env.update(QORROOT=ROOT, HOME=home, **environment)
        return subprocess.run([QORMAIL] + arguments, input=BODY, capture_output=True, env=env,
                              timeout=RUN_SECONDS)

    def logins(self, server):
        path = os.path.join(server.directory, "auth.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().split("\n")[:-1]

    def test_submission_with_starttls_and_the_password_given(self):
        server = self.serve("starttls")
        done = self.run_qormail(
            ["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=localhost", "-o", "EMAILPORT=%d" % server.port,
             "-o", "EMAILTLS=STARTTLS", "-o", "EMAILCAFILE=" + self.ca, "you@example.com",
             "emailid=" + LOGIN, "emailpw=" + SECRET], self.home())
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        self.assertEqual(self.logins(server), ["PLAIN user ok"])
        [message] = server.messages(1)
        self.assertEqual([a.addr_spec for a in message["to"].addresses], ["you@example.com"])
        self.assertEqual(message.get_body(("plain",)).get_content(), BODY.decode("utf-8"))

    def test_implicit_tls_with_login_and_the_password_from_netrc(self):
        server = self.serve("implicit")
        home = self.home("machine localhost login %s password %s\n" % (LOGIN, SECRET))
        done = self.run_qormail(
            ["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=localhost", "-o", "EMAILPORT=%d" % server.port,
             "-o", "EMAILTLS=SSL", "-o", "EMAILAUTH=LOGIN", "-o", "EMAILCAFILE=" + self.ca,
             "you@example.com", "emailid=" + LOGIN, "subject=From netrc"], home)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        self.assertEqual(self.logins(server), ["LOGIN user ok"])
        [message] = server.messages(1)
        self.assertEqual(message["subject"], "From netrc")

    def test_a_password_on_the_command_line_warns_and_one_from_the_environment_does_not(self):
        visible = "can be read by other users in the process list"
        for name, options, assignment, environment, warning in (
                ("-o EMAILPW", ["-o", "EMAILPW=" + SECRET], [], {},
                 "EMAILPW given with -o " + visible),
                ("emailpw=", [], ["emailpw=" + SECRET], {},
                 "emailpw= on the command line " + visible),
                ("QOR_EMAILPW", [], [], {"QOR_EMAILPW": SECRET}, None)):
            with self.subTest(source=name):
                server = self.serve("starttls")
                done = self.run_qormail(
                    ["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=localhost",
                     "-o", "EMAILPORT=%d" % server.port, "-o", "EMAILTLS=STARTTLS",
                     "-o", "EMAILCAFILE=" + self.ca] + options +
                    ["you@example.com", "emailid=" + LOGIN] + assignment,
                    self.home(), **environment)
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, stderr)
                self.assertEqual(self.logins(server), ["PLAIN user ok"])
                if warning:
                    self.assertIn(warning, stderr)
                else:
                    self.assertNotIn(visible, stderr)
                self.assertNotIn(SECRET, stderr)
                self.assertEqual(len(server.messages(1)), 1)

    def test_refusals_a_user_meets(self):
        netrc = "machine localhost login %s password %s\n" % (LOGIN, SECRET)
        cases = [
            ("wrong password", "starttls", ["-o", "EMAILTLS=STARTTLS", "emailpw=wrong"], None,
             "535 5.7.8 Authentication credentials invalid", ["PLAIN user refused"]),
            ("netrc others can read", "implicit", ["-o", "EMAILTLS=SSL", "-o", "EMAILAUTH=LOGIN"],
             0o644, "chmod 600", []),
            ("no TLS", None, ["-o", "EMAILAUTH=PLAIN", "emailpw=" + SECRET], None,
             "without TLS", []),
        ]
        for name, mode, options, netrc_mode, reason, logins in cases:
            with self.subTest(case=name):
                server = self.serve(mode)
                home = self.home(netrc if netrc_mode is not None else None, netrc_mode or 0o600)
                arguments = ["-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=localhost",
                             "-o", "EMAILPORT=%d" % server.port, "-o", "EMAILCAFILE=" + self.ca]
                arguments += [o for o in options if not o.startswith("emailpw=")]
                arguments += ["you@example.com", "emailid=" + LOGIN]
                arguments += [o for o in options if o.startswith("emailpw=")]
                done = self.run_qormail(arguments, home)
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, stderr)
                self.assertIn("RC_AUTHFAIL", stderr)
                self.assertIn(reason, stderr)
                self.assertNotIn(SECRET, stderr)
                self.assertEqual(self.logins(server), logins)
                self.assertEqual(server.messages(0, seconds=0), [])

    def test_the_secret_reaches_no_trace_log_stored_file_or_command_line(self):
        folder = tempfile.mkdtemp(dir=self.holder.name)
        command = os.path.join(folder, "password-command")
        with open(command, "w") as f:
            f.write(RECORDING_PASSWORD_COMMAND)
        os.chmod(command, 0o700)
        for mechanism in ("PLAIN", "LOGIN"):
            with self.subTest(mechanism=mechanism):
                server = self.serve("starttls")
                processes = os.path.join(folder, "processes-" + mechanism)
                # The secret is an argument of the command as configured, not of any process
                # qormail starts with it in view: the configured text is the user's own.
                pwcommand = "%s %s %s" % (command, processes, "@SECRET@")
                done = self.run_qormail(
                    ["--trace", "-o", "EMAILSYS=SMTP", "-o", "EMAILHOST=localhost",
                     "-o", "EMAILPORT=%d" % server.port, "-o", "EMAILTLS=STARTTLS",
                     "-o", "EMAILCAFILE=" + self.ca, "-o", "EMAILAUTH=" + mechanism,
                     "you@example.com", "emailid=" + LOGIN, "subject=Secret kept"],
                    self.home(), QOR_EMAILPWCOMMAND=pwcommand.replace("@SECRET@", SECRET))
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, stderr)
                self.assertEqual(self.logins(server), [mechanism + " user ok"])
                self.assertIn("C: AUTH %s" % mechanism, stderr)
                self.assertIn("********", stderr)
                [message] = server.messages(1)
                stored = ""
                for name in os.listdir(server.directory):
                    with open(os.path.join(server.directory, name), "rb") as f:
                        stored += f.read().decode("utf-8", "replace")
                with open(processes) as f:
                    command_lines = [line for line in f.read().split("\n")
                                     if "password-command" not in line]
                self.assertTrue(any("qormail" in line for line in command_lines), command_lines)
                for form in secret_forms():
                    self.assertNotIn(form, stderr)
                    self.assertNotIn(form, stored)
                    for line in command_lines:
                        self.assertNotIn(form, line)


if __name__ == "__main__":
    unittest.main()

"""A private Postfix that requires TLS (smtpd_tls_security_level = encrypt) and a login before it
takes any recipient, its SASL served by a private Dovecot: qormail logs in with PLAIN (chosen by
itself) and with LOGIN (asked for), the message arrives and Postfix logs the login; a wrong
password is refused with the server's words, and without a login the recipient is refused."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from postfix_roads import certificates_for_postfix, qormail_command  # noqa: E402
from postfix_instance import PostfixInstance  # noqa: E402
from dovecot_auth import DovecotAuth  # noqa: E402

RUN_SECONDS = 60
LOGIN = "user"
SECRET = "pf-s3cret"


class PostfixRequiringALogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.holder, cls.certs = certificates_for_postfix("qor-postfix-auth-")
        cls.auth = DovecotAuth(LOGIN, SECRET)
        try:
            cls.mta = PostfixInstance(require_fqdn_helo=False, extra_settings={
                "smtpd_tls_security_level": "encrypt",
                "smtpd_tls_cert_file": os.path.join(cls.certs, "server.pem"),
                "smtpd_tls_key_file": os.path.join(cls.certs, "server.key"),
                "smtpd_tls_session_cache_database": "",
                "smtpd_sasl_auth_enable": "yes",
                "smtpd_sasl_type": "dovecot",
                "smtpd_sasl_path": "inet:127.0.0.1:%d" % cls.auth.port,
                "smtpd_tls_auth_only": "yes",
                "smtpd_recipient_restrictions":
                    "reject_non_fqdn_sender, reject_non_fqdn_recipient, "
                    "permit_sasl_authenticated, reject",
            }, extra_services="tlsmgr    unix  -       -       n       1000?   1       tlsmgr\n")
        except BaseException:
            cls.auth.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop()
        cls.auth.stop()
        cls.holder.cleanup()

    def send(self, secret, *options):
        command, env = qormail_command(self.mta, "smtp", ["ann@example.com", "subject=Logged in"])
        options = ("EMAILTLS=STARTTLS", "EMAILCAFILE=" + os.path.join(self.certs, "ca.pem")) + options
        command = command[:1] + [w for o in options for w in ("-o", o)] + command[1:]
        if secret is not None:
            command.append("emailid=" + LOGIN)
            env["QOR_EMAILPW"] = secret
        return subprocess.run(command, input=b"after a login\n", capture_output=True, env=env,
                              timeout=RUN_SECONDS)

    def test_logs_in_and_delivers(self):
        for mechanism, options in (("PLAIN", ()), ("LOGIN", ("EMAILAUTH=LOGIN",))):
            with self.subTest(mechanism=mechanism):
                done = self.send(SECRET, *options)
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, stderr + self.auth.log_text())
                [message] = self.mta.take_messages(1)
                self.assertEqual(message["subject"], "Logged in")
                self.assertIn("after a login\n", message.get_body(("plain",)).get_content())
                self.assertIn("sasl_method=%s, sasl_username=%s" % (mechanism, LOGIN),
                              self.mta.log_text())

    def test_a_wrong_password_and_no_login_are_refused(self):
        done = self.send("wrong")
        stderr = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 1, stderr)
        self.assertIn("RC_AUTHFAIL", stderr)
        self.assertIn("535", stderr)
        self.assertNotIn("wrong", stderr.replace("wrong password", ""))

        # Postfix refuses the recipient with 554, which the SMTP road counts as "for now".
        done = self.send(None)
        stderr = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 75, stderr)
        self.assertIn("554 5.7.1", stderr)
        self.assertIn("ann@example.com", stderr)
        self.assertEqual(self.mta.message_files(), [])


if __name__ == "__main__":
    unittest.main()

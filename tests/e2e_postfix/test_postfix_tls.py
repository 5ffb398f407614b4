"""A private Postfix that requires TLS (smtpd_tls_security_level = encrypt): qormail with
EMAILTLS=STARTTLS and the test CA delivers, the message arrives intact and Postfix logs the TLS
connection; without EMAILTLS the same message is refused by the server."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from postfix_roads import certificates_for_postfix, qormail_command  # noqa: E402
from postfix_instance import PostfixInstance  # noqa: E402

RUN_SECONDS = 60


class PostfixRequiringTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.holder, cls.certs = certificates_for_postfix("qor-postfix-tls-")
        cls.mta = PostfixInstance(require_fqdn_helo=False, extra_settings={
            "smtpd_tls_security_level": "encrypt",
            "smtpd_tls_cert_file": os.path.join(cls.certs, "server.pem"),
            "smtpd_tls_key_file": os.path.join(cls.certs, "server.key"),
            "smtpd_tls_session_cache_database": "",
            "smtpd_tls_loglevel": "1",
        }, extra_services="tlsmgr    unix  -       -       n       1000?   1       tlsmgr\n")

    @classmethod
    def tearDownClass(cls):
        cls.mta.stop()
        cls.holder.cleanup()

    def send(self, *options):
        command, env = qormail_command(self.mta, "smtp", ["ann@example.com", "subject=Sealed"])
        command = command[:1] + ["--trace"] + [w for o in options for w in ("-o", o)] + command[1:]
        return subprocess.run(command, input=b"over TLS\n", capture_output=True, env=env,
                              timeout=RUN_SECONDS)

    def test_starttls_delivers_and_plain_is_refused(self):
        done = self.send("EMAILTLS=STARTTLS", "EMAILCAFILE=" + os.path.join(self.certs, "ca.pem"))
        trace = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, trace)
        self.assertIn("verified\n", trace)
        [message] = self.mta.take_messages(1)
        self.assertEqual(message["subject"], "Sealed")
        self.assertIn("over TLS\n", message.get_body(("plain",)).get_content())
        self.assertIn("TLS connection established from", self.mta.log_text())

        done = self.send()
        trace = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 1, trace)
        self.assertIn("STARTTLS", trace)
        self.assertEqual(self.mta.message_files(), [])


if __name__ == "__main__":
    unittest.main()

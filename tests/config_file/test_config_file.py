"""qormail's configuration files, through the program: which value wins among -o, QOR_<NAME>,
the chosen section and [default] of the user's and the system's file (as --show-options shows
it, and as a delivery to aiosmtpd proves), the syntax and its errors, the account that no file
has, the refusal of a file holding a password (or named by a password command) that others
can read, and of a file another user may change. Every run has its own HOME and system file: the real ones are never read."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from loopback_smtpd import LoopbackSmtpd  # noqa: E402

ROOT = os.environ.get("QORROOT") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "native"))
QORMAIL = os.path.join(ROOT, "bin", "qormail")
RUN_SECONDS = 30


class Scratch(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qormail-config-")
        self.home = os.path.join(self.folder, "home")
        self.system = os.path.join(self.folder, "qormail.conf")
        os.makedirs(self.home)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def write(self, path, text, mode=0o600):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def user_file(self, text, mode=0o600):
        return self.write(os.path.join(self.home, ".config", "qormail", "config"), text, mode)

    def run_qormail(self, args, env=None, records=""):
        environment = {"PATH": "/usr/bin:/bin", "HOME": self.home, "QORROOT": ROOT,
                       "QORMAIL_SYSTEM_CONFIG": self.system}
        environment.update(env or {})
        return subprocess.run([QORMAIL] + args, input=records, capture_output=True, text=True,
                              env=environment, timeout=RUN_SECONDS)

    def shown(self, args, env=None):
        """--show-options as {NAME: (value, source)}."""
        result = self.run_qormail(args + ["--show-options"], env)
        self.assertEqual(result.returncode, 0, result.stderr)
        options = {}
        for line in result.stdout.splitlines():
            if line.startswith("#"):
                continue
            name, rest = line.split(" = ", 1)
            value, source = rest.rsplit("  (", 1)
            options[name] = (value, source.rstrip(")"))
        return options


class Layers(Scratch):
    def test_each_layer_wins_over_the_ones_below(self):
        self.user_file("ONLY_USER_DEFAULT = u0\nBOTH_DEFAULT = user\n"
                       "[work]\nEMAILPORT = 587\nSECTION_OVER_DEFAULT = section\n"
                       "ENV_OVER_SECTION = file\nCLI_OVER_ALL = file\n"
                       "[default]\nSECTION_OVER_DEFAULT = default\nEMAILHOST = user.example\n")
        self.write(self.system, "[default]\nBOTH_DEFAULT = system\nONLY_SYSTEM = s0\n"
                                "EMAILHOST = system.example\n[work]\nSYSTEM_SECTION = s1\n"
                                "EMAILPORT = 465\n", mode=0o644)
        options = self.shown(["-a", "work", "-o", "CLI_OVER_ALL=cli"],
                             {"QOR_ENV_OVER_SECTION": "env", "QOR_CLI_OVER_ALL": "env"})
        user = os.path.join(self.home, ".config", "qormail", "config")
        cases = [
            ("CLI_OVER_ALL", "cli", "-o"),
            ("ENV_OVER_SECTION", "env", "environment QOR_ENV_OVER_SECTION"),
            ("EMAILPORT", "587", user + " [work] line 4"),
            ("SYSTEM_SECTION", "s1", self.system + " [work] line 6"),
            ("SECTION_OVER_DEFAULT", "section", user + " [work] line 5"),
            ("EMAILHOST", "user.example", user + " [default] line 10"),
            ("BOTH_DEFAULT", "user", user + " [default] line 2"),
            ("ONLY_SYSTEM", "s0", self.system + " [default] line 3"),
            ("ONLY_USER_DEFAULT", "u0", user + " [default] line 1"),
        ]
        for name, value, source in cases:
            with self.subTest(name):
                self.assertEqual(options.get(name), (value, source))
        self.assertEqual(options["EMAILSYS"][1], "built-in default")

    def test_account_from_the_environment_and_the_command_line(self):
        self.user_file("[default]\nEMAILHOST = d.example\n[a]\nEMAILHOST = a.example\n"
                       "[b]\nEMAILHOST = b.example\n")
        cases = [([], {}, "d.example"), ([], {"QOR_ACCOUNT": "a"}, "a.example"),
                 (["-a", "b"], {"QOR_ACCOUNT": "a"}, "b.example"),
                 (["--account=a"], {}, "a.example"), (["-a", "default"], {}, "d.example")]
        for args, env, host in cases:
            with self.subTest(args=args, env=env):
                options = self.shown(args, env)
                self.assertEqual(options["EMAILHOST"][0], host)
                self.assertNotIn("ACCOUNT", options)

    def test_user_file_follows_xdg_config_home(self):
        self.user_file("EMAILHOST = home.example\n")
        xdg = os.path.join(self.folder, "xdg")
        self.write(os.path.join(xdg, "qormail", "config"), "EMAILHOST = xdg.example\n")
        self.assertEqual(self.shown([], {"XDG_CONFIG_HOME": xdg})["EMAILHOST"][0], "xdg.example")
        self.assertEqual(self.shown([], {"XDG_CONFIG_HOME": "relative"})["EMAILHOST"][0],
                         "home.example")

    def test_a_delivery_takes_the_file_under_the_command_line(self):
        with LoopbackSmtpd() as server:
            self.user_file("[relay]\nEMAILSYS = SMTP\nEMAILHOST = 127.0.0.1\nEMAILPORT = 9\n")
            result = self.run_qormail(["-a", "relay", "-o", "EMAILPORT={}".format(server.port),
                                       "to@example.com", "subject=Layers"], records="Body\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(server.recipients, [["to@example.com"]])


class Syntax(Scratch):
    def test_values_comments_quotes_and_names(self):
        self.user_file("  # a comment\n\n\temailhost =   spaced.example  \r\n"
                       'EMAILHELO = "  keeps # and blanks  "\nMixed_Case9 = x=y\n'
                       "EMPTY =\nTITLE = a\x1b]0;owned\x07b\n[ sp.ace-d@x ]\nEMAILPORT=26\n")
        options = self.shown([])
        self.assertEqual(options["EMAILHOST"][0], "spaced.example")
        self.assertEqual(options["EMAILHELO"][0], "  keeps # and blanks  ")
        self.assertEqual(options["MIXED_CASE9"][0], "x=y")
        self.assertEqual(options["EMPTY"][0], "")
        self.assertEqual(options["TITLE"][0], "a\\x1B]0;owned\\x07b")
        self.assertEqual(self.shown(["-a", "sp.ace-d@x"])["EMAILPORT"][0], "26")

    def test_malformed_lines_are_refused_with_their_place(self):
        cases = ["just words", "= value", "9NAME = x", "NA ME = x", "[unclosed", "[]",
                 "[two words]", "NAME: x"]
        for line in cases:
            with self.subTest(line):
                path = self.user_file("EMAILHOST = ok\n" + line + "\n")
                result = self.run_qormail(["--show-options"])
                self.assertEqual(result.returncode, 1)
                self.assertIn(path + ":2:", result.stderr)

    def test_unknown_account_and_unusable_files(self):
        self.user_file("[work]\nEMAILHOST = w\n")
        result = self.run_qormail(["-a", "play", "--show-options"])
        self.assertEqual(result.returncode, 64)
        self.assertIn("no account [play]", result.stderr)
        os.makedirs(self.system)
        result = self.run_qormail(["--show-options"])
        self.assertEqual(result.returncode, 1)
        self.assertIn(self.system, result.stderr)

    def test_a_port_that_is_not_a_port_number_is_refused_with_its_place(self):
        user = os.path.join(self.home, ".config", "qormail", "config")
        cases = [  # (file line, -o, environment, where the value came from)
            ("EMAILPORT = 2525 # mail", None, None, user + " [default] line 2"),
            (None, "EMAILPORT=abc", None, "-o"),
            (None, None, "0", "environment QOR_EMAILPORT"),
            (None, "EMAILPORT=65536", None, "-o"),
            (None, "EMAILPORT=-25", None, "-o"),
        ]
        with LoopbackSmtpd() as server:
            for line, option, environment, source in cases:
                with self.subTest(line or option or environment):
                    self.user_file("EMAILSYS = SMTP\n" + (line or "") + "\n")
                    args = ["-o", option] if option else []
                    env = {"QOR_EMAILPORT": environment} if environment else {}
                    result = self.run_qormail(args + ["to@example.com", "subject=Port"], env,
                                              records="Body\n")
                    self.assertEqual(result.returncode, 64, result.stderr)
                    self.assertIn("(" + source + ") is not a port number", result.stderr)
                    self.assertIn("nothing is sent", result.stderr)
            # A port with blanks around it is still a port; the mailer road never reads one.
            self.user_file("EMAILSYS = SMTP\nEMAILPORT =  {} \n".format(server.port))
            result = self.run_qormail(["to@example.com", "subject=Port"], records="Body\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(server.recipients, [["to@example.com"]])
        outbox = os.path.join(self.folder, "outbox")
        self.user_file("EMAILPORT = not a port\n")
        result = self.run_qormail(["to@example.com", "subject=Port"],
                                  {"QORMAILER_OUTBOX": outbox}, records="Body\n")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_missing_files_are_no_files(self):
        options = self.shown([], {"HOME": os.path.join(self.folder, "nobody")})
        self.assertEqual(options["EMAILHOST"], ("localhost", "built-in default"))


class PrivateFiles(Scratch):
    def test_a_file_with_a_password_must_be_private(self):
        for mode, refused in [(0o600, False), (0o400, False), (0o640, True), (0o604, True)]:
            with self.subTest(mode=oct(mode)):
                path = self.user_file("[work]\nEMAILPW = hunter2\n", mode)
                result = self.run_qormail(["-a", "work", "--show-options"])
                if refused:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(path, result.stderr)
                    self.assertIn("chmod go-rwx " + path, result.stderr)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("EMAILPW = ********", result.stdout)
                self.assertNotIn("hunter2", result.stdout + result.stderr)

    def test_a_file_another_user_may_change_is_not_used(self):
        # Its options name the programs qormail runs (EMAILSYS, EMAILPWCOMMAND): a file every
        # user may write to, or one of another user (root's excepted), is refused, user's and
        # system's alike, before anything is run.
        cases = [("user", 0o666, True), ("user", 0o602, True), ("user", 0o644, False),
                 ("user", 0o664, False), ("system", 0o646, True), ("system", 0o644, False)]
        if os.geteuid() == 0:
            cases += [("user", "another user", True), ("system", "another user", True)]
        for which, mode, refused in cases:
            with self.subTest(which=which, mode=mode if isinstance(mode, str) else oct(mode)):
                for path in (self.system, os.path.join(self.home, ".config", "qormail", "config")):
                    if os.path.exists(path):
                        os.remove(path)
                text = "EMAILHOST = changed.example\n"
                path = self.user_file(text) if which == "user" else self.write(self.system, text)
                if isinstance(mode, str):
                    os.chown(path, 65534, 65534)
                else:
                    os.chmod(path, mode)
                result = self.run_qormail(["--show-options"])
                if refused:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(path + " is not used", result.stderr)
                    self.assertIn("chmod go-w " + path if isinstance(mode, int) else
                                  "belongs to another user", result.stderr)
                    self.assertNotIn("changed.example", result.stdout)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("EMAILHOST = changed.example", result.stdout)

    def test_the_system_file_too_and_files_without_a_password_need_not(self):
        self.user_file("EMAILHOST = open.example\n", mode=0o644)
        self.write(self.system, "EMAILPW = hunter2\n", mode=0o644)
        result = self.run_qormail(["--show-options"])
        self.assertEqual(result.returncode, 1)
        self.assertIn(self.system + " holds EMAILPW", result.stderr)
        os.chmod(self.system, 0o600)
        self.assertEqual(self.shown([])["EMAILHOST"][0], "open.example")

    def test_a_system_file_kept_from_the_user_is_left_out(self):
        self.write(self.system, "EMAILPW = hunter2\nEMAILHOST = system.example\n", mode=0o600)
        self.user_file("EMAILPORT = 2525\n", mode=0o644)
        os.chmod(self.folder, 0o755)
        os.chmod(self.home, 0o755)
        args = [QORMAIL, "--show-options"]
        if os.geteuid() == 0:
            # root reads every file: the run is made as nobody.
            if not shutil.which("setpriv"):
                self.skipTest("running as root without setpriv to take another user's part")
            args = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + args
        else:
            os.chmod(self.system, 0)
        result = subprocess.run(args, capture_output=True, text=True, timeout=RUN_SECONDS,
                                env={"PATH": "/usr/bin:/bin", "HOME": self.home, "QORROOT": ROOT,
                                     "QORMAIL_SYSTEM_CONFIG": self.system})
        if "Permission denied" in result.stderr and self.system not in result.stderr:
            self.skipTest("the build cannot be run as another user: " + result.stderr)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(self.system + " cannot be read", result.stderr)
        self.assertIn(self.system + " (cannot be read: not used)", result.stdout)
        self.assertIn("EMAILPORT = 2525", result.stdout)
        self.assertIn("EMAILHOST = localhost  (built-in default)", result.stdout)

    def test_a_file_named_by_the_password_command(self):
        secret = self.write(os.path.join(self.folder, "secret file"), "hunter2\n", mode=0o644)
        command = "cat '{}'".format(secret)
        for where in ("file", "environment", "-o"):
            with self.subTest(where):
                self.user_file("EMAILPWCOMMAND = " + command + "\n" if where == "file" else "")
                args = ["-o", "EMAILPWCOMMAND=" + command] if where == "-o" else []
                env = {"QOR_EMAILPWCOMMAND": command} if where == "environment" else {}
                result = self.run_qormail(args + ["--show-options"], env)
                self.assertEqual(result.returncode, 1)
                self.assertIn(secret + " is named in EMAILPWCOMMAND", result.stderr)
        os.chmod(secret, 0o600)
        self.assertEqual(self.shown(["-o", "EMAILPWCOMMAND=" + command])["EMAILPWCOMMAND"][0],
                         command)


if __name__ == "__main__":
    unittest.main()

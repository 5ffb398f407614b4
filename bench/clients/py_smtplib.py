"""The Python peer of the benchmarks: smtplib and the email package, as a user would write it.

  py_smtplib.py loop  PORT COUNT BODY-FILE        COUNT messages, one SMTP session each
  py_smtplib.py mime  PORT BODY-FILE ATTACH-FILE  one message with the file as a base64 part
  py_smtplib.py text  PORT BODY-FILE              one message whose body is the file's text

Every message is composed by the email package (EmailMessage) and sent with send_message, so
the time includes building the MIME structure and encoding it. Exit status 1 on any refusal.
"""
import smtplib
import sys
from email.message import EmailMessage

SENDER = "bench@localhost"
RECIPIENT = "sink@localhost"


def compose(subject, body):
    msg = EmailMessage()
    msg["From"] = SENDER
    msg["To"] = RECIPIENT
    msg["Subject"] = subject
    msg.set_content(body)
    return msg


def send(port, msg):
    with smtplib.SMTP("127.0.0.1", port, timeout=120) as smtp:
        smtp.send_message(msg)


def main(argv):
    mode, port = argv[1], int(argv[2])
    if mode == "loop":
        count = int(argv[3])
        with open(argv[4], encoding="ascii") as f:
            body = f.read()
        for i in range(count):
            send(port, compose(f"bench message {i + 1}", body))
    elif mode == "mime":
        with open(argv[3], encoding="ascii") as f:
            body = f.read()
        msg = compose("bench attachment", body)
        with open(argv[4], "rb") as f:
            data = f.read()
        msg.add_attachment(data, maintype="application", subtype="octet-stream",
                           filename="attachment.bin")
        send(port, msg)
    elif mode == "text":
        with open(argv[3], encoding="ascii") as f:
            body = f.read()
        send(port, compose("bench long body", body))
    else:
        print(__doc__, file=sys.stderr)
        return 64
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

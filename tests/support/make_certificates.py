#!/usr/bin/python3
"""Certificates for the TLS tests, made with Python's cryptography package.

Usage: make_certificates.py DIR

Writes into DIR (PEM, EC P-256 keys):
  ca.pem                      the test CA the client is told to trust
  server.pem, server.key      signed by the CA for localhost and 127.0.0.1 (the good server)
  wrong-name.pem/.key         signed by the CA for other.test only
  expired.pem/.key            signed by the CA for localhost and 127.0.0.1, expired yesterday
  self-signed.pem/.key        for localhost and 127.0.0.1, signed by itself
  untrusted.pem/.key          for localhost and 127.0.0.1, signed by a CA nobody trusts
Prints the SHA-256 fingerprint of server.pem (hex) on standard output.
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

NOW = datetime.datetime.now(datetime.timezone.utc)
DAY = datetime.timedelta(days=1)


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def key():
    return ec.generate_private_key(ec.SECP256R1())


def ca_certificate(common_name, ca_key):
    return (x509.CertificateBuilder().subject_name(name(common_name)).issuer_name(name(common_name))
            .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - DAY).not_valid_after(NOW + 30 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(ca_key, hashes.SHA256()))


def server_certificate(server_key, issuer, issuer_key, names, before, after):
    alternatives = [x509.DNSName(n) for n in names if not n[0].isdigit()]
    alternatives += [x509.IPAddress(ipaddress.ip_address(n)) for n in names if n[0].isdigit()]
    return (x509.CertificateBuilder().subject_name(name(names[0]))
            .issuer_name(issuer.subject if issuer is not None else name(names[0]))
            .public_key(server_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(before).not_valid_after(after)
            .add_extension(x509.SubjectAlternativeName(alternatives), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(issuer_key, hashes.SHA256()))


def write(directory, stem, certificate, private_key=None):
    with open(os.path.join(directory, stem + ".pem"), "wb") as f:
        f.write(certificate.public_bytes(serialization.Encoding.PEM))
    if private_key is not None:
        with open(os.path.join(directory, stem + ".key"), "wb") as f:
            f.write(private_key.private_bytes(serialization.Encoding.PEM,
                                              serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        sys.exit(64)
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    ca_key = key()
    ca = ca_certificate("Scripted Test CA", ca_key)
    write(directory, "ca", ca)
    stranger_key = key()
    stranger = ca_certificate("Unknown Test CA", stranger_key)
    local = ["localhost", "127.0.0.1"]
    made = {}
    for stem, issuer, issuer_key, names, before, after in [
            ("server", ca, ca_key, local, NOW - DAY, NOW + 30 * DAY),
            ("wrong-name", ca, ca_key, ["other.test"], NOW - DAY, NOW + 30 * DAY),
            ("expired", ca, ca_key, local, NOW - 30 * DAY, NOW - DAY),
            ("self-signed", None, None, local, NOW - DAY, NOW + 30 * DAY),
            ("untrusted", stranger, stranger_key, local, NOW - DAY, NOW + 30 * DAY)]:
        server_key = key()
        certificate = server_certificate(server_key, issuer, issuer_key or server_key, names,
                                         before, after)
        write(directory, stem, certificate, server_key)
        made[stem] = certificate
    print(made["server"].fingerprint(hashes.SHA256()).hex())


if __name__ == "__main__":
    main()

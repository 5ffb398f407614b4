// Certificates for TLS tests: a CA and server certificates good and bad (wrong name, expired,
// self-signed, from an unknown CA), made once per test program by make_certificates.py in a
// folder of their own, removed at exit.
#pragma once

#include <string>

namespace qor::test {

class TestCertificates {
 public:
  // The certificates of this test program; made on first use.
  static const TestCertificates& get();

  bool made() const { return !fingerprint_.empty(); }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string certificate(const std::string& stem) const { return dir_ + "/" + stem + ".pem"; }
  std::string key(const std::string& stem) const { return dir_ + "/" + stem + ".key"; }
  // The SHA-256 of server.pem in hexadecimal.
  const std::string& fingerprint() const { return fingerprint_; }

  ~TestCertificates();

 private:
  TestCertificates();
  std::string dir_;
  std::string fingerprint_;
};

}  // namespace qor::test

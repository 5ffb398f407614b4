// The test certificates: make_certificates.py run once into a temporary folder.
#include "test_certificates.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace qor::test {

// Runs the script on a fresh folder and keeps the first line it prints as the fingerprint. Each
// early return leaves that string empty, which made() reports as failure.
TestCertificates::TestCertificates() {
  char pattern[] = "/tmp/qor-certs-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  std::string command = std::string(QOR_PYTHON) + " " + QOR_SOURCE_ROOT +
                        "/tests/support/make_certificates.py " + dir_;
  FILE* run = ::popen(command.c_str(), "r");
  if (run == nullptr) return;
  char line[256] = {};
  if (::fgets(line, sizeof line, run) != nullptr) {
    fingerprint_ = line;
    while (!fingerprint_.empty() && (fingerprint_.back() == '\n' || fingerprint_.back() == '\r')) {
      fingerprint_.pop_back();
    }
  }
  // A non-zero exit status discards a line already read, so partial output never counts as made.
  if (::pclose(run) != 0) fingerprint_.clear();
}

TestCertificates::~TestCertificates() {
  if (!dir_.empty()) {
    // With an error_code, a file-system error here does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

const TestCertificates& TestCertificates::get() {
  // Concurrent first callers wait for this one construction.
  static TestCertificates certificates;
  return certificates;
}

}  // namespace qor::test

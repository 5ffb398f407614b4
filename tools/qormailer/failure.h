// The one error type of qormailer: what went wrong, in words for the user, and the exit status
// (the sysexits values) that tells the caller what kind of failure it was.
#pragma once

#include <stdexcept>
#include <string>

namespace qormailer {

enum ExitStatus : int {
  EXIT_DELIVERED = 0,
  EXIT_USAGE = 64,        // not six words
  EXIT_DATA = 65,         // a recipient, subject, content type or ATTACH text that is not usable
  EXIT_NO_INPUT = 66,     // an attachment that cannot be read
  EXIT_UNAVAILABLE = 69,  // the sendmail program failed
  EXIT_SOFTWARE = 70,     // an internal failure
  EXIT_CANT_CREATE = 73,  // the outbox cannot be written
  EXIT_IO_ERROR = 74,     // the input was cut short
  EXIT_TEMPORARY = 75,    // the sendmail program asked to try again later
};

class Failure : public std::runtime_error {
 public:
  Failure(ExitStatus status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  ExitStatus status() const { return status_; }

 private:
  ExitStatus status_;
};

}  // namespace qormailer

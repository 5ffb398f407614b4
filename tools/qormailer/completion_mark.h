// The sender's word that the input is complete. A host that runs qormailer through its PIPE
// device names, in the environment variable QORMAIL_COMPLETION_FD, a descriptor on which
// it writes the line "complete" after it has delivered the whole input, and only then: a host
// killed while it writes ends the input just the same, and without the mark that cut input is
// never taken for a message. Without the variable (qormailer run by hand or by another host)
// the end of the input is the end of the message, as it always was.
#pragma once

namespace qormailer {

class CompletionMark {
 public:
  // Takes the descriptor named by the environment, if any, out of the environment (so that the
  // sendmail program started later inherits neither). Throws Failure when the variable does not
  // name an open descriptor.
  CompletionMark();
  ~CompletionMark();
  CompletionMark(const CompletionMark&) = delete;
  CompletionMark& operator=(const CompletionMark&) = delete;

  // Called once the input has ended: throws Failure (EXIT_IO_ERROR) unless the mark came, or
  // no mark was promised.
  void require();

 private:
  int fd_ = -1;
};

}  // namespace qormailer

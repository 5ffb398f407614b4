// The host kit's API for programs that send e-mail through an EMAIL file reference: assign the
// reference with a physical name and an option statement, open it with open options, write
// records (body lines and in-line directives), close it (which sends the message) and deassign
// it. Each call answers with the module's status, its name, code and message text. The API
// works the same with the module linked in and with the loaded libqorvmail.so: it reaches the
// module only through the operation vector of the host's descriptor.
//
//   qor::kit::EmailReference mail(host, "MAIL");
//   mail.assign("", "TO='a@b.example' SUBJECT='Hi there' EMAILSYS=SMTP");
//   mail.open();
//   mail.write("Hello.");
//   qor::kit::Outcome sent = mail.close();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/status.h"
#include "qor/host.h"

namespace qor {
struct EmailFile;
struct EmailBag;
}  // namespace qor

namespace qor::kit {

// The result of one call: the status and how the host describes it.
struct Outcome {
  Status status = 0;
  std::string name;     // "RC_OK", "RC_BADVALUE", ...
  uint32_t code = 0;    // the status as an unsigned code
  std::string message;  // the catalogue text with the inserts of the status

  bool ok() const { return status == 0; }
  bool failed() const { return status < 0; }  // warnings are not failures
  std::string describe() const;  // "RC_BADVALUE (0x80001018): The value of the option ..."
};

// The open flag the host sets for an open for output.
constexpr int32_t OPEN_FOR_OUTPUT = 0x02;

class EmailReference {
 public:
  // `name` is the reference name, at most eight characters; an empty or blank name lets the
  // host choose a unique one at assignment.
  EmailReference(Host& host, std::string name);
  // An open file is aborted and closed (nothing is sent); an assignment is given back.
  ~EmailReference();
  EmailReference(const EmailReference&) = delete;
  EmailReference& operator=(const EmailReference&) = delete;

  // Parses the options (each through the module's option parser, as an assignment) and assigns
  // the reference. A failure leaves the reference unassigned and gives the parsed options back.
  Outcome assign(std::string_view physical_name, std::string_view options = {});
  // Parses the open options and opens the assigned reference for output.
  Outcome open(std::string_view options = {});
  // Writes one record: a body line or an in-line directive such as "!EM_CC!x@y.example".
  Outcome write(std::string_view record);
  // The same write, answering with its status only: nothing is described or copied. A caller
  // that wants the outcome of a status other than 0 asks outcome_of() before the next call.
  Status put(std::string_view record);
  // The outcome of a status that the last call answered (its message takes that call's inserts).
  Outcome outcome_of(Status status) const { return outcome(status); }
  // Closes the open file: the current message is sent unless it was aborted. The file is gone
  // afterwards whatever the status.
  Outcome close();
  Outcome deassign();

  // The reference name without its blank padding (the host's choice after a blank assign).
  std::string name() const;
  bool assigned() const { return assigned_; }
  bool is_open() const { return file_ != nullptr; }
  // The module's record of the open file, null when not open.
  EmailFile* file() const { return file_; }

 private:
  Outcome outcome(Status status) const;
  // Runs the option parser over the whole statement in the given parse mode.
  Outcome parse(int32_t mode, std::string_view options, EmailBag** bag);

  Host& host_;
  char name_[8];
  bool name_valid_;
  bool assigned_ = false;
  EmailFile* file_ = nullptr;
};

}  // namespace qor::kit

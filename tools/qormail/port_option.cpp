// EMAILPORT checked before the SMTP road connects (port_option.h).
#include "port_option.h"

namespace qormail {

namespace {

bool is_port_number(const std::string& value) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  const size_t last = value.find_last_not_of(' ');
  const std::string digits = value.substr(first, last - first + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long port = std::stol(digits);
  return port >= 1 && port <= 65535;
}

}  // namespace

std::optional<std::string> port_option_problem(const HostOptions& options) {
  auto port = options.find("EMAILPORT");
  if (port == options.end() || is_port_number(port->second.value)) return std::nullopt;
  return "EMAILPORT=" + port->second.value + " (" + port->second.source +
         ") is not a port number (1 to 65535)";
}

}  // namespace qormail

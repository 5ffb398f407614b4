// Core host services: the heap handle for releases, the access-method anchors, unique reference
// names, the message catalogue read, message inserts, the three log services and the system
// options.
#include <cstdio>
#include <cstring>

#include "qor/host.h"
#include "services.h"

namespace qor::kit::svc {

MemHandle* yymheap() { return Host::current()->gcb()->heap; }

int32_t yxam2am(const char* access_method, void* context, AccessMethodAnchor** anchor) {
  if (access_method == nullptr || anchor == nullptr) return HOST_RC_FAILED;
  *anchor = Host::current()->anchor(access_method, context);
  return 0;
}

namespace {

// Kept in the host's state, so the numbering runs per host and goes on from call to call.
struct UniqueNames {
  int counter = 0;
};

}  // namespace

// Fills exactly eight bytes and writes no terminator, so the caller's field must be that long. The
// first name from a host is "#E000001".
int32_t yxaunql(char* name, void*) {
  if (name == nullptr) return HOST_RC_FAILED;
  // Must be a reference, because the increment below has to reach the stored counter.
  int& counter = Host::current()->state<UniqueNames>().counter;
  char text[16];
  std::snprintf(text, sizeof text, "#E%06d", ++counter);
  std::memset(name, ' ', 8);
  std::memcpy(name, text, std::strlen(text) > 8 ? 8 : std::strlen(text));
  return 0;
}

// On entry *length is the room in the text buffer and must not be negative; on return it is the
// number of bytes copied. Longer texts are cut and still return 0: "E-Mail Device" with room for 8
// gives "E-Mail D". No terminator is added and markers stay unexpanded.
int32_t wkread(int32_t group, int32_t number, char* text, int32_t* length) {
  if (text == nullptr || length == nullptr) return HOST_RC_FAILED;
  std::optional<std::string> found = Host::catalogue_text(group, number);
  if (!found) return HOST_RC_UNKNOWN;
  int32_t n = static_cast<int32_t>(found->size());
  if (n > *length) n = *length;
  std::memcpy(text, found->data(), static_cast<size_t>(n));
  *length = n;
  return 0;
}

// Replaces the host's stored inserts with at most one: the text when count is 2 or more, the
// number in decimal when count is 1. A count of 0 stores an empty list, which clears inserts left
// by an earlier call.
int32_t wrmksub(int32_t count, const int32_t* number, int32_t, const char* text,
                int32_t text_len) {
  std::vector<std::string> inserts;
  if (count >= 2 && text != nullptr && text_len > 0) {
    inserts.emplace_back(text, static_cast<size_t>(text_len));
  } else if (count >= 2) {
    // An empty text still counts as an insert, so the list has one entry.
    inserts.emplace_back();
  } else if (count == 1 && number != nullptr) {
    inserts.emplace_back(std::to_string(*number));
  }
  Host::current()->set_inserts(std::move(inserts));
  return 0;
}

int32_t ypmlog(int32_t group, int32_t number, const char* insert) {
  std::vector<std::string> inserts;
  // A null insert becomes an empty string, so the list passed on has one entry, whereas xpmrlog
  // passes an empty list.
  inserts.emplace_back(insert != nullptr ? insert : "");
  Host::current()->write_log(group, number, inserts);
  return 0;
}

int32_t xpmrlog(void*, int32_t group, int32_t number, int32_t insert_len, const char* insert) {
  std::vector<std::string> inserts;
  if (insert != nullptr && insert_len > 0) {
    inserts.emplace_back(insert, static_cast<size_t>(insert_len));
  }
  Host::current()->write_log(group, number, inserts);
  return 0;
}

// Takes its inserts from the host, so wrmksub has to run before it.
int32_t yprrlog(void*, int32_t status) {
  Host* host = Host::current();
  host->write_log(status_facility(status), status_number(status), host->take_inserts());
  return 0;
}

// On entry *text_len is the room at *text, on success the length of the value, which gets no
// terminator.
int32_t yyrcgef(const char* name, int32_t name_len, int32_t, int32_t, int32_t, char** text,
                int32_t* text_len, int32_t, int32_t) {
  if (name == nullptr || name_len <= 0 || text == nullptr || *text == nullptr ||
      text_len == nullptr) {
    return HOST_RC_FAILED;
  }
  std::optional<std::string> value =
      Host::current()->option(std::string(name, static_cast<size_t>(name_len)));
  if (!value) return HOST_RC_NOOPTION;
  // A value that does not fit is refused whole, not cut as in wkread: "587" with room for 2 fails
  // and leaves buffer and length untouched.
  if (static_cast<int32_t>(value->size()) > *text_len) return HOST_RC_FAILED;
  std::memcpy(*text, value->data(), value->size());
  *text_len = static_cast<int32_t>(value->size());
  return 0;
}

}  // namespace qor::kit::svc

// Option token lists, the way the module hands options to a device: xtrakcp creates a list for
// the session, xttpshi starts it, xttpsh pushes one token, xttknx finishes it and xtrakdp
// releases it; yxrpars (devices.cpp) reads the tokens of a finished list. A handle the host did
// not give out, or one already released, is refused; lists left over when the host ends are
// released with it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "qor/host.h"
#include "qor/host_resources.h"
#include "services.h"

namespace qor::kit {

namespace {

struct TokenList {
  std::vector<std::string> tokens;
  bool started = false;
  bool finished = false;
};

struct TokenLists {
  std::map<void*, std::unique_ptr<TokenList>> live;
};

TokenList* list_of(void* handle) {
  auto& live = Host::current()->state<TokenLists>().live;
  auto found = live.find(handle);
  return found == live.end() ? nullptr : found->second.get();
}

}  // namespace

bool token_list_tokens(void* handle, std::vector<std::string>* tokens) {
  TokenList* list = list_of(handle);
  if (list == nullptr || !list->finished) return false;
  *tokens = list->tokens;
  return true;
}

int64_t live_token_lists(Host& host) {
  return static_cast<int64_t>(host.state<TokenLists>().live.size());
}

namespace svc {

void* xtrakcp(void*) {
  auto list = std::make_unique<TokenList>();
  void* handle = list.get();
  Host::current()->state<TokenLists>().live.emplace(handle, std::move(list));
  return handle;
}

int32_t xttpshi(void* handle) {
  TokenList* list = list_of(handle);
  if (list == nullptr || list->started) return HOST_RC_FAILED;
  list->started = true;
  return 0;
}

int32_t xttpsh(void* handle, const char* token, int32_t length) {
  TokenList* list = list_of(handle);
  if (list == nullptr || !list->started || list->finished || length <= 0 || token == nullptr) {
    return HOST_RC_FAILED;
  }
  list->tokens.emplace_back(token, static_cast<size_t>(length));
  return 0;
}

int32_t xttknx(void* handle, int32_t, int32_t, int32_t) {
  TokenList* list = list_of(handle);
  if (list == nullptr || !list->started || list->finished) return HOST_RC_FAILED;
  list->finished = true;
  return 0;
}

int32_t xtrakdp(void* handle) {
  auto& live = Host::current()->state<TokenLists>().live;
  return live.erase(handle) == 1 ? 0 : HOST_RC_FAILED;
}

}  // namespace svc

}  // namespace qor::kit

// A host with the linked-in module for the fuzz targets.
#include "fuzz_host.h"

#include "frame/am_ops.h"

namespace qor::fuzz {

namespace {

kit::HostConfig with_filled_blocks(kit::HostConfig config) {
  config.fill_unzeroed_blocks = true;  // code that relies on zeroes it never asked for shows
  return config;
}

}  // namespace

FuzzHost::FuzzHost(kit::HostConfig config) : host_(with_filled_blocks(config)) {
  check(host_.attach_module(&mcn_main) == 0, "the module attaches");
  host_.set_log_sink(nullptr);
  baseline_ = host_.live_blocks();
}

void FuzzHost::check_all_given_back(const char* what) const {
  if (host_.live_blocks() != baseline_ || host_.misreleases() != 0) {
    std::fprintf(stderr, "%s: live blocks %lld (started at %lld), misreleases %lld\n", what,
                 static_cast<long long>(host_.live_blocks()), static_cast<long long>(baseline_),
                 static_cast<long long>(host_.misreleases()));
    std::abort();
  }
}

}  // namespace qor::fuzz

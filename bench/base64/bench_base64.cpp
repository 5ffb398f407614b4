// Base64 encoder throughput: our encode_base64 (plain and in MIME lines) against coreutils
// `base64 -w0` on the same file.
//
//   bench_base64 FILE [RUNS]
//
// Ours is timed two ways: in memory (the whole file encoded into one buffer) and streaming (the
// file read in 48 KiB chunks, each encoded and written to /dev/null, as base64 works). The
// figure of each is the median of RUNS runs after one warm-up, in MB/s of input (1 MB = 10^6
// bytes). coreutils is run as `base64 -w0 FILE > /dev/null`, timed the same way; its runs
// alternate with the streaming runs of ours (A B A B ...), so that a change in the machine's
// load falls on both, and the ratio is the median of the ratios of each pair.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/util.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<unsigned char> read_file(const char* path) {
  std::vector<unsigned char> data;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return data;
  unsigned char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  return data;
}

double encode_in_memory(const std::vector<unsigned char>& data, int32_t lines,
                        std::vector<char>& out) {
  int32_t length = 0;
  auto start = Clock::now();
  if (encode_base64(data.data(), static_cast<int32_t>(data.size()), out.data(),
                    static_cast<int32_t>(out.size()), &length, lines) != 0) {
    std::fprintf(stderr, "encode_base64 refused\n");
    std::exit(1);
  }
  return seconds_since(start);
}

double encode_streaming(const char* path) {
  constexpr int32_t kChunk = 48 * 1024;  // a multiple of 3: no padding inside the stream
  static unsigned char in[kChunk];
  static char out[kChunk / 3 * 4 + 16];
  auto start = Clock::now();
  int fd = open(path, O_RDONLY);
  int sink = open("/dev/null", O_WRONLY);
  ssize_t n;
  while ((n = read(fd, in, kChunk)) > 0) {
    int32_t length = 0;
    encode_base64(in, static_cast<int32_t>(n), out, sizeof out, &length, 0);
    if (write(sink, out, static_cast<size_t>(length)) != length) break;
  }
  close(fd);
  close(sink);
  return seconds_since(start);
}

double run_coreutils(const char* path) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int sink = open("/dev/null", O_WRONLY);
    dup2(sink, 1);
    execlp("base64", "base64", "-w0", path, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "base64 -w0 failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

template <typename Fn>
double median_rate(double megabytes, int runs, Fn once) {
  once();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(once());
  return megabytes / median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 64;
  }
  const char* path = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<unsigned char> data = read_file(path);
  if (data.empty() || data.size() > 0x5FFFFFFFu / 4 * 3) {
    std::fprintf(stderr, "%s: empty, unreadable or too large\n", path);
    return 1;
  }
  const double mb = static_cast<double>(data.size()) / 1e6;
  const size_t chars = (data.size() + 2) / 3 * 4;
  std::vector<char> out(chars + chars / 76 + 2);

  // Our output must be what coreutils writes.
  {
    int32_t length = 0;
    encode_base64(data.data(), static_cast<int32_t>(data.size()), out.data(),
                  static_cast<int32_t>(out.size()), &length, 0);
    std::string command = std::string("base64 -w0 '") + path + "'";
    FILE* p = popen(command.c_str(), "r");
    std::vector<char> theirs(chars + 1);
    size_t got = p != nullptr ? std::fread(theirs.data(), 1, theirs.size(), p) : 0;
    if (p != nullptr) pclose(p);
    if (got != static_cast<size_t>(length) ||
        !std::equal(out.begin(), out.begin() + length, theirs.begin())) {
      std::fprintf(stderr, "output differs from base64 -w0\n");
      return 1;
    }
  }

  const double plain = median_rate(mb, runs, [&] { return encode_in_memory(data, 0, out); });
  const double lined = median_rate(mb, runs, [&] { return encode_in_memory(data, 1, out); });
  encode_streaming(path);
  run_coreutils(path);
  std::vector<double> ours_times, their_times, ratios;
  for (int i = 0; i < runs; ++i) {
    ours_times.push_back(encode_streaming(path));
    their_times.push_back(run_coreutils(path));
    ratios.push_back(their_times.back() / ours_times.back());
  }
  const double streamed = mb / median(ours_times);
  const double coreutils = mb / median(their_times);

  std::printf("input: %s, %.1f MB, median of %d runs\n", path, mb, runs);
  std::printf("%-44s %10.0f MB/s\n", "encode_base64, in memory, no lines", plain);
  std::printf("%-44s %10.0f MB/s\n", "encode_base64, in memory, 76-character lines", lined);
  std::printf("%-44s %10.0f MB/s\n", "encode_base64, file to /dev/null, no lines", streamed);
  std::printf("%-44s %10.0f MB/s\n", "base64 -w0 (coreutils), file to /dev/null", coreutils);
  std::printf("ratio streaming / coreutils (median of pairs): %.2f\n", median(ratios));
  return 0;
}

// A stand-in mailer for the tests: writes its arguments to the file $QOR_RECORD (each as its
// length in decimal, a line feed, the bytes and a line feed), copies its standard input to
// $QOR_RECORD.in, and exits with the status $QOR_RECORDER_EXIT (0 when unset).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("QOR_RECORD");
  if (record == nullptr) return 70;
  std::FILE* out = std::fopen(record, "wb");
  if (out == nullptr) return 71;
  for (int i = 1; i < argc; ++i) {
    std::string word(argv[i]);
    std::fprintf(out, "%zu\n", word.size());
    std::fwrite(word.data(), 1, word.size(), out);
    std::fputc('\n', out);
  }
  std::fclose(out);
  std::FILE* in = std::fopen((std::string(record) + ".in").c_str(), "wb");
  if (in == nullptr) return 72;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, in);
  std::fclose(in);
  const char* exit_status = std::getenv("QOR_RECORDER_EXIT");
  return exit_status != nullptr ? std::atoi(exit_status) : 0;
}

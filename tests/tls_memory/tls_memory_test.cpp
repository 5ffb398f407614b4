// What the TLS library keeps of a login: whole programs log in over STARTTLS to the scripted
// server, once accepted and once refused by a server that echoes the secret in its refusal,
// while every block the TLS library frees on the program's own thread is searched for the
// secret and its base64 forms. The library's memory functions are this program's, set before
// anything of it runs (the host kit's TLS plug-in shares the process's library); the scripted
// server's own blocks, freed on its thread, hold what it received and are not looked at.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/reference_api.h"
#include "scripted_smtp_server.h"
#include "test_certificates.h"
#include "test_host.h"

namespace {

const char kLogin[] = "user@a.example";
const char kSecret[] = "s3cret-Pa55word";
// The base64 of the secret, and of the PLAIN response "\0user@a.example\0s3cret-Pa55word".
const char kSecretBase64[] = "czNjcmV0LVBhNTV3b3Jk";
const char kPlainBase64[] = "AHVzZXJAYS5leGFtcGxlAHMzY3JldC1QYTU1d29yZA==";

// Each block carries its size in a header of 16 bytes (keeping the library's alignment).
constexpr size_t kHeader = 16;
std::thread::id g_program_thread;
std::atomic<int> g_blocks_left_holding{0};
std::atomic<long> g_blocks_looked_at{0};

bool holds_secret(const void* block, size_t size) {
  for (const char* form : {kSecret, kSecretBase64, kPlainBase64}) {
    if (memmem(block, size, form, std::strlen(form)) != nullptr) return true;
  }
  return false;
}

void* take(size_t size, const char*, int) {
  auto* block = static_cast<size_t*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *block = size;
  return reinterpret_cast<char*>(block) + kHeader;
}

void give(void* memory, const char*, int) {
  if (memory == nullptr) return;
  auto* block = reinterpret_cast<size_t*>(static_cast<char*>(memory) - kHeader);
  if (std::this_thread::get_id() == g_program_thread) {
    g_blocks_looked_at += 1;
    if (holds_secret(memory, *block)) g_blocks_left_holding += 1;
  }
  std::free(block);
}

void* retake(void* memory, size_t size, const char* file, int line) {
  if (memory == nullptr) return take(size, file, line);
  size_t old = *reinterpret_cast<size_t*>(static_cast<char*>(memory) - kHeader);
  void* moved = take(size, file, line);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, memory, old < size ? old : size);
  give(memory, file, line);
  return moved;
}

// Set while the program starts, before the library has taken any memory.
const bool g_functions_set = [] {
  g_program_thread = std::this_thread::get_id();
  return CRYPTO_set_mem_functions(&take, &retake, &give) == 1;
}();

using qor::test::ScriptedSmtpServer;
using qor::test::SmtpStage;

TEST(TlsMemory, NoFreedBlockOfTheTlsLibraryHoldsTheSecret) {
  ASSERT_TRUE(g_functions_set) << "the TLS library took memory before the test could see it";
  const qor::test::TestCertificates& certificates = qor::test::TestCertificates::get();
  if (!certificates.made()) GTEST_SKIP() << "python3-cryptography is needed to make certificates";
  struct Case {
    const char* name;
    const char* reply;  // to AUTH
    bool delivered;
  };
  // The echo stands past where the next record read (the reply to QUIT) overwrites the text.
  const std::string echoed =
      std::string("535 5.7.8 Authentication credentials invalid; the password given was ") +
      kSecret + "\r\n";
  const Case cases[] = {
      {"accepted", "235 2.7.0 ok\r\n", true},
      {"refused with the secret echoed", echoed.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long looked_at = g_blocks_looked_at;
    g_blocks_left_holding = 0;
    {
      ScriptedSmtpServer peer;
      qor::test::ScriptedTls tls;
      tls.certificate_file = certificates.certificate("server");
      tls.key_file = certificates.key("server");
      peer.tls(tls);
      peer.replies(SmtpStage::helo, {"250-scripted.test\r\n250 STARTTLS\r\n",
                                     "250-scripted.test\r\n250 AUTH PLAIN\r\n"});
      peer.reply(SmtpStage::other, c.reply);
      qor::kit::HostConfig config;
      config.reply_timeout_ms = 2000;
      qor::test::ModuleHost module(config);
      qor::kit::Host& host = module.host();
      host.set_option("EMAILHOST", "127.0.0.1");
      host.set_option("EMAILPORT", std::to_string(peer.port()));
      host.set_option("EMAILTLS", "STARTTLS");
      host.set_option("EMAILCAFILE", certificates.ca());
      {
        qor::kit::EmailReference mail(host, "LOGIN");
        ASSERT_TRUE(mail.assign("", std::string("EMAILSYS=SMTP TO=ann@a.example EMAILID=") +
                                        kLogin + " EMAILPW='" + kSecret + "'")
                        .ok());
        ASSERT_TRUE(mail.open().ok());
        ASSERT_TRUE(mail.write("Logged in over TLS.").ok());
        qor::kit::Outcome sent = mail.close();
        EXPECT_EQ(sent.ok(), c.delivered) << sent.describe();
        EXPECT_TRUE(peer.wait_until_done(3000));
        EXPECT_TRUE(peer.tls_established());
        EXPECT_NE(peer.received().find(std::string("AUTH PLAIN ") + kPlainBase64),
                  std::string::npos);
      }
    }
    EXPECT_GT(g_blocks_looked_at - looked_at, 0) << "no block of the TLS session was looked at";
    EXPECT_EQ(g_blocks_left_holding, 0);
  }
}

}  // namespace

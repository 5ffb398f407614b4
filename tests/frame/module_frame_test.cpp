// The module frame: loading the real libqorvmail.so through the host's loader, the version and
// constructor records, every slot of the operation vector, the constructor's allocation
// failures, and the freestanding check of the module's imports.
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "access/operations.h"
#include "frame/am_ops.h"
#include "frame/globals.h"
#include "test_host.h"

namespace qor {
// Checks the module from three sides. The first two tests load the built library into a fresh Host
// and read its records, descriptor and slots through that host, so load_module has to succeed
// before anything else is looked at. The middle tests call the qor functions directly, under a
// ModuleHost where they need heap or flag state. The last two load nothing: they run nm on the
// library and compare its dynamic symbols with a fixed list. Each test builds its own host, so
// none depends on the order they run in.
void qorvmail(void** descriptor, int32_t* status);
}

namespace {

using qor::test::ModuleHost;

TEST(ModuleFrame, LoaderReachesRecordsAndDescriptor) {
  qor::kit::Host host;
  std::string error;
  ASSERT_EQ(host.load_module(qor::test::module_path(), &error), 0) << error;
  const qor::VersionRecord* version = host.version_record();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version->marker, "QOR_Image_Information=");
  // Four bytes are compared, so the terminating NUL after the three digits is part of the check.
  EXPECT_EQ(std::memcmp(version->record_level, "001", 4), 0);
  EXPECT_EQ(std::strlen(version->build_date), 11u);  // "Mmm dd yyyy"
  auto* constructor = static_cast<const qor::ProgramConstructor*>(version->constructors[0]);
  // The constructor list holds one entry and ends with a null pointer.
  EXPECT_EQ(version->constructors[1], nullptr);
  const uint8_t head[4] = {0x00, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(constructor->head, head, 4), 0);
  EXPECT_EQ(constructor->size_a, 1024u);
  EXPECT_EQ(constructor->size_b, 1024u);
  EXPECT_STREQ(constructor->name, "qorvmail");
  EXPECT_EQ(constructor->kind, 2u);
  EXPECT_EQ(constructor->program_number, 9683u);
  EXPECT_EQ(constructor->level, 15u);
  qor::AccessMethodDescriptor* descriptor = host.descriptor();
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(std::memcmp(descriptor->tag, "AMEC", 4), 0);
  EXPECT_EQ(std::memcmp(descriptor->name, "EMAIL   ", 8), 0);
  const uint8_t zero[12] = {};
  EXPECT_EQ(std::memcmp(descriptor->reserved0, zero, 8), 0);
  EXPECT_EQ(std::memcmp(descriptor->reserved2, zero, 12), 0);
  EXPECT_NE(host.physical_name_entry(), nullptr);
}

TEST(ModuleFrame, EverySlotOfTheRealModule) {
  qor::kit::Host host;
  ASSERT_EQ(host.load_module(qor::test::module_path()), 0);
  // Slots 30 and 36 are not listed: they must be filled, but are not called here.
  const std::set<int> unsupported = {5, 12, 13, 14, 15, 16, 17, 18, 22, 23, 24, 25,
                                     26, 27, 28, 29, 31, 32, 33, 34, 35};
  for (int slot = 0; slot < qor::ACCESS_METHOD_SLOTS; ++slot) {
    const qor::AccessMethodSlot& entry = host.descriptor()->ops->slots[slot];
    EXPECT_EQ(entry.zero, 0u) << slot;
    if (slot == 4 || slot >= 37) {
      EXPECT_EQ(entry.entry, nullptr) << "slot " << slot << " must be empty";
    } else {
      // This must stop the test rather than just record a failure, because an unsupported slot is
      // called through this pointer below.
      ASSERT_NE(entry.entry, nullptr) << slot;
    }
    if (unsupported.count(slot) != 0) {
      auto op = reinterpret_cast<qor::Status (*)(int, int, int)>(entry.entry);
      EXPECT_EQ(op(1, 2, 3), qor::RC_NOTSUPP) << slot;
    }
  }
  auto validate = host.slot_as<qor::OpValidate>(qor::SLOT_VALIDATE);
  EXPECT_EQ(validate("        "), qor::RC_BADNAME);
  // The explicit length of 8 keeps the leading NUL in the string; built from the bare literal it
  // would be empty.
  EXPECT_EQ(validate(std::string("\0BCDEFGH", 8).c_str()), qor::RC_BADNAME);
  EXPECT_EQ(validate("A       "), 0);
  EXPECT_EQ(validate("A B C   "), 0);
  auto flush = host.slot_as<qor::OpFile>(qor::SLOT_FLUSH);
  EXPECT_EQ(flush(nullptr), qor::RC_BADARG);
  // The pointer is not null but does not lead to an EmailFile, so this passes only while flush
  // needs nothing from the file's contents.
  EXPECT_EQ(flush(reinterpret_cast<qor::EmailFile*>(&host)), 0);
}

TEST(ModuleFrame, ConstructorAllocationFailuresLeaveNothing) {
  for (uint64_t failing : {1u, 2u}) {
    ModuleHost module;
    // Taken after the host is set up, since its own descriptor and vector already count as live
    // blocks.
    int64_t before = module->live_blocks();
    // Restarting the count makes fail_at relative to the call below: 1 fails its first allocation,
    // 2 lets the first succeed, and that block must then be given back.
    module->clock().allocations = 0;
    module->clock().fail_at = failing;
    // Starts as a non-null value, so the null seen afterwards must have been written by the
    // constructor.
    void* descriptor = reinterpret_cast<void*>(1);
    int32_t status = 0;
    qor::qorvmail(&descriptor, &status);
    EXPECT_EQ(status, qor::RC_NOMEM) << "allocation " << failing;
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_EQ(module->live_blocks(), before);
    EXPECT_EQ(module->misreleases(), 0);
  }
}

TEST(ModuleFrame, ServiceCallsSetTheUsedFlag) {
  ModuleHost module;
  qor::Gcb* gcb = module->gcb();
  // Cleared first, so that the 1 read later can only come from the heap calls in between.
  gcb->used_flags[30] = 0;
  void* block = qor::heap_alloc(16);
  qor::heap_free(block);  // releases go through yymheap, vector 30
  EXPECT_EQ(gcb->used_flags[30], 1);
  EXPECT_EQ(module->live_blocks(), 1 + 1);  // the descriptor and its vector
}

TEST(ModuleFrame, Vzsetl) {
  // The result is a zero-based position: '=' is at index 1 of "a=b". A length of zero or less
  // gives -1, the same as a character that is not found.
  EXPECT_EQ(qor::vzsetl("a=b", 3, '='), 1);
  EXPECT_EQ(qor::vzsetl("a=b", 0, '='), -1);
  EXPECT_EQ(qor::vzsetl("a=b", -4, '='), -1);
  EXPECT_EQ(qor::vzsetl("abc", 3, '='), -1);
}

// The module takes nothing from the system but memcpy and memset.
TEST(ModuleFrame, ModuleIsFreestanding) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer builds link the sanitizer runtime into the module";
#endif
  std::string command = "nm -D --undefined-only " + qor::test::module_path();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Beyond the two memory routines, these are names the toolchain's startup code refers to by
  // itself.
  const std::set<std::string> allowed = {"memcpy", "memset", "__cxa_finalize", "__gmon_start__",
                                         "_ITM_deregisterTMCloneTable",
                                         "_ITM_registerTMCloneTable"};
  std::set<std::string> imports;
  std::array<char, 512> line{};
  while (fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
    std::string text(line.data());
    // The symbol is the last word of the line; with no blank, npos + 1 wraps to 0 and the whole
    // line is taken.
    std::string symbol = text.substr(text.find_last_of(' ') + 1);
    while (!symbol.empty() && (symbol.back() == '\n' || symbol.back() == '\r')) symbol.pop_back();
    // Drops a version suffix, so "memcpy@VER" becomes "memcpy"; a name without '@' stays whole.
    symbol = symbol.substr(0, symbol.find('@'));
    imports.insert(symbol);
  }
  // If nm failed, the set of imports could be empty and the loop below would pass without checking
  // anything.
  ASSERT_EQ(pclose(pipe), 0);
  for (const std::string& symbol : imports) {
    EXPECT_TRUE(allowed.count(symbol) != 0) << "the module imports " << symbol;
  }
}

// Only the entry points, the three records and the exported routines are visible.
TEST(ModuleFrame, OnlyTheExportedNamesAreVisible) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer builds export the sanitizer's names";
#endif
  std::string command = "nm -D --defined-only " + qor::test::module_path();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const std::set<std::string> allowed = {
      "mcn_main", "yxepname", "vi_mcn", "mcn_pcns", "pcn_QORVMAIL", "u_deve", "u_devp",
      "encode_base64", "decode_base64", "ext_to_ct", "ct_to_ext", "hxesend", "vxesmtpterm"};
  std::array<char, 512> line{};
  while (fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
    std::string text(line.data());
    std::string symbol = text.substr(text.find_last_of(' ') + 1);
    while (!symbol.empty() && symbol.back() == '\n') symbol.pop_back();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "wzbbtol" passes, "awz" does not.
    bool string_utility = symbol.rfind("wz", 0) == 0;
    EXPECT_TRUE(allowed.count(symbol) != 0 || string_utility) << "the module exports " << symbol;
  }
  pclose(pipe);
}

}  // namespace

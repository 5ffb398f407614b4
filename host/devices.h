// The files of other devices that the host opens for the module: a PIPE command (pipe_device.cpp)
// and an ordinary file read as records (file_device.cpp). Each is a DeviceFile; the module holds
// the HostFile record at its start and calls its write and read entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/host_abi.h"
#include "frame/status.h"

namespace qor::kit {

class DeviceFile {
 public:
  DeviceFile();
  virtual ~DeviceFile() = default;
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  HostFile* handle() { return &entry_.handle; }
  static DeviceFile* owner_of(HostFile* handle) { return reinterpret_cast<Entry*>(handle)->owner; }

  // One record out; the next record in (end of file: END_OF_FILE); the end of the file, which
  // reports its outcome. close is called once, before destruction.
  virtual Status write(const char* record, int32_t length) = 0;
  virtual Status read(char** record, int32_t* length) = 0;
  virtual Status close() = 0;
  // Whether the record the last read handed out is a piece of a line that the next one goes on
  // with (the read's indicator byte: 1, else 0).
  virtual bool continues() const { return false; }

 private:
  struct Entry {
    HostFile handle;  // first: the module sees a HostFile*
    DeviceFile* owner;
  } entry_;
};

constexpr Status END_OF_FILE = 0x801;

// Runs `command` through /bin/sh -c with a pipe to its standard input. With trap_rc the close
// reports a non-zero exit status as a failure; the close waits close_timeout_ms for the command
// to end before it kills it.
std::unique_ptr<DeviceFile> open_pipe(const std::string& command, bool trap_rc,
                                      int32_t close_timeout_ms, Status* status);

// Opens `path` for reading as text lines (record format 1) or fixed records (format 2) of the
// block's record length, converting text from the block's input encoding to the session's.
std::unique_ptr<DeviceFile> open_ordinary_file(const std::string& path, const OpenBlock& block,
                                               Status* status);

// Keeps the wait status of a PIPE command that has ended, for last_pipe_command_end
// (pipe_command_end.cpp).
void record_pipe_command_end(int wait_status);

}  // namespace qor::kit

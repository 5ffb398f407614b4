// The host registry: a tree of keys, each with subkeys and named values (a type code and bytes),
// reached by the registry services xaaopen, xaaclos, xaaekey, xaaqkey and xaaqval. Key names
// and value names compare without regard to (ASCII) case; subkeys enumerate in the order they
// were added.
//
// Every host starts with the content types of CORE\FILETYPES: one subkey per file extension
// holding the text value (type 3) CONTENTTYPE, read from /etc/mime.types when it can be read,
// else from a small built-in table. Tests and programs change the registry through this class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::kit {

class Host;

class Registry {
 public:
  static constexpr const char* kFileTypes = "CORE\\FILETYPES";
  static constexpr const char* kContentType = "CONTENTTYPE";
  static constexpr const char* kSystemMimeTypes = "/etc/mime.types";

  // Sets a value, creating the keys of the path ("A\B\C") as needed; replaces a value of the
  // same name.
  void set_value(const std::string& key_path, const std::string& value_name, int32_t type,
                 const std::string& bytes);
  void set_text(const std::string& key_path, const std::string& value_name,
                const std::string& text);
  // Removes a key with its subkeys, or one value. False when there was none. Handles still open
  // on a removed key stay valid (they see the detached key) until closed.
  bool remove_key(const std::string& key_path);
  bool remove_value(const std::string& key_path, const std::string& value_name);
  bool has_key(const std::string& key_path) const;

  // Refills CORE\FILETYPES from a mime.types file ("type ext ext ..." lines, "#" comments; the
  // first type given for an extension wins), or from the built-in table when the file cannot be
  // read. Returns the number of extensions registered.
  int32_t fill_file_types(const std::string& mime_types_path = kSystemMimeTypes);
  // The built-in content types: (extension, type) rows.
  static const std::vector<std::pair<std::string, std::string>>& builtin_file_types();

  // Key handles handed out by xaaopen and not yet given back by xaaclos.
  int64_t open_handles() const;

  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The registry of a host (created, and filled, on first use).
Registry& registry(Host& host);

}  // namespace qor::kit

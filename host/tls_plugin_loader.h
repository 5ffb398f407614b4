// Finding and loading the TLS plug-in, libqortls.so (tls_plugin_abi.h), once per process.
//
// The plug-in is looked for only where the installation put it, never in the current folder:
//   1. $QORROOT/lib/libqortls.so, when QORROOT is set (qormail sets it to its root);
//   2. the folder of the file that holds the host kit (libqorhost.so, or the program the host
//      kit is linked into), then that folder's ../lib (a program in bin/ beside lib/).
// A path that is not absolute is passed over, and so is a file that another account could have
// put there: the file and its folder must belong to the superuser, the effective user or the
// owner of the host kit's own file, and be writable by no group but the user's own and by no
// other user. The first one that loads and offers this version of the table is kept for the
// life of the process; when none does, every call answers the same reason, which names each
// file tried and why it was not taken (the dynamic loader's words included).
#pragma once

#include <string>

#include "tls_plugin_abi.h"

namespace qor::kit {

// The plug-in's table, loaded on the first call (safe from several threads); null with the
// reason set when the plug-in cannot be had.
const QorTlsPlugin* tls_plugin(std::string* reason);

}  // namespace qor::kit

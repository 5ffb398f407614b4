// Where qormailer stores a message when QORMAILER_OUTBOX does not say.
//
// The root is $QORROOT, else the root this program lives in (utilities/bin/ under it). A root
// that was installed (it holds the file named by kInstalledRootMark, which the install rules put
// there) is shared by every user and may not be writable: its outbox is each user's own,
// $XDG_DATA_HOME/qormail/outbox, else ~/.local/share/qormail/outbox (missing folders are made,
// private). Any other root (a build folder) keeps its outbox inside: $QORROOT/outbox. Without
// QORROOT, a root that is not installed gives no outbox: a Failure says what to set.
#pragma once

#include <string>

namespace qormailer {

// The name of the mark, relative to the root.
inline constexpr char kInstalledRootMark[] = "installed";

std::string default_outbox();

}  // namespace qormailer

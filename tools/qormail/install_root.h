// The root qormail runs from: the folder that holds lib/libqorvmail.so and utilities/bin/, found
// from where the program itself lives, so that neither a checkout's build folder nor an
// installed copy needs QORROOT.
//
// Two layouts are known, tried in this order from the folder of the program:
//   ..               a build folder (build/native/bin/qormail), or a root installed whole
//   ../lib/qormail   an installation under a prefix (PREFIX/bin/qormail beside
//                    PREFIX/lib/qormail/lib/libqorvmail.so), as `cmake --install` and the
//                    package lay it out
// The first one that holds the module wins; when none does, the first is taken, so the error of
// the module's load names the path a user would look at.
#pragma once

#include <string>

namespace qormail {

// The folder the running program was started from (its links followed); "." when unknown.
std::string program_folder();

// The root for a program in `folder`, by the layouts above.
std::string root_for_program_folder(const std::string& folder);

}  // namespace qormail

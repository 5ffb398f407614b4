// Read-only constants shared by the layers: ten blanks and twenty zero bytes.
#include "frame/globals.h"

namespace qor {

const char _B_ten[10] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const char _Z_twenty[20] = {};

}  // namespace qor

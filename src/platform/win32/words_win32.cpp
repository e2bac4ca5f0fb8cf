#include "platform/words.h"

namespace qd::platform {

const Words& words() { return windows_words(); }

}  // namespace qd::platform

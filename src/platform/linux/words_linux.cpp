#include "platform/words.h"

namespace qd::platform {

const Words& words() { return linux_words(); }

}  // namespace qd::platform

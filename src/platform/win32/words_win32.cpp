/*
 * Selects the Windows name rules and the Windows wording for this build.
 */
#include "platform/words.h"

namespace qd::platform {

NameRules name_rules() { return NameRules::Windows; }

const Words& words() { return windows_words(); }

}  // namespace qd::platform

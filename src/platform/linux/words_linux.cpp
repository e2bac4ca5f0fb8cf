/*
 * Linux answers for the platform's naming questions: POSIX name rules, and the words from
 * linux_words().
 */
#include "platform/words.h"

namespace qd::platform {

NameRules name_rules() { return NameRules::Posix; }

const Words& words() { return linux_words(); }

}  // namespace qd::platform

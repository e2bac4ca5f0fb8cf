// Where this build has no window of its own, a desktop start serves the page as browser mode
// does and opens it in the default browser; the program runs until it is stopped.

#include "lib/core.h"

namespace qd::lib::detail {

int run_desktop(const RunOptions& options) {
    RunOptions browser = options;
    browser.mode = RunMode::Browser;
    browser.open_page = true;
    return run_browser(browser);
}

}  // namespace qd::lib::detail

// velmor-link-st: starts velmor-link from the launcher's own folder and ends at once. It
// passes no arguments on and does not wait: velmor-link's single-instance check makes a
// repeated launch harmless.
#include <cstdio>
#include <string>
#include <system_error>

#include "util-ex.h"
#include "platform/launch.h"

namespace {

const char kMainProgram[] = "velmor-link";
// velmor-link is a first stage that becomes this program from its own folder. Without it
// velmor-link would fail after we have ended, where nobody reads what it says.
const char kProgramProper[] = VELMOR_PROGRAM_PROPER;

// The words are the launcher's command line; none of them is passed on. Not even the
// first one names the folder: a shell that found the launcher on PATH gives its bare
// name, so the folder comes from the running executable.
int startMainProgram(int /*count*/, char* /*words*/[])
{
    try {
        const std::string mainProgram = platform::pathBeside(kMainProgram);
        platform::checkExecutable(mainProgram);
        platform::checkExecutable(platform::pathBeside(kProgramProper));
        platform::startDetached(mainProgram);
    } catch (const std::system_error& e) {
        // Nobody else would tell that velmor-link did not come up; a folder name may hold
        // any byte, and the report stays one line. Not cut like a peer's text: the reason
        // comes after the path, however long that is.
        std::fprintf(stderr, "velmor-link-st: %s\n",
                     UtilEx::escapeControlChars(e.what(), std::string::npos).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    return startMainProgram(argc, argv);
}

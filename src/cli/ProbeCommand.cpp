// tarnwick probe: the recognised format of each file, without loading it.
#include "app/FormatProbe.h"
#include "cli/CliSupport.h"
#include "cli/Commands.h"

#include <iostream>

namespace tarnwick::cli {

// Every file is reported, and a failure does not stop the loop. The exit status becomes failed if
// any file had an input problem or was not recognised.
int runProbe(const ProbeOptions& options) {
    int status = kExitOk;
    for (const std::string& path : options.files) {
        if (std::string problem = inputProblem(path); !problem.empty()) {
            reportError(path, problem);
            status = kExitFailed;
            continue;
        }
        // Stays -1 if probing recognises nothing. Otherwise probeFormatName fills it with the type
        // that moduleTypeDescription turns into words.
        int type = -1;
        const std::string format = probeFormatName(path, &type);
        if (format.empty()) {
            std::cout << printable(path) << ": not recognised\n";
            status = kExitFailed;
        } else {
            std::cout << printable(path) << ": " << format << " (" << moduleTypeDescription(type) << ")\n";
        }
    }
    // The status chosen above passes through finishStandardOutput, which returns the command's
    // exit code.
    return finishStandardOutput(status);
}

} // namespace tarnwick::cli

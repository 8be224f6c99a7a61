// qztctl's tariff toolkit: tariff files (compile, show, explain) and the fee
// of a tariff against the length of stay (fee table, fee plot).
#ifndef QZT_TOOLS_QZTCTL_TARIFF_COMMANDS_H
#define QZT_TOOLS_QZTCTL_TARIFF_COMMANDS_H

#include "commands.h"

namespace qztctl {

const std::vector<Command>& tariffCommands();

// `fee table ...` and `fee plot ...`: true when args[0] names one of them
// (and the command has run), false for the plain `fee` command.
bool runFeeTool(Context& ctx, const Args& args);

// The help lines of `fee table` and `fee plot`, appended to the help of `fee`.
#define QZTCTL_FEE_TOOL_HELP                                                               \
    "\n"                                                                                   \
    "qztctl fee table FILE [--entry now|\"YYYY-MM-DD hh:mm:ss\"] [--until HOURS] [--step " \
    "MINUTES]\n"                                                                           \
    "  CSV \"minutes,fee\" of the tariff file FILE for stays of 0, STEP, ... HOURS*60\n"   \
    "  minutes (defaults 24 hours, 15 minutes); fee in currency units or \"overflow\".\n"  \
    "qztctl fee plot FILE... [--entry now|\"YYYY-MM-DD hh:mm:ss\"] [--until HOURS] --svg " \
    "OUT.svg\n"                                                                            \
    "  draws the fee of each tariff file against the length of stay as an SVG picture\n"   \
    "  (--svg - writes it to stdout).\n"                                                   \
    "Both take --withdraw-free-period; the entry is now unless given; docs/fee.md\n"       \
    "describes tariff files."

}  // namespace qztctl

#endif  // QZT_TOOLS_QZTCTL_TARIFF_COMMANDS_H

// The dashboard's tariff page: the tariff files of one folder ([http]
// tariffs), each with its mode and explanation, and the plot of the fee
// against the length of stay that `qztctl fee plot` draws.
//
// A name from a request never becomes a path: it is looked up among the
// names the folder lists, and only files whose name (without ".toml") is 1 to
// 64 letters, digits, '-' or '_' are listed at all.
#ifndef QZT_TOOLS_QZTD_GATEWAY_TARIFF_PAGE_H
#define QZT_TOOLS_QZTD_GATEWAY_TARIFF_PAGE_H

#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"

namespace qztgw {

// {"tariffs": [{"name", "mode", "explanation"}]} sorted by name; a file that
// does not compile has mode null, an empty explanation and "error".
nlohmann::json tariffListJson(const std::string& folder);

// The SVG plot of the tariff `name` for stays from `entry` ("" for now;
// "YYYY-MM-DDThh:mm:ss") up to `until` hours ("" for 24; 1 to 744).  The
// outcome is 404 for a name not listed, 400 for bad parameters or a file that
// does not compile; on success `svg` holds the picture.
Outcome tariffPlot(const std::string& folder, const std::string& name, const std::string& entry,
                   const std::string& until, std::string& svg);

// The fee of a stay from `entry` to `exit` ("YYYY-MM-DDThh:mm:ss") with the
// tariff `name`: the JSON of `qztctl fee MODE BLOCK ENTRY EXIT --json` for the
// block the file compiles to, with the tariff's name added.  404 for a name
// not listed, 400 for bad times, an exit before the entry or a file that does
// not compile.
Outcome tariffQuote(const std::string& folder, const std::string& name, const std::string& entry,
                    const std::string& exit, nlohmann::json& quote);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_TARIFF_PAGE_H

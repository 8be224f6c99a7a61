// The configuration keys of how records are shown and counted: a layout
// field's `scale`, `labels` and `format`, the site's [service] timezone, and
// [stats] count_by and sum.  Called by parseConfig (config.cpp).
#ifndef QZT_TOOLS_QZTD_PRESENTATION_CONFIG_H
#define QZT_TOOLS_QZTD_PRESENTATION_CONFIG_H

#include <toml++/toml.h>

#include <vector>

#include "config.h"

namespace qztd {

// Reads the presentation keys of one [[layout.field]] table into `field`
// (whose type and length are read already).
void readPresentation(const toml::table& fieldTable, FieldSpec& field,
                      std::vector<ConfigError>& errors);
// Reads "timezone" of the [service] table.
void readTimezone(const toml::table& service, Config& out, std::vector<ConfigError>& errors);
// Reads the [stats] table; the layout must be read already.
void readStats(const toml::table& document, Config& out, std::vector<ConfigError>& errors);

// Refuses a field named like another's display text ("fee_text" beside
// "fee", or "collected_at_text"): the API shows both under those names.
void checkTextNames(const std::vector<FieldSpec>& layout, std::vector<ConfigError>& errors);

// The layout field of that name; null when there is none.
const FieldSpec* findField(const std::vector<FieldSpec>& layout, const std::string& name);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_PRESENTATION_CONFIG_H

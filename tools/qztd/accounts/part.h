// The accounts part of qztd: users, tokens, sessions and the audit trail in
// the store, their settings, and the session and audit routes.
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_PART_H
#define QZT_TOOLS_QZTD_ACCOUNTS_PART_H

#include <memory>
#include <string>

#include "accounts.h"
#include "config.h"

namespace qztacc {

// Adds the config check, the routes and the part (parts.cpp calls it).
void registerAccountsPart();

// The accounts over the store of `config`, for the part and for `qztd user`;
// null with a reason when the store cannot be opened.
std::shared_ptr<Accounts> openAccounts(const qztd::Config& config, Accounts::LogLine log,
                                       std::string& error);

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_PART_H

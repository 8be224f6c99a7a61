// The accounts part's HTTP routes: /api/v1/session (sign-in, who, sign-out)
// and /api/v1/audit with audit.csv.
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_HTTP_ROUTES_H
#define QZT_TOOLS_QZTD_ACCOUNTS_HTTP_ROUTES_H

namespace qztacc {

// Adds them to the gateway's routes (call before the gateway starts).
void addAccountRoutes();

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_HTTP_ROUTES_H

/*
 * Connects the accounts to the daemon. Registration only adds a config check, the routes and a
 * factory; the store is opened later, when the factory runs. openAccounts does that work for the
 * daemon and the command line alike, and AccountsPart then decides how long the gateway can see
 * the result.
 */
#include "part.h"

#include "http_routes.h"
#include "parts.h"

namespace qztacc {

namespace {

// The gateway has the accounts installed for just as long as this object lives. A handler that
// already holds the shared pointer can still finish after the destructor has installed null.
class AccountsPart : public qztd::ServicePart {
public:
    explicit AccountsPart(std::shared_ptr<Accounts> accounts) : m_accounts(std::move(accounts)) {
        qztgw::installAccounts(m_accounts);
    }
    ~AccountsPart() override { qztgw::installAccounts(nullptr); }

private:
    std::shared_ptr<Accounts> m_accounts;
};

}  // namespace

std::shared_ptr<Accounts> openAccounts(const qztd::Config& config, Accounts::LogLine log,
                                       std::string& error) {
    // libsodium must be initialised before its other functions are used, so this comes before any
    // password or token work.
    if (!initSecrets()) {
        error = "cannot start libsodium (no source of random numbers?)";
        return nullptr;
    }
    std::vector<qztd::ConfigError> errors;
    AccountSettings settings = readAccountSettings(config.document, errors);
    // `error` holds one text, so only the first mistake is passed on; the registered config check
    // collects them all.
    if (!errors.empty()) {
        error = errors.front().reason;
        return nullptr;
    }
    std::unique_ptr<SqlDb> db = makeSqlDb(config.storeUrl, error);
    if (!db) {
        return nullptr;
    }
    auto store = std::make_unique<AccountStore>(std::move(db));
    if (!store->open(error)) {
        error = "cannot open the accounts in the store: " + error;
        return nullptr;
    }
    return std::make_shared<Accounts>(std::move(store), settings, std::move(log));
}

void registerAccountsPart() {
    // Run only for the errors it appends; the settings it returns are dropped, and openAccounts
    // reads them again.
    qztd::addConfigCheck([](const toml::table& document, std::vector<qztd::ConfigError>& errors) {
        readAccountSettings(document, errors);
    });
    addAccountRoutes();
    qztd::addServicePart([](qztd::Collector& collector, qztd::Logger& log,
                            std::string& error) -> std::unique_ptr<qztd::ServicePart> {
        auto accounts = openAccounts(
            collector.config(),
            [&log](const std::string& level, const std::string& line) {
                log.event(level, "accounts", "", line);
            },
            error);
        if (!accounts) {
            error = "accounts: " + error;
            return nullptr;
        }
        accounts->watchForAccounts();
        return std::make_unique<AccountsPart>(std::move(accounts));
    });
}

}  // namespace qztacc

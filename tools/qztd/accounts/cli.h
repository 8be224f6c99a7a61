// `qztd user --config FILE ACTION ...`: the users and tokens of a qztd, kept
// in its store.  Every change writes its audit row (via "cli", the actor the
// system user running the command, as "unix:NAME").
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_CLI_H
#define QZT_TOOLS_QZTD_ACCOUNTS_CLI_H

#include <CLI/CLI.hpp>
#include <string>

namespace qztacc {

class UserCommand {
public:
    // Adds `user` and its actions to `app`.
    explicit UserCommand(CLI::App& app);
    bool parsed() const;
    // Runs the parsed action: 0 done, 2 with a reason on stderr.
    int run();

private:
    CLI::App* m_user = nullptr;
    CLI::App* m_add = nullptr;
    CLI::App* m_list = nullptr;
    CLI::App* m_passwd = nullptr;
    CLI::App* m_disable = nullptr;
    CLI::App* m_enable = nullptr;
    CLI::App* m_token = nullptr;
    CLI::App* m_revoke = nullptr;
    std::string m_config;
    std::string m_name;
    std::string m_role;
    std::string m_expires = "90d";
    std::string m_tokenId;
    bool m_passwordStdin = false;
};

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_CLI_H

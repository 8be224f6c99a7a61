/*
 * Turns `qztd user ...` into one change or query on the accounts store. CLI11 fills the member
 * fields while parsing, then run() loads the config, opens the accounts and takes the branch of
 * the action that was parsed. Changes go through the Accounts object together with the Unix user
 * who makes them, while listing and lookups read its store directly. The object must exist before
 * the parse, and run() belongs after it. Results go to stdout, failures to stderr with status 2.
 */
#include "cli.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "config.h"
#include "part.h"

namespace qztacc {

namespace {

// Returning the status from here lets a branch report and leave in one step: `return
// refuse(error);`.
int refuse(const std::string& reason) {
    std::fprintf(stderr, "qztd user: %s\n", reason.c_str());
    return 2;
}

// The effective uid counts, so under sudo the actor is the user the command runs as. A uid with no
// passwd entry is given as its number, e.g. "unix:1001".
std::string systemUser() {
    const passwd* pw = getpwuid(geteuid());
    return std::string("unix:") + (pw != nullptr ? pw->pw_name : std::to_string(geteuid()));
}

// One line of `in` without its line end; false at the end of the input.
bool readLine(std::FILE* in, std::string& line) {
    line.clear();
    int c = 0;
    bool any = false;
    // `any` tells an empty line from the end of the input: "\n" gives true with an empty line, no
    // bytes at all give false. A last line without a newline still counts as a line.
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        line += static_cast<char>(c);
    }
    // Input with CRLF ends works too: "pw\r\n" gives "pw". One CR at most is dropped; spaces stay
    // part of the line.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return any;
}

// From stdin with --password-stdin, else twice from the terminal without echo.
bool readPassword(bool fromStdin, const std::string& name, std::string& password,
                  std::string& reason) {
    // A single line is enough here, with no repeat. An empty line succeeds as an empty password;
    // only input without a single byte fails at this point.
    if (fromStdin) {
        if (!readLine(stdin, password)) {
            reason = "no password on stdin";
            return false;
        }
        return true;
    }
    // Opening the controlling terminal itself keeps the dialogue working when stdin or stdout is
    // redirected, and keeps the prompts out of captured output.
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) {
        reason = "no terminal to ask for the password: use --password-stdin";
        return false;
    }
    termios saved{};
    const int fd = fileno(tty);
    // `quiet` also records that `saved` holds real attributes; the restore below depends on it, or
    // it would write a zeroed termios to the terminal.
    const bool quiet = tcgetattr(fd, &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH discards input typed before the prompt, so stray keys do not become part of
        // the password.
        tcsetattr(fd, TCSAFLUSH, &silent);
    }
    std::string again;
    std::fprintf(tty, "Password for %s: ", name.c_str());
    std::fflush(tty);
    bool ok = readLine(tty, password);
    std::fprintf(tty, "\nAgain: ");
    std::fflush(tty);
    // readLine stands before `&& ok` so that the second prompt waits for its answer even when the
    // first read failed; the other way round, the short circuit would skip it.
    ok = readLine(tty, again) && ok;
    std::fprintf(tty, "\n");
    // Terminal attributes outlive the process, so without this the user's shell would be left
    // without echo. It needs `fd`, hence before the fclose.
    if (quiet) {
        tcsetattr(fd, TCSAFLUSH, &saved);
    }
    std::fclose(tty);
    if (!ok || password != again) {
        reason = "the two passwords differ";
        return false;
    }
    return true;
}

// The time is UTC, as the "Z" says: 0 gives "1970-01-01T00:00:00Z".
std::string unixTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

// The actions share m_name and m_passwordStdin, which works because one run accepts exactly one
// action. CLI11 keeps references to these members, so the object must stay at its address until
// the parse is over. An option that is not given leaves its member alone, which is how m_expires
// keeps "90d".
UserCommand::UserCommand(CLI::App& app) {
    m_user = app.add_subcommand("user", "manage the users and tokens in the store");
    m_user->add_option("--config", m_config, "config file")->required();
    m_user->require_subcommand(1, 1);
    m_add = m_user->add_subcommand("add", "add a user");
    m_add->add_option("name", m_name, "user name")->required();
    m_add->add_option("--role", m_role, "viewer, operator or admin")->required();
    m_add->add_flag("--password-stdin", m_passwordStdin, "read the password from stdin");
    m_list = m_user->add_subcommand("list", "list the users");
    m_passwd = m_user->add_subcommand("passwd", "set a user's password");
    m_passwd->add_option("name", m_name, "user name")->required();
    m_passwd->add_flag("--password-stdin", m_passwordStdin, "read the password from stdin");
    m_disable = m_user->add_subcommand("disable", "disable a user: its sessions and tokens end");
    m_disable->add_option("name", m_name, "user name")->required();
    m_enable = m_user->add_subcommand("enable", "enable a user again");
    m_enable->add_option("name", m_name, "user name")->required();
    m_token = m_user->add_subcommand("token", "make a new API token (printed this once)");
    m_token->add_option("name", m_name, "user name")->required();
    m_token->add_option("--expires", m_expires, "lifetime: 90d, 12h, ... or never (default 90d)");
    m_revoke = m_user->add_subcommand("revoke", "end an API token");
    m_revoke->add_option("name", m_name, "user name")->required();
    m_revoke->add_option("token_id", m_tokenId, "the token's id")->required();
}

bool UserCommand::parsed() const {
    return m_user->parsed();
}

int UserCommand::run() {
    qztd::Config config;
    std::vector<qztd::ConfigError> errors;
    // The errors are all printed, one to a line, so several mistakes in the file show up in one
    // run.
    if (!qztd::loadConfig(m_config, config, errors)) {
        for (const auto& e : errors) {
            std::fprintf(stderr, "%s\n", qztd::formatConfigError(m_config, e).c_str());
        }
        return 2;
    }
    std::string error;
    auto accounts = openAccounts(config, nullptr, error);
    if (!accounts) {
        return refuse(error);
    }
    const Changer by{systemUser(), "cli", "local"};
    std::string password;

    if (m_add->parsed()) {
        // Checked before the prompt, so nobody types a password twice for a name that is refused
        // anyway.
        if (!validUserName(m_name)) {
            return refuse("a user name has 1 to 64 letters, digits, '.', '_', '-' or '@'");
        }
        // The short circuit keeps addUser from running without a password. Whichever call fails
        // has put its reason in `error`.
        if (!readPassword(m_passwordStdin, m_name, password, error) ||
            !accounts->addUser(m_name, m_role, password, by, error)) {
            return refuse(error);
        }
        std::printf("added %s (%s)\n", m_name.c_str(), m_role.c_str());
        return 0;
    }
    if (m_list->parsed()) {
        std::vector<User> users;
        if (!accounts->store().listUsers(users, error)) {
            return refuse(error);
        }
        std::printf("%-24s %-9s %-9s %s\n", "name", "role", "state", "tokens");
        for (const auto& u : users) {
            std::vector<Token> tokens;
            // One query per user. A failure here can come after the header and earlier rows are
            // printed, so a script must go by the exit status.
            if (!accounts->store().listTokens(u.name, tokens, error)) {
                return refuse(error);
            }
            std::string ids;
            for (const auto& t : tokens) {
                // Ids are joined as "a,b". A user without tokens gets "-" below, so the column is
                // never blank for tools that split on spaces.
                ids += (ids.empty() ? "" : ",") + t.id;
            }
            std::printf("%-24s %-9s %-9s %s\n", u.name.c_str(), u.role.c_str(),
                        u.disabled ? "disabled" : "enabled", ids.empty() ? "-" : ids.c_str());
        }
        return 0;
    }
    if (m_passwd->parsed()) {
        User u;
        bool found = false;
        // The lookup comes first so that an unknown name is refused before the prompt. A false
        // return means the store failed; a missing user is reported through `found`.
        if (!accounts->store().findUser(m_name, u, found, error)) {
            return refuse(error);
        }
        if (!found) {
            return refuse("no user named " + m_name);
        }
        if (!readPassword(m_passwordStdin, m_name, password, error) ||
            !accounts->setPassword(m_name, password, by, error)) {
            return refuse(error);
        }
        std::printf("changed the password of %s; its sessions ended\n", m_name.c_str());
        return 0;
    }
    if (m_disable->parsed() || m_enable->parsed()) {
        // Exactly one of the two was parsed, so false here means enable.
        const bool disable = m_disable->parsed();
        if (!accounts->setDisabled(m_name, disable, by, error)) {
            return refuse(error);
        }
        std::printf(disable ? "disabled %s; its sessions and tokens ended\n" : "enabled %s\n",
                    m_name.c_str());
        return 0;
    }
    if (m_token->parsed()) {
        // A lifetime of 0 stands for "never". parseDuration refuses results of 0, so "0d" is an
        // error and cannot turn into an endless token. The default "90d" gives 90 * 86400 =
        // 7776000 seconds.
        int64_t lifetime = 0;
        if (m_expires != "never" && !parseDuration(m_expires, lifetime)) {
            return refuse("--expires must be a duration such as 90d or 12h, or never");
        }
        NewToken token;
        if (!accounts->createToken(m_name, lifetime, by, token, error)) {
            return refuse(error);
        }
        std::printf("id %s\ntoken %s\n", token.id.c_str(), token.token.c_str());
        // The note goes to stderr so that stdout holds just the id and token lines for a script to
        // capture. The expiry is worked out from the clock here, not read back from the new token.
        std::fprintf(stderr, "The token is shown only now; it %s.\n",
                     lifetime == 0
                         ? "never expires"
                         : ("expires " + unixTime(std::time(nullptr) + lifetime)).c_str());
        return 0;
    }
    if (m_revoke->parsed()) {
        if (!accounts->revokeToken(m_name, m_tokenId, by, error)) {
            return refuse(error);
        }
        std::printf("revoked the token %s of %s\n", m_tokenId.c_str(), m_name.c_str());
        return 0;
    }
    // A successful parse has picked one of the actions above, so this is only a backstop, for
    // instance for an action added to the constructor but not to run().
    return refuse("no action given");
}

}  // namespace qztacc

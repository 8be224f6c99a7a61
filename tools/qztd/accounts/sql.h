// A small SQL connection for the accounts tables, over the same store as the
// records (SQLite file or PostgreSQL server), so that one set of statements
// serves both back ends.  Statements use "?" placeholders.
//
// Thread-safety: none; the account store serialises its calls.
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_SQL_H
#define QZT_TOOLS_QZTD_ACCOUNTS_SQL_H

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qztacc {

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlRow = std::vector<std::string>;  // NULL reads as ""

class SqlDb {
public:
    virtual ~SqlDb() = default;
    virtual bool open(std::string& error) = 0;
    // One statement; `rows` (when given) receives what it returns.
    virtual bool run(const std::string& sql, const std::vector<SqlValue>& params,
                     std::vector<SqlRow>* rows, std::string& error) = 0;
    // Several statements without parameters (the schema).
    virtual bool script(const std::string& sql, std::string& error) = 0;
    virtual bool postgres() const = 0;
    // The process is stopping: a call waiting on the server ends soon.
    virtual void abandon() {}
};

// For the store URL of the configuration (sqlite:// or postgresql://).
std::unique_ptr<SqlDb> makeSqlDb(const std::string& storeUrl, std::string& error);

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_SQL_H

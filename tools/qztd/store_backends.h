// The two back ends behind makeStore().
#ifndef QZT_TOOLS_QZTD_STORE_BACKENDS_H
#define QZT_TOOLS_QZTD_STORE_BACKENDS_H

#include "store.h"

namespace qztd {

std::unique_ptr<Store> makeSqliteStore(const std::string& path,
                                       const std::vector<FieldSpec>& layout);
std::unique_ptr<Store> makePostgresStore(const std::string& url,
                                         const std::vector<FieldSpec>& layout);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_STORE_BACKENDS_H

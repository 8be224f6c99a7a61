/*
 * Stores a single record by sending it through commitBatch as a one-item batch.
 */
#include "store.h"

namespace qztd {

bool Store::commit(const std::string& device, const std::string& payload,
                   const std::vector<DecodedField>& fields, StoredRecord& out, std::string& error) {
    std::vector<CommitItem> batch(1);
    batch[0].device = device;
    batch[0].payload = payload;
    batch[0].fields = fields;
    if (!commitBatch(batch, error)) {
        return false;
    }
    // A successful transaction can still have left this item out, so its own flag decides.
    if (!batch[0].committed) {
        error = batch[0].error;
        return false;
    }
    out = std::move(batch[0].stored);
    return true;
}

}  // namespace qztd

/*
 * Resolves relative file names against a folder read from the environment on each call; empty
 * paths come back unchanged.
 */
#include "state_folder.h"

#include <cstdlib>

namespace qztd {

std::string stateFolder() {
    const char* given = std::getenv("STATE_DIRECTORY");
    std::string folder = given == nullptr ? "" : given;
    // Without a ':' find() gives npos, so the whole text stays; "/a:/b" gives "/a".
    folder = folder.substr(0, folder.find(':'));
    return folder.empty() ? "." : folder;
}

std::string inStateFolder(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    const std::string folder = stateFolder();
    return folder == "." ? path : folder + "/" + path;
}

}  // namespace qztd

// The folder qztd keeps its own files in: the one systemd gives the service
// (StateDirectory=, passed as $STATE_DIRECTORY), else the working folder.
// Under systemd with ProtectSystem=strict the working folder is "/", which
// is read-only, so a relative path must never land there.
#ifndef QZT_TOOLS_QZTD_STATE_FOLDER_H
#define QZT_TOOLS_QZTD_STATE_FOLDER_H

#include <string>

namespace qztd {

// $STATE_DIRECTORY (its first folder when it lists several), else ".".
std::string stateFolder();
// `path` itself when absolute, else `path` inside stateFolder().
std::string inStateFolder(const std::string& path);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_STATE_FOLDER_H

# Writes OUTPUT, a C++ source holding every file of the dashboard as a table
# of WebAsset entries (see web_assets.h).  Run with -DWEB_DIR= -DOUTPUT=.
file(GLOB files RELATIVE ${WEB_DIR} ${WEB_DIR}/*.html ${WEB_DIR}/*.js ${WEB_DIR}/*.css)
list(SORT files)
set(entries "")
set(bodies "")
set(index 0)
foreach(name IN LISTS files)
  file(READ ${WEB_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    set(type "text/css; charset=utf-8")
  endif()
  string(APPEND bodies "const unsigned char kBody${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"/${name}\", \"${type}\", reinterpret_cast<const char*>(kBody${index}), ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from tools/qztd/web by embed_web.cmake; do not edit.
#include \"web_assets.h\"

#include <cstring>

namespace qztgw {
namespace {
${bodies}
const WebAsset kAssets[] = {
${entries}};
}  // namespace

const WebAsset* findWebAsset(const char* path) {
    for (const auto& asset : kAssets) {
        if (std::strcmp(asset.path, path) == 0) {
            return &asset;
        }
    }
    return nullptr;
}

}  // namespace qztgw
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)

// The page, script and style of the editor, compiled into the program from
// src/editor/assets/ so that nothing is served from the file system.
#pragma once

#include <string_view>

namespace tarnwick::editor {

extern const std::string_view kIndexHtml;
extern const std::string_view kAppJs;
extern const std::string_view kStyleCss;

}  // namespace tarnwick::editor

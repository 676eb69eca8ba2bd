// The front end's built files, compiled into the executable.
#pragma once

#include <span>
#include <string_view>

namespace nuvani::shell {

struct Asset {
    std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
    std::string_view contentType;
    std::string_view bytes;
};

// Every file of the built front end, as embedded at build time.
std::span<const Asset> embeddedAssets();

// The content type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view path);

}  // namespace nuvani::shell

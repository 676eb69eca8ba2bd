# cmake -DDIST=<dir> -DOUT=<file.cpp> [-DFUNC=<name>] [-DPLACEHOLDER=ON] -P embed_assets.cmake
# Writes a source file that embeds every file under DIST (with .incbin, so large font files cost
# nothing at configure time). The file's text carries each input's hash, so a changed input
# changes the source and the compiler runs again. When DIST has no index.html (the front end is
# not built in this tree), a small page of our own stands in, so the shell still has something
# to show and the bridge tests something to fetch.
if(NOT FUNC)
  set(FUNC embeddedAssets)
endif()
if(PLACEHOLDER AND NOT EXISTS "${DIST}/index.html")
  set(DIST "${OUT}.placeholder")
  file(MAKE_DIRECTORY "${DIST}")
  file(WRITE "${DIST}/index.html.tmp" [=[<!doctype html>
<html><head><meta charset="utf-8"><title>Nuvani</title>
<style>body{margin:0;font:16px sans-serif;background:#1a1f2b;color:#f3f5f9;display:flex;
align-items:center;justify-content:center;height:100vh}</style></head>
<body><p id="msg">Nuvani</p>
<script>
// Stand-in for the built front end: tells the application it has drawn, so the window shows.
fetch('/rpc/Version', {method: 'POST', body: '[]'}).then(r => r.json())
  .then(v => { document.getElementById('msg').textContent = 'Nuvani ' + v; })
  .catch(() => {})
  .finally(() => fetch('/rpc/UIReady', {method: 'POST', body: '[]'}).catch(() => {}));
</script></body></html>
]=])
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${DIST}/index.html.tmp" "${DIST}/index.html")
  file(REMOVE "${DIST}/index.html.tmp")
endif()

file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(FILTER files EXCLUDE REGEX "\\.tmp$")
list(SORT files)

set(asm "")
set(table "")
set(i 0)
foreach(f ${files})
  file(SHA256 "${DIST}/${f}" hash)
  file(SIZE "${DIST}/${f}" size)
  string(APPEND asm "    \".balign 16\\n\"\n    \"${FUNC}_${i}:\\n\"\n    \".incbin \\\"${DIST}/${f}\\\"\\n\"  // ${hash}\n")
  string(APPEND table "    {\"/${f}\", contentTypeFor(\"${f}\"), {${FUNC}_${i}, ${size}}},\n")
  string(APPEND decls "extern \"C\" const char ${FUNC}_${i}[];\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from ${DIST} by shell/embed_assets.cmake; do not edit.
#include \"shell/assets.h\"
#include <span>

// COFF's assembler has no .previous: the section the compiler was in at file scope is .text.
#ifdef _WIN32
#define NUVANI_RODATA \".section .rdata,\\\"dr\\\"\\n\"
#define NUVANI_RODATA_END \".text\\n\"
#else
#define NUVANI_RODATA \".section .rodata\\n\"
#define NUVANI_RODATA_END \".previous\\n\"
#endif

__asm__(NUVANI_RODATA
${asm}    NUVANI_RODATA_END);

${decls}
namespace nuvani::shell {

std::span<const Asset> ${FUNC}();
std::span<const Asset> ${FUNC}() {
    static const Asset assets[] = {
${table}    };
    return assets;
}

}  // namespace nuvani::shell
")
file(WRITE "${OUT}.tmp" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")

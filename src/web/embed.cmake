# Writes OUTPUT, a C++ source defining rh::web::dashboardPage() over the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include \"web/dashboard_page.hpp\"\n\nnamespace rh::web {\nnamespace {\nconstexpr char kPage[${size} + 1] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view dashboardPage() { return {kPage, ${size}}; }\n\n}  // namespace rh::web\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

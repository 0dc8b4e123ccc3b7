# Called by lv_embed: writes OUT, a C++ source holding the bytes of IN as NS::NAME.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${NS} {\n"
  "namespace { constexpr char kBytes[] = {${body} '\\0'}; }\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}{kBytes, ${size}};\n"
  "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")

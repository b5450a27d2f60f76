# Writes OUTPUT, a C++ source defining snipwise::service::BannerGif() as the
# bytes of INPUT. Run as a build step: cmake -DINPUT=... -DOUTPUT=... -P EmbedFile.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR byteCount "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']*',){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by EmbedFile.cmake.\n"
  "#include \"service/Banner.h\"\n\n"
  "namespace snipwise::service {\n\n"
  "namespace {\nconstexpr char Bytes[] = {\n${bytes}\n};\n}\n\n"
  "std::string_view BannerGif() { return { Bytes, ${byteCount} }; }\n\n"
  "} // namespace snipwise::service\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

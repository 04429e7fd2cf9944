# Writes a C++ source that holds the given files as byte arrays, so the binary carries its page
# and assets. Run as: cmake -DOUTPUT=out.cpp -DPAGE=page.html -DASSETS="a;b" -P embed_files.cmake
# The page becomes panelPage(); the assets become assetFiles() under their bare file names.

set(body "// Generated at build time from the page and asset files; do not edit.\n")
string(APPEND body "#include \"panel/embedded_files.h\"\n\nnamespace nubo {\nnamespace {\n\n")

function(append_array var name file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # 32 bytes a line keeps the generated file readable in a diff tool.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  # One extra zero byte: a zero-length array is not valid C++ for an empty file.
  set(${var} "${${var}}const unsigned char ${name}[] = {\n${bytes}0x00};\n")
  set(${var} "${${var}}constexpr std::size_t ${name}Size = ${size};\n\n" PARENT_SCOPE)
endfunction()

append_array(body kPage "${PAGE}")
set(table "")
set(index 0)
foreach(asset IN LISTS ASSETS)
  append_array(body kAsset${index} "${asset}")
  get_filename_component(assetName "${asset}" NAME)
  string(APPEND table "    {\"${assetName}\", {reinterpret_cast<const char*>(kAsset${index}), kAsset${index}Size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

string(APPEND body "const EmbeddedFile kAssets[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::string_view panelPage() {\n  return {reinterpret_cast<const char*>(kPage), kPageSize};\n}\n\n")
string(APPEND body "std::span<const EmbeddedFile> assetFiles() { return kAssets; }\n\n}  // namespace nubo\n")

# Only touch the output when it changes, so an unrelated re-run recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")

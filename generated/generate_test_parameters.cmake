# Writes the header zof_test_parameters.h (per-level workload parameters, test categories)
# from the level description:
#   cmake -DLEVELS=<zof_test_levels.txt> -DOUTPUT=<zof_test_parameters.h> -P <this script>

cmake_minimum_required(VERSION 3.25)
# Fields of TestParameters::LevelParameters in declaration order: name, C++ type, shape.
set(level_fields
  "memory_sizes size_t list"
  "block_sizes int list"
  "iterations int scalar"
  "warmups int scalar"
  "cg_iterations int scalar"
  "math_accuracy_iterations uint64_t scalar"
  "math_accuracy_max_memory_percentage int scalar"
  "math_max_memory size_t scalar"
  "math_reduction_factor double scalar")

function(fail message)
  message(FATAL_ERROR "${LEVELS}: ${message}")
endfunction()

# Splits a field description into field_name, field_type and field_shape.
macro(unpack_field field)
  string(REPLACE " " ";" field_parts "${field}")
  list(GET field_parts 0 field_name)
  list(GET field_parts 1 field_type)
  list(GET field_parts 2 field_shape)
endmacro()

set(field_names "")
foreach(field IN LISTS level_fields)
  unpack_field("${field}")
  list(APPEND field_names ${field_name})
endforeach()

# --- Read the description.
file(STRINGS "${LEVELS}" lines)
set(section "")
set(levels "")
set(categories "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line MATCHES "^\\[([a-z0-9_]+)\\]$")
    set(section "${CMAKE_MATCH_1}")
    if(section IN_LIST levels OR (section STREQUAL "categories" AND DEFINED seen_categories))
      fail("section [${section}] appears twice")
    elseif(section MATCHES "^level_[0-9]+$")
      list(APPEND levels ${section})
    elseif(section STREQUAL "categories")
      set(seen_categories TRUE)
    else()
      fail("unknown section [${section}]")
    endif()
    continue()
  endif()
  if(NOT line MATCHES "^([a-z_]+) *= *(.+)$")
    fail("cannot read the line '${line}'")
  endif()
  set(key "${CMAKE_MATCH_1}")
  string(REGEX REPLACE " +" ";" values "${CMAKE_MATCH_2}")
  if(section STREQUAL "")
    fail("'${key}' stands before any section")
  elseif(section STREQUAL "categories")
    if(key IN_LIST categories)
      fail("category '${key}' is set twice")
    endif()
    foreach(value IN LISTS values)
      if(NOT value MATCHES "^[0-9]+$")
        fail("category '${key}': '${value}' is not a level number")
      endif()
    endforeach()
    list(APPEND categories ${key})
    set(category_${key} "${values}")
  else()
    if(NOT key IN_LIST field_names)
      fail("[${section}] has the unknown field '${key}'")
    elseif(DEFINED value_${section}_${key})
      fail("[${section}] sets '${key}' twice")
    endif()
    set(value_${section}_${key} "${values}")
  endif()
endforeach()
if(levels STREQUAL "")
  fail("no level is described")
endif()

# --- Write the header.
set(header "// Generated at build time from zof_test_levels.txt; do not edit.\n")
string(APPEND header "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n#include <iterator>\n")
string(APPEND header "#include <map>\n#include <string>\n#include <vector>\n\n")
string(APPEND header "namespace TestParameters {\n\nstruct LevelParameters {\n")
foreach(field IN LISTS level_fields)
  unpack_field("${field}")
  if(field_shape STREQUAL "list")
    string(APPEND header "  std::vector<${field_type}> ${field_name};\n")
  else()
    string(APPEND header "  ${field_type} ${field_name};\n")
  endif()
endforeach()
string(APPEND header "};\n")

set(level_initializers "")
foreach(level IN LISTS levels)
  string(APPEND header "\n")
  set(initializer "")
  foreach(field IN LISTS level_fields)
    unpack_field("${field}")
    set(constant ${level}_${field_name})
    if(NOT DEFINED value_${level}_${field_name})
      fail("[${level}] does not set '${field_name}'")
    endif()
    set(values "${value_${level}_${field_name}}")
    foreach(value IN LISTS values)
      if(NOT value MATCHES "^[0-9]+(\\.[0-9]+)?$" OR
         (NOT field_type STREQUAL "double" AND NOT value MATCHES "^[0-9]+$"))
        fail("[${level}] ${field_name}: '${value}' is not a ${field_type}")
      endif()
    endforeach()
    list(JOIN values ", " joined)
    if(field_shape STREQUAL "list")
      string(APPEND header "inline constexpr ${field_type} ${constant}[] = {${joined}};\n")
      string(APPEND initializer "      {std::begin(${constant}), std::end(${constant})},\n")
    else()
      list(LENGTH values count)
      if(NOT count EQUAL 1)
        fail("[${level}] ${field_name} takes one value, not ${count}")
      endif()
      string(APPEND header "inline constexpr ${field_type} ${constant} = ${joined};\n")
      string(APPEND initializer "      ${constant},\n")
    endif()
  endforeach()
  string(REGEX REPLACE ",\n$" "\n" initializer "${initializer}")
  string(APPEND level_initializers "  levels[\"${level}\"] = LevelParameters{\n${initializer}  };\n")
endforeach()

string(APPEND header "
inline std::map<std::string, LevelParameters> initializeLevelParameters() {
  std::map<std::string, LevelParameters> levels;
${level_initializers}  return levels;
}

}  // namespace TestParameters

namespace TestCategories {

")
set(category_initializers "")
foreach(category IN LISTS categories)
  list(JOIN category_${category} ", " joined)
  string(APPEND header "inline constexpr int ${category}_levels[] = {${joined}};\n")
  string(APPEND category_initializers
         "  categories[\"${category}\"] = {std::begin(${category}_levels), std::end(${category}_levels)};\n")
endforeach()
string(APPEND header "
inline std::map<std::string, std::vector<int>> initializeTestCategories() {
  std::map<std::string, std::vector<int>> categories;
${category_initializers}  return categories;
}

}  // namespace TestCategories
")

file(WRITE "${OUTPUT}" "${header}")

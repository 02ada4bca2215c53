# The message catalogue of the quillkit text domain, run as a CMake script
# (cmake -DACTION=... -P po/catalogue.cmake) by the build, the tests and the
# maintainer target update-po.
#
# The template po/quillkit.pot is what xgettext finds in src/: every string
# passed to _() (the macro in src/support/support.h), each marked c-format
# so that msgfmt --check holds every translation to the same printf
# directives, in the same order. Each po/<lang>.po holds one translation.
#
# ACTION=extract  write the template of the current sources to OUTPUT
# ACTION=check    compare OUTPUT (a template just extracted) with the
#                 checked-in template and the translations; report problems
#                 with SEVERITY (WARNING for the build, FATAL_ERROR for tests)
# ACTION=verify   extract to OUTPUT, then check with FATAL_ERROR
# ACTION=update   extract to OUTPUT, copy it over po/quillkit.pot and merge
#                 it into every po/<lang>.po
#
# Other variables: SOURCE_DIR (the project), XGETTEXT, MSGCMP, MSGMERGE,
# MSGATTRIB (the gettext tools), PACKAGE_VERSION, BUGS_ADDRESS.
cmake_minimum_required(VERSION 3.20)

set(template "${SOURCE_DIR}/po/quillkit.pot")
set(update_hint "cmake --build <build dir> --target update-po")

function(extract_template)
  # Globbed here, not at configure time, so that a file added to src/ is
  # always part of the template.
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
  list(SORT sources)
  get_filename_component(dir "${OUTPUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(
    COMMAND "${XGETTEXT}" --keyword=_ --flag=_:1:c-format --language=C++
            --from-code=UTF-8 --add-comments=TRANSLATORS: --add-location=file
            --sort-by-file --force-po
            --package-name=quillkit --package-version=${PACKAGE_VERSION}
            --msgid-bugs-address=${BUGS_ADDRESS}
            "--copyright-holder=the hdrmend developers"
            -o "${OUTPUT}" ${sources}
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "xgettext failed on the sources")
  endif()
  file(READ "${OUTPUT}" text)
  string(REPLACE "# SOME DESCRIPTIVE TITLE.\n" "# Messages of hdrmend, text domain quillkit.\n" text "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endfunction()

# Sets RESULT to whether every message of REF is in DEF (translated, unless
# UNTRANSLATED_OK), and prints the entries of REF that are not.
function(covers def ref untranslated_ok result)
  set(options -N)
  if(untranslated_ok)
    list(APPEND options --use-untranslated)
  endif()
  execute_process(COMMAND "${MSGCMP}" ${options} "${def}" "${ref}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
    return()
  endif()
  # msgcmp names the lines of REF; show the entries that begin there.
  string(REGEX MATCHALL "[^\n]*:[0-9]+: this message is used but not defined[^\n]*" lines "${out}")
  if(NOT lines)
    message("${out}")
  endif()
  foreach(line IN LISTS lines)
    string(REGEX MATCH ":([0-9]+): " number "${line}")
    set(number "${CMAKE_MATCH_1}")
    execute_process(
      COMMAND awk -v n=${number}
              "/^$/ { if (hit) exit; entry = \"\"; next } { entry = entry $0 \"\\n\"; if (NR == n) hit = 1 } END { printf \"%s\", entry }"
              "${ref}"
      OUTPUT_VARIABLE entry)
    get_filename_component(def_name "${def}" NAME)
    message("missing from ${def_name}:\n${entry}")
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

function(check_catalogue severity)
  set(problems "")
  covers("${template}" "${OUTPUT}" TRUE ok)
  if(NOT ok)
    string(APPEND problems "po/quillkit.pot lacks messages that the code uses.\n")
  endif()
  covers("${OUTPUT}" "${template}" TRUE ok)
  if(NOT ok)
    string(APPEND problems "po/quillkit.pot holds messages that the code no longer uses.\n")
  endif()
  file(GLOB translations "${SOURCE_DIR}/po/*.po")
  foreach(po IN LISTS translations)
    get_filename_component(name "${po}" NAME)
    covers("${po}" "${OUTPUT}" FALSE ok)
    if(NOT ok)
      string(APPEND problems "po/${name} does not translate every message of the code.\n")
    endif()
    # Entries of messages still to come count too: a translation is complete.
    execute_process(COMMAND "${MSGATTRIB}" --no-obsolete --only-fuzzy "${po}"
                    OUTPUT_VARIABLE fuzzy RESULT_VARIABLE status)
    execute_process(COMMAND "${MSGATTRIB}" --no-obsolete --untranslated "${po}"
                    OUTPUT_VARIABLE untranslated RESULT_VARIABLE status2)
    string(REGEX REPLACE "msgid \"\"\nmsgstr \"\"\n(\"[^\n]*\"\n)*" "" untranslated "${untranslated}")
    if(NOT status EQUAL 0 OR NOT status2 EQUAL 0 OR NOT fuzzy STREQUAL "" OR untranslated MATCHES "msgid")
      message("${fuzzy}${untranslated}")
      string(APPEND problems "po/${name} has fuzzy or untranslated entries.\n")
    endif()
  endforeach()
  if(problems)
    message(${severity} "The message catalogue is out of date:\n${problems}"
            "Run: ${update_hint}\nthen translate what po/<lang>.po marks fuzzy or leaves empty.")
  endif()
endfunction()

if(ACTION STREQUAL "extract")
  extract_template()
elseif(ACTION STREQUAL "check")
  check_catalogue(${SEVERITY})
elseif(ACTION STREQUAL "verify")
  extract_template()
  check_catalogue(FATAL_ERROR)
elseif(ACTION STREQUAL "update")
  extract_template()
  configure_file("${OUTPUT}" "${template}" COPYONLY)
  file(GLOB translations "${SOURCE_DIR}/po/*.po")
  foreach(po IN LISTS translations)
    # Messages that the code no longer uses stay behind as obsolete (#~)
    # entries; msgmerge brings them back when the code uses them again.
    execute_process(COMMAND "${MSGMERGE}" --quiet --update --backup=none "${po}" "${template}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "msgmerge failed on ${po}")
    endif()
  endforeach()
  message(STATUS "Updated po/quillkit.pot and merged it into the translations.")
else()
  message(FATAL_ERROR "unknown ACTION '${ACTION}'")
endif()

# Writes a program's manual page from its --help output, with help2man, compressed as
# Debian keeps manual pages (gzip -9n: no name, no time stamp). Run at build time:
#
#   cmake -DHELP2MAN=help2man -DPROGRAM=path/f28upgrade -DNAME=f28upgrade
#         -DSUMMARY="one line" -DVERSION=1.1.0 -DOUTPUT=man/f28upgrade.1.gz
#         [-DSUBCOMMANDS=ON] [-DSEE_ALSO=f28sim,f28sim-image] [-DDOCS=/usr/share/doc/f28upgrade]
#         -P cmake/ManPage.cmake
#
# The version is given (--version-string): f28sim's --version is a device setting, not
# the program's version. With SUBCOMMANDS the help of each subcommand, and of theirs,
# is added as a section COMMANDS, without the footer every help repeats.
foreach(var HELP2MAN PROGRAM NAME SUMMARY VERSION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPage.cmake: ${var} is not set")
  endif()
endforeach()

# A block of plain text as roff that is printed as it is.
function(_f28_roff_block text out)
  string(REPLACE "\\" "\\e" text "${text}")
  # A line beginning with a dot or an apostrophe would be read as a request.
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

# The subcommand names listed under "Subcommands:" in a help text.
function(_f28_subcommands help out)
  set(names)
  string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" block "${help}")
  string(REGEX MATCHALL "\n  ([A-Za-z0-9_-]+)" lines "${block}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(_f28_command_sections words depth out)
  execute_process(COMMAND ${PROGRAM} ${words} --help
    OUTPUT_VARIABLE help RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ManPage.cmake: '${PROGRAM} ${words} --help' failed (${rc})")
  endif()
  set(text "")
  if(words)
    # Everything but the footer that every help repeats.
    string(FIND "${help}" "\nExit status:" cut)
    if(NOT cut EQUAL -1)
      string(SUBSTRING "${help}" 0 ${cut} help)
    endif()
    string(STRIP "${help}" help)
    string(REPLACE ";" " " title "${NAME} ${words}")
    _f28_roff_block("${help}" block)
    set(text ".SS \"${title}\"\n${block}")
  endif()
  if(depth LESS 2)
    math(EXPR next "${depth} + 1")
    _f28_subcommands("${help}" names)
    foreach(name IN LISTS names)
      set(sub_words ${words} ${name})
      _f28_command_sections("${sub_words}" ${next} sub)
      string(APPEND text "${sub}")
    endforeach()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
set(include_file ${out_dir}/${NAME}.h2m)
set(include_text "")
if(SUBCOMMANDS)
  _f28_command_sections("" 0 commands)
  string(APPEND include_text "[COMMANDS]\n${commands}\n")
endif()
set(see_also "")
if(SEE_ALSO)
  # Other pages of section 1, given as a comma-separated list.
  string(REPLACE "," ";" pages "${SEE_ALSO}")
  set(refs)
  foreach(page IN LISTS pages)
    list(APPEND refs ".BR ${page} (1)")
  endforeach()
  list(JOIN refs ",\n" refs)
  string(APPEND see_also "${refs}\n.PP\n")
endif()
if(DOCS)
  string(APPEND see_also "The guides in ${DOCS}.\n")
endif()
if(see_also)
  string(APPEND include_text "[SEE ALSO]\n${see_also}")
endif()
file(WRITE ${include_file} "${include_text}")

string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
execute_process(
  COMMAND ${HELP2MAN} --no-info --version-string=${VERSION} --name=${SUMMARY}
          --section=1 --include=${include_file} --output=${page} ${PROGRAM}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ManPage.cmake: help2man failed for ${PROGRAM}")
endif()
if(OUTPUT MATCHES "\\.gz$")
  execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ManPage.cmake: gzip failed for ${page}")
  endif()
endif()

# Writes OUTPUT, a text for the Windows archive, with Windows' line ends (CRLF): the text of
# INPUT, or with MANDOC set, the manual page INPUT rendered as plain text. BOM set puts UTF-8's
# byte order mark first, by which every Notepad reads the text as UTF-8. DROP drops each line that
# holds that text (letters, digits, dots and dashes), such as a file the archive lacks.
# cmake -DINPUT=... -DOUTPUT=... [-DMANDOC=...] [-DBOM=ON] [-DDROP=...] -P windows_text.cmake
if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T ascii ${INPUT} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "mandoc could not render ${INPUT}")
  endif()
  # The terminal's bold and underline, a character struck over another, are left to the last.
  string(ASCII 8 backspace)
  string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
else()
  file(READ ${INPUT} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
if(DROP)
  string(REPLACE "." "\\." drop "${DROP}")
  string(REGEX REPLACE "[^\n]*${drop}[^\n]*\n" "" text "${text}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
if(BOM)
  string(ASCII 239 187 191 bom)
  string(PREPEND text "${bom}")
endif()
file(WRITE ${OUTPUT} "${text}")

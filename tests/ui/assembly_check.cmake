cmake_minimum_required(VERSION 3.25)
# Runs the page assembly on small pages: a clean one must pass, each faulty
# one must be refused with its reason.
set(work ${WORK_DIR}/assembly)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
file(COPY_FILE ${UI_DIR}/icon.png ${work}/icon.png)
set(meta "<meta name=\"pellix-token\" content=\"__PELLIX_TOKEN__\">")
set(cases
  "clean|${meta}<p>ok</p>|"
  "no meta|<p>x</p>|exactly once"
  "two metas|${meta}${meta}|exactly once"
  "stray token|${meta}<script>var t='__PELLIX_TOKEN__'</script>|outside the token meta"
  "data image|${meta}<style>a{background:url(data:image/png,x)}</style>|'data:'"
  "blob address|${meta}<img src=\"blob:x\">|'blob:'"
  "remote script|${meta}<script src=\"https://example.org/a.js\"></script>|'://'")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 html)
  list(LENGTH parts n)
  set(want "")
  if(n GREATER 2)
    list(GET parts 2 want)
  endif()
  file(WRITE ${work}/page.html "${html}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DUI_DIR=${work} -DOUT=${work}/out/ui.cpp -P ${EMBED}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: refused: ${err}")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${name}: accepted")
  else()
    string(FIND "${err}" "${want}" hit)
    if(hit EQUAL -1)
      message(SEND_ERROR "${name}: refused for another reason: ${err}")
    endif()
  endif()
endforeach()
